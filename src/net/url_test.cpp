#include "net/url.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <random>

#include "base/text.hpp"
#include "support/child.hpp"

namespace nelvo::net {
namespace {

using nelvo::testing::Child;
using nelvo::testing::TempDir;

// Hand-picked inputs where parsers tend to disagree.
const std::vector<std::string> kEdgeCases = {
    "http://127.1",
    "http://127.1:80/",
    "http://0x7f.1/",
    "http://0177.0.0.1/",
    "http://4294967295/",
    "http://4294967296/",
    "http://1.2.3.4.5/",
    "http://1.2.3.09/",
    "http://foo.1/",
    "http://foo.0x/",
    "http://256.256.256.256/",
    "http://example.com:65535/",
    "http://example.com:65536/",
    "http://example.com:99999999999999999999/",
    "http://example.com:0/",
    "http://example.com:/",
    "http://example.com:80/",
    "https://example.com:443/",
    "ws://example.com:80/",
    "wss://example.com:443/x",
    "http://example.com:8a/",
    "http://[::1]/",
    "http://[::1]:8080/",
    "http://[0:0:0:0:0:0:0:1]/",
    "http://[1:0:0:2:0:0:0:3]/",
    "http://[1:2:3:4:5:6:7:8]/",
    "http://[1:2:3:4:5:6:7:8:9]/",
    "http://[::ffff:192.168.0.1]/",
    "http://[::1.2.3]/",
    "http://[1::2::3]/",
    "http://[::1/",
    "http://[::1]x/",
    "http://[ABCD::EF]/",
    "http:\\\\example.com\\a\\b",
    "http:/example.com/",
    "http:example.com/",
    "http:///example.com/",
    "HTTP://EXAMPLE.COM/A",
    "http://user:pass@example.com/",
    "http://user@example.com/",
    "http://:@example.com/",
    "http://a@b@example.com/",
    "http://a:b:c@example.com/",
    "http://@example.com/",
    "http://user@/",
    "http://",
    "http:",
    "http://?x",
    "http://#x",
    "http://a?b#c",
    "http://a/b?c d#e f",
    "http://a/?'\"<>`{}",
    "http://a/#'\"<>`{}",
    "http://a/'\"<>`{}^|",
    "http://a/b/../c/./d",
    "http://a/b/%2e%2E/c/%2e/d",
    "http://a/b/..",
    "http://a/b/.",
    "http://a/%zz/%41",
    "http://%41.com/",
    "http://ex%2fample.com/",
    "http://a%zzb/",
    "http://a b/",
    "http://a<b/",
    "http://a_b.example/",
    "http://xn--9ca.com/",
    "http://xn--a.com/",
    "http://\xC3\xA9.com/",
    "http://fa\xC3\x9F.de/",
    "http://\xE2\x84\xAA.com/",
    "http://a..b/",
    "http://a.b./",
    "http://./",
    "http://../",
    "  http://example.com/  ",
    "\thttp://exa\nmple.com/\r",
    "http://example.com/\xE4\xB8\xAD?\xE4\xB8\xAD#\xE4\xB8\xAD",
    "ftp://example.com/",
    "file:///etc/passwd",
    "mailto:a@b",
    "example.com",
    "//example.com",
    "1http://x/",
    "h+t.t-p://x/",
    "",
    " ",
};

// Random inputs stitched from pieces that exercise each parser state.
std::vector<std::string> generated(size_t count) {
  static const std::vector<std::string> schemes = {"http://", "https://", "HTTP://", "ws://", "wss:", "http:/",
                                                   "https:\\\\", "http:///", "ftp://", " http://", "Ws://"};
  static const std::vector<std::string> users = {"", "", "", "u@", "u:p@", "a@b@", ":@", "@", "us%er:pa ss@",
                                                 "\xC3\xA9:x@", "a:b:c@"};
  static const std::vector<std::string> hosts = {
      "example.com", "EXAMPLE.COM", "127.1", "0x7f.0.0.1", "1.2.3.4.5", "256.0.0.1", "[::1]",
      "[1:2:3:4:5:6:7:8]", "[::ffff:1.2.3.4]", "[1::2::3]", "%41b.c", "a b", "xn--9ca", "\xC3\xA9.fr",
      "fa\xC3\x9F.de", "a..b", "", "foo.09", "0", "4294967295", "4294967296", "a.b.", "[::]", "ex%2fa",
      "a^b", "a_b", "*.x", "[0:0::0:1]", "0x", "1.0x10", "08", "0.0.0.0", "[::1", "a\\b"};
  static const std::vector<std::string> ports = {"", "", "", ":", ":80", ":443", ":65535", ":65536", ":0",
                                                 ":00081", ":8a", ":99999999999", ":-1"};
  static const std::vector<std::string> paths = {"", "/", "/a/b", "/./a/../b", "\\a\\b", "/%2e%2E/x", "/a b",
                                                 "/\xC3\xA9", "/{x}`|^", "/..", "/a/.", "/a/%2e", "/%7e/~",
                                                 "//x//", "/a%"};
  static const std::vector<std::string> queries = {"", "", "?", "?a=b c'", "?\xC3\xA9", "?x\"<>`", "??"};
  static const std::vector<std::string> fragments = {"", "", "#", "#f r`", "#\xC3\xA9", "#a#b"};
  std::mt19937 rng(20261226);
  auto pick = [&](const std::vector<std::string>& v) { return v[rng() % v.size()]; };
  std::vector<std::string> out;
  for (size_t i = 0; i < count; ++i) {
    std::string s = pick(schemes) + pick(users) + pick(hosts) + pick(ports) + pick(paths) + pick(queries) +
                    pick(fragments);
    if (rng() % 8 == 0) {
      size_t at = rng() % (s.size() + 1);
      while (at < s.size() && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) ++at;  // keep UTF-8 whole
      s.insert(at, rng() % 2 ? "\t" : "\n");
    }
    if (rng() % 10 == 0) s += rng() % 2 ? " " : "\x01";
    out.push_back(std::move(s));
  }
  return out;
}

// Where the URL Standard moved on after this Node's parser: an ASCII host
// whose "xn--" label IDNA rejects stands as written, and a path encodes "^".
// Those rows have their own table below.
bool newer_than_node(const std::string& input, const nlohmann::json& node) {
  if (!node["ok"].get<bool>()) return base::text::ascii_lower(input).find("xn--") != std::string::npos;
  return node["pathname"].get<std::string>().find('^') != std::string::npos;
}

TEST(Url, MatchesNodeUrlParser) {
  std::vector<std::string> inputs = kEdgeCases;
  for (auto& s : generated(4000)) inputs.push_back(std::move(s));

  TempDir dir;
  {
    std::ofstream f(dir / "inputs.json");
    f << nlohmann::json(inputs).dump();
  }
  Child node({"/usr/bin/env", "node", std::string(NELVO_SOURCE_DIR) + "/tests/support/url_oracle.js",
              (dir / "inputs.json").string()});
  ASSERT_EQ(node.wait(std::chrono::seconds(60)), 0) << node.stderr_text();
  auto expected = nlohmann::json::parse(node.stdout_text());
  ASSERT_EQ(expected.size(), inputs.size());

  size_t parsed = 0;
  for (size_t i = 0; i < inputs.size(); ++i) {
    const auto& want = expected[i];
    auto got = parse_url(inputs[i]);
    const std::string shown = nlohmann::json(inputs[i]).dump();
    const std::string protocol = want.value("protocol", "");
    const bool ours = protocol == "http:" || protocol == "https:" || protocol == "ws:" || protocol == "wss:";
    if (newer_than_node(inputs[i], want)) continue;
    if (!want["ok"].get<bool>() || !ours) {
      EXPECT_FALSE(got.has_value()) << shown << " parsed as " << (got ? got->href() : "");
      continue;
    }
    ASSERT_TRUE(got.has_value()) << shown << ": " << got.error() << "; node: " << want["href"];
    ++parsed;
    EXPECT_EQ(got->href(), want["href"].get<std::string>()) << shown;
    EXPECT_EQ(got->origin(), want["origin"].get<std::string>()) << shown;
    EXPECT_EQ(got->scheme + ":", protocol) << shown;
    EXPECT_EQ(got->username, want["username"].get<std::string>()) << shown;
    EXPECT_EQ(got->password, want["password"].get<std::string>()) << shown;
    EXPECT_EQ(got->host, want["hostname"].get<std::string>()) << shown;
    EXPECT_EQ(got->port ? std::to_string(*got->port) : "", want["port"].get<std::string>()) << shown;
    EXPECT_EQ(got->path, want["pathname"].get<std::string>()) << shown;
    EXPECT_EQ(got->query && !got->query->empty() ? "?" + *got->query : "", want["search"].get<std::string>())
        << shown;
    EXPECT_EQ(got->fragment && !got->fragment->empty() ? "#" + *got->fragment : "", want["hash"].get<std::string>())
        << shown;
  }
  // The generator must reach the success paths too, not only failures.
  EXPECT_GT(parsed, inputs.size() / 5);
}

TEST(Url, AsciiHostsIdnaRejectsAndCaretsInPaths) {
  struct Case {
    const char* input;
    const char* href;  // nullptr: a failure
  };
  const Case cases[] = {
      {"http://a.b.c.xn--pokxncvks", "http://a.b.c.xn--pokxncvks/"},
      {"http://a.b.c.XN--pokxncvks", "http://a.b.c.xn--pokxncvks/"},
      {"http://10.0.0.xn--pokxncvks", "http://10.0.0.xn--pokxncvks/"},
      {"https://xn--/", "https://xn--/"},
      {"http://Xn--A.com:8080/p", "http://xn--a.com:8080/p"},
      {"http://xn--9ca.com/", "http://xn--9ca.com/"},  // valid Punycode passes as before
      {"http://xn--a<b/", nullptr},                     // forbidden even when IDNA is set aside
      {"http://xn--pokxncvks.1/", nullptr},             // ends in a number: an IPv4 address or nothing
      {"http://\xC3\xA9.xn--a/", nullptr},              // non-ASCII: IDNA's verdict stands
      {"http://a/^", "http://a/%5E"},
      {"http://a/b^c/%5E^?^#^", "http://a/b%5Ec/%5E%5E?^#^"},
      {"ws://a/^/../x^", "ws://a/x%5E"},
      {"http://u^:p^@a/", "http://u%5E:p%5E@a/"},
  };
  for (const auto& c : cases) {
    auto got = parse_url(c.input);
    if (!c.href) {
      EXPECT_FALSE(got.has_value()) << c.input << " parsed as " << (got ? got->href() : "");
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.input << ": " << got.error();
    EXPECT_EQ(got->href(), c.href) << c.input;
  }
}

TEST(Url, ComponentsAndAccessors) {
  auto u = parse_url("HTTPS://User:Pw@Example.COM:8443/a/../b?q=1#top");
  ASSERT_TRUE(u.has_value()) << u.error();
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->username, "User");
  EXPECT_EQ(u->password, "Pw");
  EXPECT_EQ(u->host, "example.com");
  EXPECT_EQ(u->port, 8443);
  EXPECT_EQ(u->effective_port(), 8443);
  EXPECT_EQ(u->path, "/b");
  EXPECT_EQ(u->query, "q=1");
  EXPECT_EQ(u->fragment, "top");
  EXPECT_EQ(u->host_port(), "example.com:8443");
  EXPECT_EQ(u->origin(), "https://example.com:8443");

  auto plain = parse_url("ws://h");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->port, std::nullopt);
  EXPECT_EQ(plain->effective_port(), 80);
  EXPECT_EQ(plain->query, std::nullopt);
  EXPECT_EQ(plain->href(), "ws://h/");

  EXPECT_EQ(parse_url("http://h?").value().query, "");
  EXPECT_EQ(parse_url("ftp://h/").error(), "invalid URL: unsupported scheme ftp");
  EXPECT_FALSE(parse_url("http://h/\xFF").has_value());
}

}  // namespace
}  // namespace nelvo::net
