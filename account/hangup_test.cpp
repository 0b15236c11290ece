// SIGHUP to a running `orlendo-account serve`: it reads its settings, its
// certificate and its key again, opens its log file again, and goes on.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include "base/fs.hpp"
#include "support/account_service.hpp"
#include "support/child.hpp"
#include "support/raw_http.hpp"
#include "support/smtp_server.hpp"
#include "support/tls_client.hpp"

namespace nelvo::account {
namespace {
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kDone = "the reload is done";

// The port a serving child wrote in "serving http(s) on 127.0.0.1:PORT".
struct Call {
  std::string from = "127.0.0.1";
  std::string host = "127.0.0.1";
  std::string extra;  // header lines
};

// The status of one request with a JSON body (when not empty).
int call(uint16_t port, const std::string& method, const std::string& path, const std::string& body, const Call& c = {}) {
  auto client = testing::RawClient::tcp(port, c.from);
  if (!client.connected()) return -1;
  std::string head = method + " " + path + " HTTP/1.1\r\nHost: " + c.host + "\r\nConnection: close\r\n" + c.extra;
  if (!body.empty()) head += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  if (!client.send(head + "\r\n" + body)) return -1;
  auto reply = client.read_reply(60s);
  return reply ? reply->status : -1;
}

int register_as(uint16_t port, const std::string& email, const Call& c = {}) {
  return call(port, "POST", "/v1/auth/register", R"({"email":")" + email + R"(","password":"a long password 1"})", c);
}

class Serving {
 public:
  explicit Serving(const fs::path& data)
      : child_({testing::account_program(), "serve", "--data", data.string()}) {
    port_ = testing::serving_port(child_);
    EXPECT_NE(port_, 0) << child_.stderr_text();
  }
  ~Serving() {
    child_.terminate();
    EXPECT_EQ(child_.wait(60s), 0) << child_.stderr_text();
  }
  // Sends SIGHUP and waits for the reload it asks for to end.
  void hang_up() {
    ASSERT_EQ(::kill(child_.pid(), SIGHUP), 0);
    ASSERT_TRUE(child_.wait_stderr_count(kDone, ++reloads_, 60s)) << child_.stderr_text();
  }
  uint16_t port() const { return port_; }
  std::string said() const { return child_.stderr_text(); }

