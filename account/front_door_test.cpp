// What a listener lets in before any route: the Host a plain-http request
// names (a web page that rebinds its own name to the loopback address is
// refused), and the suites TLS 1.2 agrees to.
#include <gtest/gtest.h>

#include "account/http_server.hpp"
#include "account/settings.hpp"
#include "base/fs.hpp"
#include "support/account_service.hpp"
#include "support/child.hpp"
#include "support/raw_http.hpp"
#include "support/tls_client.hpp"
#include "support/ws_server.hpp"

namespace nelvo::account {
namespace {
using namespace std::chrono_literals;

std::shared_ptr<Router> hello_router() {
  auto router = std::make_shared<Router>();
  router->add({"GET", "/v1/hello", 0, [](Exchange& ex) { ex.reply(json_reply(200, {{"hello", "you"}})); }});
  return router;
}

// The status of GET /v1/hello with this Host line ("" sends none).
int status_with_host(testing::RawClient client, const std::string& host_line) {
  if (!client.connected()) return -1;
  if (!client.send("GET /v1/hello HTTP/1.1\r\n" + host_line + "Connection: close\r\n\r\n")) return -1;
  auto reply = client.read_reply();
  return reply ? reply->status : -1;
}

TEST(AccountHostCheck, PlainHttpAnswersOnlyItsOwnNames) {
  ServerOptions options;
  options.public_host = "team.example.org";
  options.trusted_proxies = {*parse_address_range("127.0.0.3")};
  auto server = HttpServer::listen_tcp("127.0.0.1", 0, options, hello_router());
  ASSERT_TRUE(server) << server.error();
  const std::string port = std::to_string((*server)->port());
  struct Case {
    const char* from;
    std::string host;  // the whole line
    int status;
  } cases[] = {
      {"127.0.0.1", "Host: 127.0.0.1:" + port + "\r\n", 200},
      {"127.0.0.1", "Host: 127.0.0.1\r\n", 200},
      {"127.0.0.1", "Host: LocalHost:" + port + "\r\n", 200},
      {"127.0.0.1", "Host: localhost.\r\n", 200},
      {"127.0.0.2", "Host: Team.Example.ORG:8443\r\n", 200},
      {"127.0.0.1", "Host: rebound.example:" + port + "\r\n", 421},
      {"127.0.0.1", "Host: 127.0.0.1.rebound.example\r\n", 421},
      {"127.0.0.1", "Host: team.example.org.rebound.example\r\n", 421},
      {"127.0.0.1", "Host: 127.0.0.2:" + port + "\r\n", 421},
      {"127.0.0.1", "Host: [::1]:" + port + "\r\n", 421},
      {"127.0.0.1", "Host: 127.0.0.1:" + port + ":1\r\n", 421},
      {"127.0.0.1", "Host: 127.0.0.1 :" + port + "\r\n", 421},
      {"127.0.0.1", "Host:\r\n", 421},
      {"127.0.0.1", "", 421},
      // Behind the proxy the public name only: the proxy itself is reached by its own address.
      {"127.0.0.3", "Host: team.example.org\r\n", 200},
      {"127.0.0.3", "Host: 127.0.0.1:" + port + "\r\n", 421},
      {"127.0.0.3", "Host: localhost\r\n", 421},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " " + c.host);
    EXPECT_EQ(status_with_host(testing::RawClient::tcp((*server)->port(), c.from), c.host), c.status);
  }

