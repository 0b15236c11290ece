#include "account/http_server.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <set>

#include "net/http.hpp"
#include "net/local_route.hpp"
#include "net/websocket.hpp"
#include "support/child.hpp"

namespace nelvo::account {
namespace {

// A server on a Unix socket reached through the program's own clients at a
// routed origin, as the program reaches its personal service.
class AccountHttpServer : public ::testing::Test {
 protected:
  void SetUp() override {
    router->add({"GET", "/v1/hello/{name}", 0, [](Exchange& ex) {
                   ex.reply(json_reply(200, {{"hello", ex.request().params.at("name")}, {"q", ex.request().query.contains("q") ? ex.request().query.at("q") : ""}}));
                 }});
    router->add({"POST", "/v1/small", 16, [](Exchange& ex) {
                   if (ex.read_body()) ex.reply(json_reply(200, {{"got", ex.request().body}}));
                 }});
    router->add({"POST", "/v1/stream", 1024, [this](Exchange& ex) {
                   ex.start_stream(200, "text/event-stream");
                   for (int i = 0; i < 3; ++i) ex.write_chunk("data: " + std::to_string(i) + "\n\n");
                   ex.end_stream();
                   (void)this;
                 }});
    router->add({"GET", "/v1/wait", 0, [this](Exchange& ex) {
                   entered.set_value();
                   bool gone = ex.client_gone().wait_for(std::chrono::seconds(30));
                   noticed.set_value(gone);
                 }});
    router->add({"GET", "/v1/ws", 0, [](Exchange& ex) {
                   auto peer = ex.accept_websocket({{"X-Served", "yes"}}, 1024);
                   if (!peer) return;
                   while (auto m = peer->read(base::never_cancelled())) peer->send_binary("echo:" + m->data);
                 }});
    auto s = HttpServer::listen_unix(dir / "s.sock", {}, router);
    ASSERT_TRUE(s) << s.error();
    server = std::move(*s);
    net::route_origin_to_socket(origin, dir / "s.sock");
  }
  void TearDown() override {
    if (server) server->stop();
    net::drop_origin_route(origin);
  }

  std::unique_ptr<net::http::Response> send(const std::string& method, const std::string& path,
                                            std::optional<std::string> body = std::nullopt,
                                            std::string type = "application/json") {
    auto client = net::http::Client::create({.connect_timeout = std::chrono::seconds(5),
                                             .overall_timeout = std::chrono::seconds(20),
                                             .default_headers = {},
                                             .follow_redirects = false,
                                             .read_idle_timeout = std::nullopt});
    net::http::Request req;
    req.method = method;
    req.url = origin + path;
    req.body = std::move(body);
    req.content_type = std::move(type);
    auto r = (*client)->send(req);
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r ? std::move(*r) : nullptr;
  }

