#include "net/loopback_peer.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "base/log.hpp"
#include "net/http.hpp"
#include "net/plain_http.hpp"
#include "net/websocket.hpp"
#include "support/child.hpp"
#include "support/foreign_listener.hpp"
#include "support/http_server.hpp"

namespace nelvo::net {
namespace {
using testing::ForeignListener;
using namespace std::chrono_literals;

// An ordinary user and a system account that this machine does not have.
constexpr uid_t kOrdinary = 54321;
constexpr uid_t kSystem = 998;

TEST(NetLoopbackPeer, LoopbackAddressesAndTrustedUids) {
  struct Address {
    const char* ip;
    bool loopback;
  };
  const Address addresses[] = {
      {"127.0.0.1", true},        {"127.200.3.4", true}, {"::1", true},         {"[::1]", true},
      {"::ffff:127.0.0.1", true}, {"128.0.0.1", false},  {"10.0.0.1", false},   {"::", false},
      {"::2", false},             {"localhost", false},  {"::ffff:10.0.0.1", false}, {"", false},
  };
  for (const auto& a : addresses) EXPECT_EQ(is_loopback_address(a.ip), a.loopback) << a.ip;
  EXPECT_TRUE(is_trusted_uid(geteuid()));
  EXPECT_TRUE(is_trusted_uid(0));
  EXPECT_TRUE(is_trusted_uid(kSystem));
  if (geteuid() != kOrdinary) {
    EXPECT_FALSE(is_trusted_uid(kOrdinary));
  }
}

const http::Client& checking_client() {
  static auto client = *http::Client::create({.connect_timeout = 10s,
                                              .overall_timeout = 30s,
                                              .default_headers = {},
                                              .follow_redirects = false,
                                              .read_idle_timeout = std::nullopt,
                                              .check_loopback_owner = true});
  return *client;
}

// What a client got from one attempt: the HTTP status, or the error text.
struct Outcome {
  int status = 0;
  std::string error;
};

// Loopback requests take the plain transport unless `curl`.
Outcome post_question(const std::string& address, bool check = true, bool curl = false) {
  std::optional<http::detail::CurlOnlyForTests> curl_only;
  if (curl) curl_only.emplace();
  http::Request request;
  request.method = "POST";
  request.url = "http://" + address + "/v1/chat/completions";
  request.headers = {{"Authorization", "Bearer sk-secret", true}};
  request.body = R"({"messages":[{"role":"user","content":"a private question"}]})";
  http::ClientOptions unchecked;
  unchecked.connect_timeout = 10s;
  auto plain = *http::Client::create(unchecked);
  auto response = (check ? checking_client() : *plain).send(request);
  if (!response) return {0, response.error().message};
  return {(*response)->status(), ""};
}

Outcome open_websocket(const std::string& address) {
  auto runtime = websocket::Runtime::create();
  websocket::ConnectOptions options;
  options.url = "ws://" + address + "/v1/listen";
  options.headers = {{"Authorization", "Token sk-secret", true}};
  options.check_loopback_owner = true;
  auto c = websocket::Connection::connect(**runtime, options, websocket::Clock::now() + 20s, {});
  if (!c) return {0, c.error().message};
  return {101, ""};
}

// The port can change hands before a connection is made, so the check is on
// the connection itself, before the first byte: another user's server gets
// nothing, not even a connection that it accepts only later.
TEST(NetLoopbackPeer, NothingReachesAPortHeldByAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a server as another user";
  testing::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string gate = dir.path() + "/accept";
  ASSERT_EQ(::mkfifo(gate.c_str(), 0666), 0);
  ASSERT_EQ(::chmod(gate.c_str(), 0666), 0);
  struct Case {
    const char* name;
    uid_t uid;
    std::vector<std::string> options;
    std::function<Outcome(const std::string&)> attempt;
    bool refused;
  };
  const Case cases[] = {
      {"http to another user's port", kOrdinary, {}, [](auto& a) { return post_question(a); }, true},
      {"websocket to another user's port", kOrdinary, {}, open_websocket, true},
      {"http to a port whose owner accepts later", kOrdinary, {"--accept-after", gate},
       [](auto& a) { return post_question(a); }, true},
      {"http through libcurl to another user's port", kOrdinary, {}, [](auto& a) { return post_question(a, true, true); },
       true},
      {"http through libcurl to a port whose owner accepts later", kOrdinary, {"--accept-after", gate},
       [](auto& a) { return post_question(a, true, true); }, true},
      {"http to a system account's port", kSystem, {"--answer"}, [](auto& a) { return post_question(a); }, false},
      {"http without the check", kOrdinary, {"--answer"}, [](auto& a) { return post_question(a, false); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::log::Capture logs;
    ForeignListener listener(c.uid, c.options);
    Outcome first = c.attempt(listener.address());
    Outcome second = c.attempt(listener.address());
    // Late: the queued connections are let in one by one, once refused.
    const bool late = c.options.size() == 2;
    int let_in = late ? ::open(gate.c_str(), O_WRONLY) : -1;
    if (late) {
      ASSERT_EQ(::write(let_in, "11", 2), 2);
    }
    auto got = listener.received(1);
    ASSERT_TRUE(got);
    if (!c.refused) {
      EXPECT_EQ(first.status, 200) << first.error;
      EXPECT_GT(*got, 0);
      continue;
    }
    EXPECT_EQ(first.status, 0);
    EXPECT_NE(first.error.find("uid " + std::to_string(c.uid)), std::string::npos) << first.error;
    EXPECT_NE(first.error.find(listener.address()), std::string::npos) << first.error;
    EXPECT_EQ(second.error, first.error);
    EXPECT_EQ(*got, 0) << "nothing was sent";
    EXPECT_EQ(listener.received(2), 0);
    if (late) ::close(let_in);
    int said = 0;
    for (const auto& r : logs.records())
      said += r.target == "nelvo_lib::net::loopback_peer" && r.message.find(listener.address()) != std::string::npos;
    EXPECT_EQ(said, 1) << "logged once per address and port";
  }
}

TEST(NetLoopbackPeer, APortHeldByThisUserWorks) {
  testing::LoopbackServer server;
  server.route("POST", "/v1/chat/completions", testing::Reply::json(200, "{}"));
  EXPECT_EQ(post_question("127.0.0.1:" + std::to_string(server.port())).status, 200);
  ASSERT_TRUE(server.wait_requests(1, 10s));
  EXPECT_EQ(server.requests().at(0).body, R"({"messages":[{"role":"user","content":"a private question"}]})");
}

}  // namespace
}  // namespace nelvo::net
