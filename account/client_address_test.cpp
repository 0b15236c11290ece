#include "account/client_address.hpp"

#include <gtest/gtest.h>

#include "account/settings.hpp"
#include "support/account_service.hpp"

namespace nelvo::account {
namespace {

std::vector<AddressRange> ranges(std::initializer_list<const char*> texts) {
  std::vector<AddressRange> out;
  for (const char* t : texts) out.push_back(*parse_address_range(t));
  return out;
}

TEST(ClientAddress, TheRightMostAddressThatIsNoListedProxyNamesTheClient) {
  const auto proxies = ranges({"127.0.0.3", "10.0.0.0/8", "fd00::/8"});
  struct Case {
    const char* name;
    const char* peer;
    std::vector<std::string_view> forwarded;
    const char* address;
    const char* key;
  } cases[] = {
      {"no proxy: the header is the client's own word", "192.0.2.1", {"203.0.113.9"}, "192.0.2.1", "192.0.2.1"},
      {"a proxy, one hop", "127.0.0.3", {"203.0.113.9"}, "203.0.113.9", "203.0.113.9"},
      {"what the client wrote before the proxies is passed over", "127.0.0.3",
       {"6.6.6.6, 203.0.113.9, 10.1.2.3"}, "203.0.113.9", "203.0.113.9"},
      {"headers joined in order", "127.0.0.3", {"6.6.6.6", "203.0.113.9, 10.1.2.3"}, "203.0.113.9",
       "203.0.113.9"},
      {"a proxy without the header", "127.0.0.3", {}, "127.0.0.3", "127.0.0.3"},
      {"only proxies: the farthest", "127.0.0.3", {"10.9.9.9, 10.1.1.1"}, "10.9.9.9", "10.9.9.9"},
      {"garbage stops the walk at the proxy that heard it", "127.0.0.3", {"203.0.113.9, junk, 10.1.1.1"},
       "10.1.1.1", "10.1.1.1"},
      {"IPv6 is keyed by its /64", "127.0.0.3", {"2001:db8:1:2:aaaa:bbbb:cccc:dddd"},
       "2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
      {"bracketed IPv6", "127.0.0.3", {" [2001:db8::1] "}, "2001:db8::1", "2001:db8::/64"},
      {"a mapped IPv4 peer is IPv4", "::ffff:192.0.2.1", {}, "192.0.2.1", "192.0.2.1"},
      {"a mapped proxy is still the proxy", "::ffff:10.0.0.5", {"198.51.100.7"}, "198.51.100.7", "198.51.100.7"},
      {"an IPv6 proxy range", "fd00::1", {"198.51.100.7"}, "198.51.100.7", "198.51.100.7"},
  };
  for (const auto& c : cases) {
    auto got = client_of(*parse_ip(c.peer), c.forwarded, proxies);
    EXPECT_EQ(got.address, c.address) << c.name;
    EXPECT_EQ(got.key, c.key) << c.name;
  }
}

TEST(ClientAddress, RangesAndWhatIsNoRange) {
  struct Case {
    const char* text;
    bool valid;
    std::vector<std::pair<const char*, bool>> contains;
  } cases[] = {
      {"10.0.0.0/8", true, {{"10.255.1.1", true}, {"11.0.0.1", false}, {"::ffff:10.1.1.1", true}}},
      {"192.168.1.7", true, {{"192.168.1.7", true}, {"192.168.1.8", false}}},
      {"0.0.0.0/0", true, {{"8.8.8.8", true}, {"::1", false}}},
      {"2001:db8::/32", true, {{"2001:db8:ffff::1", true}, {"2001:db9::1", false}}},
      {"::1", true, {{"::1", true}, {"127.0.0.1", false}}},
      {"10.0.0.0/33", false, {}},
      {"10.0.0.0/", false, {}},
      {"10.0.0.0/8x", false, {}},
      {"localhost", false, {}},
      {"", false, {}},
  };
  for (const auto& c : cases) {
    auto r = parse_address_range(c.text);
    ASSERT_EQ(r.has_value(), c.valid) << c.text;
    for (const auto& [ip, in] : c.contains) EXPECT_EQ(r->contains(*parse_ip(ip)), in) << c.text << " " << ip;
  }
}

TEST(ClientAddress, TheSettingsNameAProxyListOrTheLineThatIsWrong) {
  struct Case {
    const char* toml;
    std::vector<std::string> proxies;
    const char* error;
  } cases[] = {
      {"[server]\ntrusted_proxies = [\"127.0.0.1\", \"10.0.0.0/8\", \"::1\"]\n", {"127.0.0.1", "10.0.0.0/8", "::1"}, ""},
      {"", {}, ""},
      {"[server]\nlisten = \"0.0.0.0:443\"\n\ntrusted_proxies = [\"127.0.0.1\", \"proxy.example\"]\n", {},
       "service.toml line 4: trusted_proxies: \"proxy.example\" is not an address"},
      {"[server]\ntrusted_proxies = \"127.0.0.1\"\n", {}, "service.toml line 2: trusted_proxies must be a list of texts"},
  };
  for (const auto& c : cases) {
    auto s = testing::settings_from(c.toml);
    if (*c.error) {
      ASSERT_FALSE(s) << c.toml;
      EXPECT_NE(s.error().find(c.error), std::string::npos) << s.error();
      continue;
    }
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->server.trusted_proxies, c.proxies);
  }
}

}  // namespace
}  // namespace nelvo::account