  testing::TempDir dir;
  std::string origin = "http://127.0.0.1:41999";
  std::shared_ptr<Router> router = std::make_shared<Router>();
  std::unique_ptr<HttpServer> server;
  std::promise<void> entered;
  std::promise<bool> noticed;
};

TEST_F(AccountHttpServer, RoutesParamsLimitsAndRefusals) {
  struct Case {
    std::string method, path;
    std::optional<std::string> body;
    std::string type;
    int status;
    std::string body_has;
  } cases[] = {
      {"GET", "/v1/hello/w%20x?q=a%26b", std::nullopt, "", 200, R"({"hello":"w x","q":"a&b"})"},
      {"POST", "/v1/small", std::string(R"("1234567890")"), "application/json", 200, "1234567890"},
      {"POST", "/v1/small", std::string(R"("12345678901234567890")"), "application/json", 413, "请求内容过大"},
      {"POST", "/v1/small", std::string("x"), "text/plain", 415, "JSON"},
      {"GET", "/v1/nowhere", std::nullopt, "", 404, "接口不存在"},
      {"DELETE", "/v1/small", std::nullopt, "", 405, "请求方法无效"},
  };
  for (const auto& c : cases) {
    auto r = send(c.method, c.path, c.body, c.type.empty() ? "application/json" : c.type);
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status(), c.status) << c.method << " " << c.path;
    auto body = r->read_all();
    ASSERT_TRUE(body);
    EXPECT_NE(body->find(c.body_has), std::string::npos) << c.path << ": " << *body;
  }
}

TEST_F(AccountHttpServer, StreamsChunksAndNoticesAClientThatHangsUp) {
  auto r = send("POST", "/v1/stream", std::string("{}"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header("content-type").value_or(""), "text/event-stream");
  EXPECT_EQ(*r->read_all(), "data: 0\n\ndata: 1\n\ndata: 2\n\n");

  base::CancellationToken cancel;
  auto waiting = base::spawn([&] {
    auto client = net::http::Client::create({});
    net::http::Request req;
    req.url = origin + "/v1/wait";
    (void)(*client)->send(req, cancel);
  });
  entered.get_future().wait();
  cancel.cancel();  // libcurl drops the connection
  auto gone = noticed.get_future();
  ASSERT_EQ(gone.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(gone.get());
  (void)waiting.join();
}

TEST_F(AccountHttpServer, UpgradesToAWebsocketOverTheRoutedSocket) {
  auto runtime = net::websocket::Runtime::create();
  ASSERT_TRUE(runtime);
  auto conn = net::websocket::Connection::connect(**runtime, {"ws://127.0.0.1:41999/v1/ws", {}, std::nullopt},
                                                  std::chrono::steady_clock::now() + std::chrono::seconds(10), {});
  ASSERT_TRUE(conn) << conn.error().message;
  ASSERT_EQ((*conn)->send(net::websocket::Message::Kind::Binary, "abc",
                          std::chrono::steady_clock::now() + std::chrono::seconds(5), {}),
            net::websocket::SendResult::Sent);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::optional<net::websocket::Received> got;
  while (!got && std::chrono::steady_clock::now() < deadline) {
    (*runtime)->wait_until(deadline);
    got = (*conn)->take();
  }
  ASSERT_TRUE(got);
  EXPECT_EQ(got->message.kind, net::websocket::Message::Kind::Binary);
  EXPECT_EQ(got->message.data, "echo:abc");
}

// A program exec'd while the server listens and holds a connection inherits
// none of its sockets (a sign-in restarts the program by exec).
TEST_F(AccountHttpServer, ItsSocketsAreClosedOnExec) {
  base::CancellationToken cancel;
  auto waiting = base::spawn([&] {
    auto client = net::http::Client::create({});
    net::http::Request req;
    req.url = origin + "/v1/wait";
    (void)(*client)->send(req, cancel);
  });
  entered.get_future().wait();
  testing::Child child({"/bin/sh", "-c", "ls -l /proc/self/fd/"});
  auto code = child.wait(std::chrono::seconds(30));
  cancel.cancel();
  (void)waiting.join();
  ASSERT_EQ(code, 0) << child.stderr_text();
  // The child's sockets, by inode, that are ours: bound to the server's path
  // (the listener, and the connection it accepted). Others belong to the
  // test's own clients.
  std::set<ino_t> inherited;
  std::string listing = child.stdout_text();
  for (size_t at = listing.find("socket:["); at != std::string::npos; at = listing.find("socket:[", at + 1)) {
    inherited.insert(std::stoull(listing.substr(at + 8)));
  }
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    struct stat st {};
    if (::stat(entry.path().c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || !inherited.contains(st.st_ino)) continue;
    sockaddr_un addr{};
    socklen_t len = sizeof addr;
    int fd = std::stoi(entry.path().filename().string());
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0 && addr.sun_family == AF_UNIX) {
      EXPECT_NE(std::string(addr.sun_path), (dir / "s.sock").string()) << "descriptor " << fd << " was inherited";
    }
  }
}

}  // namespace
}  // namespace nelvo::account
