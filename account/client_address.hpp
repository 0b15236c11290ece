#pragma once
// Who a request comes from. The socket's peer, unless that peer is one of the
// operator's proxies ([server] trusted_proxies): then the right-most address
// of X-Forwarded-For that is not itself a listed proxy (the left part of the
// header is whatever the client wrote). Limits per client count a key: the
// address, or for IPv6 its /64, since one host is given a whole /64.
#include <boost/asio/ip/address.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace nelvo::account {

using IpAddress = boost::asio::ip::address;

// An address ("10.1.2.3", "::1") or a range ("10.0.0.0/8", "fd00::/8").
struct AddressRange {
  IpAddress network;
  unsigned prefix = 0;
  bool contains(const IpAddress& address) const;
};
base::Result<AddressRange> parse_address_range(std::string_view text);
bool listed(const IpAddress& address, const std::vector<AddressRange>& ranges);

// An address as text; nothing when it is none. An IPv4 address mapped into
// IPv6 (a dual-stack listener's "::ffff:10.1.2.3") is read as IPv4.
std::optional<IpAddress> parse_ip(std::string_view text);
// What limits per client count for an address: itself, or an IPv6 one's /64
// ("2001:db8:1:2::/64").
std::string limit_key(const IpAddress& address);

struct ClientAddress {
  std::string address;
  std::string key;
};
// The client of a request from `peer` carrying these X-Forwarded-For values
// (each header's value, in the order they came).
ClientAddress client_of(const IpAddress& peer, const std::vector<std::string_view>& forwarded_for,
                        const std::vector<AddressRange>& proxies);

// The name a Host header (or [server] public_host) gives, without its port,
// in lower case and without a final dot; an IPv6 literal keeps its brackets,
// in its shortest form ("[::1]"). Nothing when it is no host name.
std::optional<std::string> host_name(std::string_view host);
// An address as a Host header names it: "127.0.0.1", "[::1]".
std::string host_name_of(const IpAddress& address);

}  // namespace nelvo::account