  // The same request on the personal socket: only its own user can connect,
  // and no web page can.
  testing::TempDir dir;
  auto personal = HttpServer::listen_unix(dir / "s.sock", {}, hello_router());
  ASSERT_TRUE(personal) << personal.error();
  EXPECT_EQ(status_with_host(testing::RawClient::unix_socket(dir / "s.sock"), "Host: rebound.example\r\n"), 200);
}

TEST(AccountHostCheck, AnIpv6ListenerAndPublicNameAreBracketed) {
  ServerOptions options;
  options.public_host = *host_name("[2001:DB8:0::1]:443");
  auto server = HttpServer::listen_tcp("::1", 0, options, hello_router());
  if (!server) GTEST_SKIP() << "no IPv6 loopback here: " << server.error();
  const std::string port = std::to_string((*server)->port());
  struct Case {
    std::string host;
    int status;
  } cases[] = {
      {"[::1]:" + port, 200},
      {"[0:0::1]", 200},
      {"localhost:" + port, 200},
      {"[2001:db8::1]:8443", 200},
      {"::1", 421},
      {"[::1", 421},
      {"[::2]:" + port, 421},
      {"127.0.0.1:" + port, 421},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(status_with_host(testing::RawClient::tcp((*server)->port(), "::1"), "Host: " + c.host + "\r\n"), c.status);
  }
}

TEST(AccountHostCheck, TheSettingsNameThePublicHostOrTheLineThatIsWrong) {
  struct Case {
    const char* toml;
    const char* public_host;
    const char* error;
  } cases[] = {
      {"[server]\npublic_host = \"Team.Example.org:443\"\n", "team.example.org", ""},
      {"[server]\npublic_host = \"[2001:DB8::1]\"\n", "[2001:db8::1]", ""},
      {"", "", ""},
      {"[server]\nlisten = \"127.0.0.1:8443\"\npublic_host = \"https://team.example.org\"\n", "",
       "service.toml line 3: public_host: \"https://team.example.org\" is not a host name"},
      {"[server]\npublic_host = \"team example\"\n", "", "line 2: public_host"},
  };
  for (const auto& c : cases) {
    auto s = testing::settings_from(c.toml);
    if (*c.error) {
      ASSERT_FALSE(s) << c.toml;
      EXPECT_NE(s.error().find(c.error), std::string::npos) << s.error();
      continue;
    }
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->server.public_host, c.public_host);
  }
}

// TLS 1.2 agrees only to ECDHE with an AEAD cipher: a client that offers
// static RSA or CBC with SHA-1 alone is refused, whichever key the
// certificate has.
TEST(AccountTls, Tls12TakesOnlyEcdheWithAead) {
  const auto rsa = testing::make_test_certificate(true);
  const auto ec = testing::make_test_certificate(false);
  struct Listener {
    testing::TempDir dir;
    std::unique_ptr<HttpServer> server;
  };
  auto listen = [](const testing::TestCertificate& cert) {
    auto l = std::make_unique<Listener>();
    EXPECT_TRUE(base::write_atomic(l->dir / "cert.pem", cert.cert_pem, 0644));
    EXPECT_TRUE(base::write_atomic(l->dir / "key.pem", cert.key_pem, 0600));
    ServerOptions options;
    options.tls = TlsFiles{l->dir / "cert.pem", l->dir / "key.pem"};
    auto s = HttpServer::listen_tcp("127.0.0.1", 0, options, hello_router());
    EXPECT_TRUE(s) << s.error();
    if (s) l->server = std::move(*s);
    return l;
  };
  auto with_rsa = listen(rsa);
  auto with_ec = listen(ec);
  ASSERT_TRUE(with_rsa->server && with_ec->server);
  struct Case {
    bool rsa;
    std::string offer;  // TLS 1.2 only; empty: TLS 1.3 with OpenSSL's own suites
    bool connects;
  } cases[] = {
      {true, "AES128-GCM-SHA256", false},          // static RSA, though AEAD
      {true, "AES256-SHA", false},                 // static RSA, CBC with SHA-1
      {true, "ECDHE-RSA-AES128-SHA", false},       // CBC with SHA-1
      {true, "ECDHE-RSA-AES256-SHA384", false},    // CBC
      {false, "ECDHE-ECDSA-AES128-SHA", false},    // CBC with SHA-1
      {true, "ECDHE-RSA-AES128-GCM-SHA256", true},
      {true, "ECDHE-RSA-CHACHA20-POLY1305", true},
      {false, "ECDHE-ECDSA-AES256-GCM-SHA384", true},
      {false, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE((c.rsa ? "RSA " : "P-256 ") + c.offer);
    const auto& cert = c.rsa ? rsa : ec;
    auto& listener = c.rsa ? *with_rsa : *with_ec;
    auto client = testing::TlsClient::connect(listener.server->port(), cert.ca_pem, {c.offer, c.offer.empty()});
    EXPECT_EQ(client.has_value(), c.connects) << (client ? client->suite() : client.error());
    if (!client) continue;
    if (!c.offer.empty()) EXPECT_EQ(client->suite(), c.offer);
    EXPECT_EQ(client->get("/v1/hello"), 200);
  }
}

}  // namespace
}  // namespace nelvo::account
