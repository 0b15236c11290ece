#include "net/url.hpp"

#include <unicode/uidna.h>

#include <array>
#include <cstdio>
#include <vector>

#include "base/text.hpp"

namespace nelvo::net {
namespace {

base::Result<Url> fail(std::string_view why) { return base::err("invalid URL: " + std::string(why)); }

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
int hex_value(char c) {
  if (ascii_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-encode sets of the URL Standard. Every non-ASCII byte is in all of
// them, so encoding byte by byte equals encoding UTF-8 code points.
bool c0_set(unsigned char c) { return c < 0x20 || c > 0x7E; }
bool fragment_set(unsigned char c) { return c0_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`'; }
bool query_set(unsigned char c) { return c0_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>'; }
bool special_query_set(unsigned char c) { return query_set(c) || c == '\''; }
bool path_set(unsigned char c) { return query_set(c) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}'; }
bool userinfo_set(unsigned char c) {
  return path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') ||
         c == '|';
}

template <class Set>
void encode_into(std::string& out, std::string_view in, Set in_set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : in) {
    auto c = static_cast<unsigned char>(ch);
    if (in_set(c)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
}

std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && hex_value(in[i + 1]) >= 0 && hex_value(in[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// An IPv4 part: decimal, octal with a leading 0, hex with 0x. Saturates far
// above 2^32 so callers only need range checks.
std::optional<uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  uint64_t value = 0;
  for (char c : s) {
    int d = hex_value(c);
    if (d < 0 || d >= radix) return std::nullopt;
    value = value * static_cast<uint64_t>(radix) + static_cast<uint64_t>(d);
    if (value > (uint64_t{1} << 40)) value = uint64_t{1} << 40;
  }
  return value;
}

bool ends_in_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return ipv4_number(last).has_value();
}

base::Result<std::string> parse_ipv4(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return base::err("invalid IPv4 address");
  std::vector<uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return base::err("invalid IPv4 address");
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return base::err("invalid IPv4 address");
  }
  const uint64_t limit = uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return base::err("invalid IPv4 address");
  uint64_t ipv4 = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  char buf[16];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", unsigned(ipv4 >> 24), unsigned((ipv4 >> 16) & 255),
                unsigned((ipv4 >> 8) & 255), unsigned(ipv4 & 255));
  return std::string(buf);
}

base::Result<std::string> parse_ipv6(std::string_view in) {
  std::array<uint16_t, 8> address{};
  int piece = 0;
  int compress = -1;
  size_t p = 0;
  auto at = [&](size_t i) { return i < in.size() ? in[i] : '\0'; };
  auto bad = [] { return base::err("invalid IPv6 address"); };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return bad();
    p += 2;
    compress = ++piece;
  }
  while (p < in.size()) {
    if (piece == 8) return bad();
    if (at(p) == ':') {
      if (compress != -1) return bad();
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && p < in.size() && hex_value(at(p)) >= 0) {
      value = value * 16 + unsigned(hex_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.' && p < in.size()) {
      if (length == 0) return bad();
      p -= size_t(length);
      if (piece > 6) return bad();
      int seen = 0;
      while (p < in.size()) {
        int v4 = -1;
        if (seen > 0) {
          if (at(p) == '.' && seen < 4) {
            ++p;
          } else {
            return bad();
          }
        }
        if (!ascii_digit(at(p)) || p >= in.size()) return bad();
        while (p < in.size() && ascii_digit(at(p))) {
          int d = at(p) - '0';
          if (v4 == -1) {
            v4 = d;
          } else if (v4 == 0) {
            return bad();
          } else {
            v4 = v4 * 10 + d;
          }
          if (v4 > 255) return bad();
          ++p;
        }
        address[size_t(piece)] = uint16_t(address[size_t(piece)] * 0x100 + v4);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return bad();
      break;
    }
    if (p < in.size() && at(p) == ':') {
      ++p;
      if (p >= in.size()) return bad();
    } else if (p < in.size()) {
      return bad();
    }
    address[size_t(piece)] = uint16_t(value);
    ++piece;
  }
  if (compress != -1) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[size_t(piece)], address[size_t(compress + swaps - 1)]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return bad();
  }

  // Serialise: the first longest run of two or more zero pieces becomes "::".
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (address[size_t(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[size_t(j)] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    char buf[8];
    std::snprintf(buf, sizeof buf, "%x", unsigned(address[size_t(i)]));
    out += buf;
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

bool forbidden_domain_byte(unsigned char c) {
  switch (c) {
    case ' ': case '#': case '%': case '/': case ':': case '<': case '>': case '?':
    case '@': case '[': case '\\': case ']': case '^': case '|': case 0x7F:
      return true;
    default:
      return c < 0x20;
  }
}

const UIDNA* uts46() {
  // Options of the URL Standard: CheckBidi, CheckJoiners, nontransitional.
  // ICU's IDNA instances are immutable and safe to share between threads.
  static const UIDNA* idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* made = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                      UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                  &status);
    return U_SUCCESS(status) ? made : nullptr;
  }();
  return idna;
}

base::Result<std::string> domain_to_ascii(const std::string& domain) {
  bool ascii = true;
  for (char c : domain) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  bool punycode = false;
  for (auto label : split_dots(domain)) {
    punycode = punycode || (label.size() >= 4 && base::text::ascii_lower(label.substr(0, 4)) == "xn--");
  }
  if (ascii && !punycode) return base::text::ascii_lower(domain);

  const UIDNA* idna = uts46();
  if (idna == nullptr) return base::err("IDNA unavailable");
  std::string out(domain.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  UErrorCode status = U_ZERO_ERROR;
  int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), int32_t(domain.size()), out.data(), int32_t(out.size()),
                                     &info, &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.resize(size_t(n));
    status = U_ZERO_ERROR;
    info = UIDNA_INFO_INITIALIZER;
    n = uidna_nameToASCII_UTF8(idna, domain.data(), int32_t(domain.size()), out.data(), int32_t(out.size()), &info,
                               &status);
  }
  if (U_FAILURE(status)) return base::err("invalid domain");
  // CheckHyphens and VerifyDnsLength are off in the URL Standard.
  const uint32_t ignored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
                           UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  if ((info.errors & ~ignored) != 0) {
    // An ASCII domain that IDNA rejects (an "xn--" label that is no valid
    // Punycode) stands as written; the caller still refuses forbidden bytes.
    if (ascii) return base::text::ascii_lower(domain);
    return base::err("invalid domain");
  }
  out.resize(size_t(n));
  return out;
}

base::Result<std::string> parse_host(std::string_view in) {
  if (!in.empty() && in.front() == '[') {
    if (in.size() < 2 || in.back() != ']') return base::err("invalid IPv6 address");
    return parse_ipv6(in.substr(1, in.size() - 2));
  }
  std::string domain = base::text::decode_lossy(percent_decode(in));
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return ascii;
  if (ascii->empty()) return base::err("empty host");
  for (char c : *ascii) {
    if (forbidden_domain_byte(static_cast<unsigned char>(c))) return base::err("forbidden host character");
  }
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

bool is_single_dot(std::string_view s) { return s == "." || base::text::ascii_lower(s) == "%2e"; }
bool is_double_dot(std::string_view s) {
  auto l = base::text::ascii_lower(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

bool ends_authority(char c) { return c == '/' || c == '\\' || c == '?' || c == '#'; }

}  // namespace

uint16_t default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return 0;
}

base::Result<Url> parse_url(std::string_view raw) {
  if (!base::text::is_valid_utf8(raw)) return fail("not UTF-8");
  size_t b = 0, e = raw.size();
  while (b < e && static_cast<unsigned char>(raw[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(raw[e - 1]) <= 0x20) --e;
  std::string in;
  in.reserve(e - b);
  for (size_t i = b; i < e; ++i) {
    if (raw[i] != '\t' && raw[i] != '\n' && raw[i] != '\r') in += raw[i];
  }
  const size_t n = in.size();

  Url url;
  size_t i = 0;
  if (n == 0 || !ascii_alpha(in[0])) return fail("missing scheme");
  while (i < n && (ascii_alpha(in[i]) || ascii_digit(in[i]) || in[i] == '+' || in[i] == '-' || in[i] == '.')) ++i;
  if (i == n || in[i] != ':') return fail("missing scheme");
  url.scheme = base::text::ascii_lower(std::string_view(in).substr(0, i));
  if (default_port(url.scheme) == 0) return fail("unsupported scheme " + url.scheme);
  ++i;
  while (i < n && (in[i] == '/' || in[i] == '\\')) ++i;

  // Authority: credentials end at the last '@', the host at a ':' outside brackets.
  size_t end = i;
  while (end < n && !ends_authority(in[end])) ++end;
  std::string_view authority = std::string_view(in).substr(i, end - i);
  const size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    if (authority.empty()) return fail("missing host");
    const size_t colon = userinfo.find(':');
    encode_into(url.username, userinfo.substr(0, colon), userinfo_set);
    if (colon != std::string_view::npos) encode_into(url.password, userinfo.substr(colon + 1), userinfo_set);
  }
  size_t host_end = 0;
  for (bool brackets = false; host_end < authority.size(); ++host_end) {
    const char c = authority[host_end];
    if (c == ':' && !brackets) break;
    if (c == '[') brackets = true;
    if (c == ']') brackets = false;
  }
  if (host_end == 0) return fail("missing host");
  auto host = parse_host(authority.substr(0, host_end));
  if (!host) return fail(host.error());
  url.host = std::move(*host);
  if (host_end < authority.size()) {
    std::string_view digits = authority.substr(host_end + 1);
    uint32_t port = 0;
    for (char c : digits) {
      if (!ascii_digit(c)) return fail("invalid port");
      port = port * 10 + uint32_t(c - '0');
      if (port > 65535) return fail("port out of range");
    }
    if (!digits.empty() && port != default_port(url.scheme)) url.port = uint16_t(port);
  }

  // Path: segments end at '/' or '\'; "." and ".." (also percent-encoded) are resolved.
  size_t p = end;
  if (p < n && (in[p] == '/' || in[p] == '\\')) ++p;
  std::vector<std::string> segments;
  std::string segment;
  while (true) {
    const bool at_end = p == n || in[p] == '?' || in[p] == '#';
    if (at_end || in[p] == '/' || in[p] == '\\') {
      if (is_double_dot(segment)) {
        if (!segments.empty()) segments.pop_back();
        if (at_end) segments.emplace_back();
      } else if (is_single_dot(segment)) {
        if (at_end) segments.emplace_back();
      } else {
        segments.push_back(segment);
      }
      segment.clear();
      if (at_end) break;
      ++p;
      continue;
    }
    encode_into(segment, std::string_view(&in[p], 1), path_set);
    ++p;
  }
  for (const auto& s : segments) url.path += "/" + s;

  if (p < n && in[p] == '?') {
    const size_t hash = in.find('#', p);
    const size_t stop = hash == std::string::npos ? n : hash;
    url.query.emplace();
    encode_into(*url.query, std::string_view(in).substr(p + 1, stop - p - 1), special_query_set);
    p = stop;
  }
  if (p < n && in[p] == '#') {
    url.fragment.emplace();
    encode_into(*url.fragment, std::string_view(in).substr(p + 1), fragment_set);
  }
  return url;
}

std::string Url::host_port() const { return port ? host + ":" + std::to_string(*port) : host; }

std::string Url::origin() const { return scheme + "://" + host_port(); }

uint16_t Url::effective_port() const { return port ? *port : default_port(scheme); }

std::string Url::href() const {
  std::string out = scheme + "://";
  if (!username.empty() || !password.empty()) {
    out += username;
    if (!password.empty()) out += ":" + password;
    out += "@";
  }
  out += host_port();
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

}  // namespace nelvo::net
