#include "net/websocket.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "support/ws_server.hpp"

namespace nelvo::net::websocket {
namespace {

using testing::WsFrame;
using testing::WsServer;
using testing::WsSession;
using namespace std::chrono_literals;

std::optional<Received> next(Runtime& rt, Connection& c) {
  auto deadline = Clock::now() + 5s;
  while (Clock::now() < deadline) {
    if (auto r = c.take()) return r;
    rt.wait_until(deadline);
  }
  return std::nullopt;
}

TEST(WebSocket, ExchangesFramesAndClosesWithoutStatus) {
  WsServer server([](WsSession& s) {
    if (!s.accept()) return;
    s.send_ping("p");
    while (auto f = s.read()) {
      if (f->kind == WsFrame::Kind::Text) s.send_text("echo:" + f->data);
      if (f->kind == WsFrame::Kind::Binary) s.send_binary(f->data);
    }
  });
  auto rt = Runtime::create();
  ASSERT_TRUE(rt);
  auto c = Connection::connect(**rt, {server.base_url() + "/path?q=1", {{"X-Test", "v", false}}, std::nullopt},
                               std::nullopt, {});
  ASSERT_TRUE(c) << c.error().message;
  auto ping = next(**rt, **c);
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->message.kind, Message::Kind::Ping);
  EXPECT_EQ((*c)->send(Message::Kind::Text, "hi", std::nullopt, {}), SendResult::Sent);
  auto echo = next(**rt, **c);
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->message.kind, Message::Kind::Text);
  EXPECT_EQ(echo->message.data, "echo:hi");
  EXPECT_EQ((*c)->send(Message::Kind::Binary, std::string("\0\1", 2), std::nullopt, {}), SendResult::Sent);
  auto bin = next(**rt, **c);
  ASSERT_TRUE(bin);
  EXPECT_EQ(bin->message.kind, Message::Kind::Binary);
  EXPECT_EQ(bin->message.data, std::string("\0\1", 2));
  (*c)->close(1s);
  ASSERT_TRUE(server.wait_for([](const auto& conns) { return conns.at(0).ended; }, 5s));
  auto log = server.connections().at(0);
  EXPECT_EQ(log.target, "/path?q=1");
  EXPECT_EQ(log.header("x-test"), "v");
  EXPECT_FALSE(log.header("sec-websocket-protocol"));
  bool pong = false, closed = false;
  for (const auto& f : log.frames) {
    if (f.kind == WsFrame::Kind::Pong && f.data == "p") pong = true;
    if (f.kind == WsFrame::Kind::Close && f.close_code == -1) closed = true;
  }
  EXPECT_TRUE(pong);
  EXPECT_TRUE(closed);
}

TEST(WebSocket, RefusedHandshakeKeepsStatusAndBody) {
  WsServer server([](WsSession& s) { s.refuse(403, R"({"code":"X"})"); });
  auto rt = Runtime::create();
  auto c = Connection::connect(**rt, {server.base_url(), {}, std::nullopt}, std::nullopt, {});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind, ConnectError::Kind::Refused);
  EXPECT_EQ(c.error().status, 403);
  EXPECT_EQ(c.error().body, R"({"code":"X"})");
  auto bad = Connection::connect(**rt, {"http://127.0.0.1:1/", {}, std::nullopt}, std::nullopt, {});
  EXPECT_EQ(bad.error().kind, ConnectError::Kind::InvalidRequest);
  auto header = Connection::connect(**rt, {server.base_url(), {{"X", "a\nb", true}}, std::nullopt}, std::nullopt, {});
  EXPECT_EQ(header.error().kind, ConnectError::Kind::InvalidRequest);
  EXPECT_EQ(header.error().message.find("a\nb"), std::string::npos);
}

TEST(WebSocket, TlsWithTheTestAuthority) {
  auto cert = testing::make_test_certificate();
  char t[] = "/tmp/nelvo-ca-XXXXXX";
  std::filesystem::path dir = mkdtemp(t);
  auto ca = dir / "ca.pem";
  std::ofstream(ca) << cert.ca_pem;
  WsServer server(
      [](WsSession& s) {
        if (!s.accept()) return;
        while (auto f = s.read()) s.send_text(f->data);
      },
      cert);
  auto rt = Runtime::create();
  {
    auto c = Connection::connect(**rt, {server.base_url(), {}, ca.string()}, Clock::now() + 5s, {});
    ASSERT_TRUE(c) << c.error().message;
    EXPECT_EQ((*c)->send(Message::Kind::Text, "secure", std::nullopt, {}), SendResult::Sent);
    auto r = next(**rt, **c);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->message.data, "secure");
  }
  // Without the test authority the certificate is not trusted.
  auto untrusted = Connection::connect(**rt, {server.base_url(), {}, std::nullopt}, Clock::now() + 5s, {});
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().kind, ConnectError::Kind::Failed);
  // The name checked is the URL's host: "localhost" does not match 127.0.0.1's certificate.
  auto wrong_name = Connection::connect(
      **rt, {"wss://localhost:" + std::to_string(server.port()), {}, ca.string()}, Clock::now() + 5s, {});
  EXPECT_FALSE(wrong_name);
  std::filesystem::remove_all(dir);
}

TEST(WebSocket, AbandonedAndTimedOutHandshakes) {
  WsServer server([](WsSession& s) { s.hang(); });
  auto rt = Runtime::create();
  auto timed = Connection::connect(**rt, {server.base_url(), {}, std::nullopt}, Clock::now() + 200ms, {});
  ASSERT_FALSE(timed);
  EXPECT_EQ(timed.error().kind, ConnectError::Kind::TimedOut);
  std::atomic<bool> abort{false};
  std::thread later([&] {
    server.wait_for([](const auto& c) { return c.size() >= 2 && !c[1].target.empty(); }, 5s);
    abort = true;
    (*rt)->wake();
  });
  auto abandoned =
      Connection::connect(**rt, {server.base_url(), {}, std::nullopt}, std::nullopt, [&] { return abort.load(); });
  later.join();
  ASSERT_FALSE(abandoned);
  EXPECT_EQ(abandoned.error().kind, ConnectError::Kind::Aborted);
}

}  // namespace
}  // namespace nelvo::net::websocket
