#include "account/client_address.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include "base/text.hpp"

namespace nelvo::account {
namespace {

IpAddress unmapped(const IpAddress& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
  }
  return a;
}

// The first `prefix` bits of the address, the rest zero.
std::array<unsigned char, 16> masked(const IpAddress& a, unsigned prefix) {
  std::array<unsigned char, 16> bytes{};
  size_t n = 4;
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), bytes.begin());
  } else {
    auto b = a.to_v6().to_bytes();
    std::copy(b.begin(), b.end(), bytes.begin());
    n = 16;
  }
  for (size_t i = 0; i < n; ++i) {
    unsigned keep = prefix >= 8 * (i + 1) ? 8 : prefix > 8 * i ? prefix - 8 * static_cast<unsigned>(i) : 0;
    bytes[i] &= static_cast<unsigned char>(0xFF00u >> keep);
  }
  return bytes;
}

}  // namespace

std::optional<IpAddress> parse_ip(std::string_view text) {
  std::string t = base::text::trim(text);
  if (t.size() > 2 && t.front() == '[' && t.back() == ']') t = t.substr(1, t.size() - 2);
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(t, ec);
  if (ec) return std::nullopt;
  return unmapped(a);
}

bool AddressRange::contains(const IpAddress& address) const {
  IpAddress a = unmapped(address);
  if (a.is_v4() != network.is_v4()) return false;
  return masked(a, prefix) == masked(network, prefix);
}

base::Result<AddressRange> parse_address_range(std::string_view text) {
  auto slash = text.find('/');
  auto ip = parse_ip(text.substr(0, slash));
  if (!ip) return base::err("not an address: " + std::string(text));
  AddressRange r{*ip, ip->is_v4() ? 32u : 128u};
  if (slash != std::string_view::npos) {
    std::string_view bits = text.substr(slash + 1);
    unsigned n = 0;
    auto [end, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), n);
    if (bits.empty() || ec != std::errc() || end != bits.data() + bits.size() || n > r.prefix) {
      return base::err("not a prefix length: " + std::string(text));
    }
    r.prefix = n;
  }
  return r;
}

bool listed(const IpAddress& address, const std::vector<AddressRange>& ranges) {
  for (const auto& r : ranges)
    if (r.contains(address)) return true;
  return false;
}

std::string limit_key(const IpAddress& address) {
  IpAddress a = unmapped(address);
  if (a.is_v4()) return a.to_string();
  auto bytes = masked(a, 64);
  boost::asio::ip::address_v6::bytes_type b;
  std::copy(bytes.begin(), bytes.end(), b.begin());
  return boost::asio::ip::address_v6(b).to_string() + "/64";
}

ClientAddress client_of(const IpAddress& peer, const std::vector<std::string_view>& forwarded_for,
                        const std::vector<AddressRange>& proxies) {
  IpAddress client = unmapped(peer);
  if (listed(client, proxies)) {
    // Right to left, through the proxies' own entries; an entry that is no
    // address was written by whoever the last proxy heard from.
    std::vector<std::string_view> entries;
    for (auto value : forwarded_for) {
      while (!value.empty()) {
        auto comma = value.find(',');
        entries.push_back(value.substr(0, comma));
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
      }
    }
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
      if (base::text::is_blank(*it)) continue;
      auto ip = parse_ip(*it);
      if (!ip) break;
      client = *ip;
      if (!listed(client, proxies)) break;
    }
  }
  return {client.to_string(), limit_key(client)};
}

std::optional<std::string> host_name(std::string_view text) {
  const std::string trimmed = base::text::trim(text);
  std::string_view t = trimmed;
  std::string name;
  std::string_view port;
  if (t.starts_with('[')) {
    auto close = t.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    boost::system::error_code ec;
    auto a = boost::asio::ip::make_address_v6(std::string(t.substr(1, close - 1)), ec);
    if (ec) return std::nullopt;
    name = "[" + a.to_string() + "]";
    port = t.substr(close + 1);
    if (!port.empty() && port.front() != ':') return std::nullopt;
  } else {
    auto colon = t.find(':');
    name = base::text::ascii_lower(t.substr(0, colon));
    if (colon != std::string_view::npos) port = t.substr(colon);
    if (name.ends_with('.')) name.pop_back();
    if (name.empty()) return std::nullopt;
    for (char c : name) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
      if (!ok) return std::nullopt;
    }
  }
  if (!port.empty()) port.remove_prefix(1);
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  return name;
}

std::string host_name_of(const IpAddress& address) {
  IpAddress a = unmapped(address);
  return a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
}

}  // namespace nelvo::account