 private:
  testing::Child child_;
  uint16_t port_ = 0;
  size_t reloads_ = 0;
};

TEST(AccountHangup, SettingsChangeForTheNextRequestAndABrokenFileChangesNothing) {
  testing::TempDir dir;
  const auto data = dir / "data";
  ASSERT_TRUE(base::create_private_dir(data));
  testing::SmtpServer mail;
  ASSERT_TRUE(base::write_atomic(dir / "ca.pem", mail.ca_pem()));
  const std::string base =
      "[server]\nlisten = \"127.0.0.1:0\"\n[speech]\nrecognizer = \"none\"\n[log]\nfile = \"audit.log\"\n"
      "[registration]\nopen = true\nconfirm = false\n";
  const std::string first = base + "per_client_per_hour = 1\n";
  const std::string changed =
      "[server]\nlisten = \"127.0.0.1:0\"\npublic_host = \"team.example.org\"\ntrusted_proxies = [\"127.0.0.3\"]\n"
      "[speech]\nrecognizer = \"none\"\n[log]\nfile = \"audit.log\"\n"
      "[registration]\nopen = true\nconfirm = false\nper_client_per_hour = 5\n"
      "[smtp]\nurl = \"" +
      mail.url() + "\"\nfrom = \"noreply@example.com\"\nca_file = \"" + (dir / "ca.pem").string() + "\"\n";
  ASSERT_TRUE(base::write_atomic(data / "service.toml", first, 0644));
  Serving serving(data);
  const uint16_t port = serving.port();
  ASSERT_NE(port, 0);

  EXPECT_EQ(register_as(port, "a@example.com"), 201);
  EXPECT_EQ(register_as(port, "b@example.com"), 429);
  const Call public_name{.host = "team.example.org"};
  EXPECT_EQ(call(port, "GET", "/v1/none", "", public_name), 421);
  EXPECT_NE(base::read_file(data / "audit.log").value_or("").find("registration from 127.0.0.1"), std::string::npos);
  // logrotate moves the file away, then asks for a new one.
  fs::rename(data / "audit.log", data / "audit.log.1");

  ASSERT_TRUE(base::write_atomic(data / "service.toml", changed, 0644));
  serving.hang_up();
  // The registration limit, the public name, the proxy and the mail server
  // are the new ones for the next request.
  EXPECT_EQ(register_as(port, "b@example.com"), 201);
  EXPECT_EQ(call(port, "GET", "/v1/none", "", public_name), 404);
  const Call proxied{.from = "127.0.0.3", .host = "team.example.org", .extra = "X-Forwarded-For: 198.51.100.7\r\n"};
  EXPECT_EQ(register_as(port, "c@example.com", proxied), 201);
  EXPECT_EQ(call(port, "POST", "/v1/auth/password-reset-requests", R"({"email":"a@example.com"})"), 204);
  EXPECT_EQ(mail.wait_mails(1, 60s).size(), 1u);
  EXPECT_NE(base::read_file(data / "audit.log").value_or("").find("registration from 198.51.100.7"), std::string::npos);
  EXPECT_EQ(base::read_file(data / "audit.log.1").value_or("").find("198.51.100.7"), std::string::npos);

  // A file that does not load keeps every setting as it was: the public
  // name that the broken files leave out is still answered.
  struct Case {
    const char* name;
    std::string service_toml;
    std::string keys_toml;  // written with mode 0644 when not empty
    std::string says;
  } cases[] = {
      {"a misspelt table", first + "[registraton]\nopen = false\n", "", "unknown table [registraton]"},
      {"a key file others may read", first, "compatible = \"sk-1\"\n", "keys.toml did not load"},
      {"confirmation with no mail server",
       "[server]\nlisten = \"127.0.0.1:0\"\n[speech]\nrecognizer = \"none\"\n[registration]\nopen = true\n", "",
       "no [smtp] to send it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(base::write_atomic(data / "service.toml", c.service_toml, 0644));
    if (!c.keys_toml.empty()) {
      ASSERT_TRUE(base::write_atomic(data / "keys.toml", c.keys_toml, 0600));
      ASSERT_EQ(::chmod((data / "keys.toml").c_str(), 0644), 0);
    }
    const size_t seen = serving.said().size();
    serving.hang_up();
    const std::string said = serving.said();
    EXPECT_NE(said.find(c.says, seen), std::string::npos) << said;
    EXPECT_EQ(call(port, "GET", "/v1/none", "", public_name), 404);
    EXPECT_EQ(register_as(port, std::string("d-") + std::to_string(&c - cases) + "@example.com"), 201);
    fs::remove(data / "keys.toml");
  }

  // What the host sets up at its start waits for a restart, and says so.
  std::string later = changed;
  later.replace(later.find("127.0.0.1:0"), 11, "127.0.0.1:9");
  later.replace(later.find("\"none\""), 6, "\"pocketsphinx\"");
  ASSERT_TRUE(base::write_atomic(data / "service.toml", later, 0644));
  serving.hang_up();
  EXPECT_NE(serving.said().find("[server] listen changed; it takes effect when the service starts again"),
            std::string::npos);
  EXPECT_NE(serving.said().find("[speech] (or a speech key) changed"), std::string::npos);
  EXPECT_EQ(call(port, "GET", "/v1/none", "", public_name), 404);
}

TEST(AccountHangup, ARenewedCertificateIsServedToNewConnectionsWhileOldOnesGoOn) {
  const auto before = testing::make_test_certificate();
  const auto renewed = testing::make_test_certificate();
  testing::TempDir dir;
  const auto data = dir / "data";
  ASSERT_TRUE(base::create_private_dir(data));
  ASSERT_TRUE(base::write_atomic(data / "service.toml",
                                 "[server]\nlisten = \"127.0.0.1:0\"\ncertificate = \"cert.pem\"\nprivate_key = \"key.pem\"\n"
                                 "[speech]\nrecognizer = \"none\"\n",
                                 0644));
  ASSERT_TRUE(base::write_atomic(data / "cert.pem", before.cert_pem, 0644));
  ASSERT_TRUE(base::write_atomic(data / "key.pem", before.key_pem, 0600));
  Serving serving(data);
  ASSERT_NE(serving.port(), 0);
  // A route that answers (a refusal would close the connection).
  auto old = testing::TlsClient::connect(serving.port(), before.ca_pem, {});
  ASSERT_TRUE(old) << old.error();
  EXPECT_EQ(old->get("/v1/me"), 401);

  ASSERT_TRUE(base::write_atomic(data / "cert.pem", renewed.cert_pem, 0644));
  ASSERT_TRUE(base::write_atomic(data / "key.pem", renewed.key_pem, 0600));
  serving.hang_up();
  auto fresh = testing::TlsClient::connect(serving.port(), renewed.ca_pem, {});
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_EQ(fresh->get("/v1/me"), 401);
  auto stale = testing::TlsClient::connect(serving.port(), before.ca_pem, {});
  ASSERT_FALSE(stale);
  EXPECT_NE(stale.error().find("certificate"), std::string::npos) << stale.error();
  // The connection made before goes on with what it began with.
  EXPECT_EQ(old->get("/v1/me"), 401);

  // A key that may not be used leaves the renewed pair in place.
  ASSERT_EQ(::chmod((data / "key.pem").c_str(), 0644), 0);
  serving.hang_up();
  EXPECT_NE(serving.said().find("the TLS certificate and key did not load; the ones before stay"), std::string::npos)
      << serving.said();
  auto still = testing::TlsClient::connect(serving.port(), renewed.ca_pem, {});
  ASSERT_TRUE(still) << still.error();
  EXPECT_EQ(still->get("/v1/me"), 401);
  EXPECT_EQ(fresh->get("/v1/me"), 401);
}

}  // namespace
}  // namespace nelvo::account
