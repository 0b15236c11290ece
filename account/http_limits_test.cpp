// Budgets and slow clients: real sockets that trickle, hold or flood, against
// the server on loopback TCP from several loopback addresses.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <sstream>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "account/http_server.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "support/account_service.hpp"
#include "support/raw_http.hpp"
#include "support/wait.hpp"

namespace nelvo::account {
namespace {

using namespace std::chrono_literals;
using testing::RawClient;
using testing::request_head;

const std::string kToken = "Authorization: Bearer good\r\n";

// Handlers that hold until the test lets them go.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  int entered = 0;
  bool open = false;
  void enter() {
    std::unique_lock lock(m);
    ++entered;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  }
  bool wait_entered(int n) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, 20s, [&] { return entered >= n; });
  }
  void release() {
    std::lock_guard lock(m);
    open = true;
    cv.notify_all();
  }
};

class ServerLimits : public ::testing::Test {
 protected:
  void start(ServerOptions options = {}) {
    auto router = std::make_shared<Router>();
    // Checks its token, then reads its body, as the answer routes do.
    router->add({"POST", "/upload", 1024 * 1024,
                 [this](Exchange& ex) {
                   if (ex.request().bearer() != "good") return ex.reply(text_reply(401, "登录已失效，请重新登录"));
                   if (!ex.read_body()) {
                     std::lock_guard lock(m);
                     ++unread;
                     return;
                   }
                   ex.reply(json_reply(200, {{"bytes", ex.request().body.size()}}));
                 },
                 HandlerKind::Answer, true});
    router->add({"GET", "/who", 0, [](Exchange& ex) {
                   ex.reply(json_reply(200, {{"client", ex.request().client}, {"key", ex.request().client_key}}));
                 }});
    const std::pair<const char*, HandlerKind> kinds[] = {
        {"/held/account", HandlerKind::Account}, {"/held/answer", HandlerKind::Answer}, {"/held/stream", HandlerKind::Stream}};
    for (const auto& [path, kind] : kinds) {
      router->add({"GET", path, 0,
                   [this](Exchange& ex) {
                     gate.enter();
                     ex.reply(json_reply(200, Json::object()));
                   },
                   kind});
    }
    // Waits for its client to hang up, as an answer does while its upstream works.
    router->add({"GET", "/watching", 0,
                 [this](Exchange& ex) {
                   const auto& gone = ex.client_gone();
                   {
                     std::lock_guard lock(m);
                     watching.insert(::gettid());
                   }
                   watching_cv.notify_all();
                   gone.wait();
                 },
                 HandlerKind::Answer});
    router->add({"GET", "/stream", 0, [](Exchange& ex) {
                   ex.start_stream(200, "text/event-stream");
                   ex.write_chunk("data: 1\n\n");
                   ex.end_stream();
                 }});
    router->add({"GET", "/ws-refused", 0, [](Exchange& ex) { ex.reply(message_reply(401, "no")); }});
    // A header too long for the field store: the handshake throws on an I/O thread.
    router->add({"GET", "/ws-throws", 0, [](Exchange& ex) {
                   (void)ex.accept_websocket({{"X-Long", std::string(70'000, 'x')}}, 1024);
                 }});
    auto s = HttpServer::listen_tcp("127.0.0.1", 0, std::move(options), router);
    ASSERT_TRUE(s) << s.error();
    server = std::move(*s);
  }
  void TearDown() override {
    gate.release();
    if (server) server->stop();
  }
  RawClient client(const std::string& source = "127.0.0.1") {
    auto c = RawClient::tcp(server->port(), source);
    EXPECT_TRUE(c.connected()) << source;
    return c;
  }
  // A request answered on its own connection.
  std::optional<testing::RawReply> ask(const std::string& bytes, const std::string& source = "127.0.0.1") {
    auto c = client(source);
    if (!c.send(bytes)) return std::nullopt;
    return c.read_reply();
  }
  int unread_count() {
    std::lock_guard lock(m);
    return unread;
  }

  Gate gate;
  std::mutex m;
  int unread = 0;
  // The threads of the handlers in /watching.
  std::condition_variable watching_cv;
  std::set<pid_t> watching;
  std::unique_ptr<HttpServer> server;
};

const std::string kUpgrade =
    "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";

TEST_F(ServerLimits, ConnectionsPerClientAreCappedAtTheAcceptButNotForAListedProxy) {
  ServerOptions o;
  o.connections_per_client = 3;
  o.trusted_proxies = {*parse_address_range("127.0.0.3")};
  start(o);
  // Connections that have sent nothing yet, and connections kept idle after a
  // whole reply, count alike: the fourth from the same address is closed
  // unread; others are served.
  struct Held {
    const char* source;
    bool answered;
  } ways[] = {{"127.0.0.1", false}, {"127.0.0.4", true}};
  std::vector<RawClient> held;
  for (const auto& w : ways) {
    for (int i = 0; i < 3; ++i) {
      held.push_back(client(w.source));
      if (!w.answered) continue;
      ASSERT_TRUE(held.back().send(request_head("GET", "/who"))) << w.source;
      auto r = held.back().read_reply();
      ASSERT_TRUE(r) << w.source;
      EXPECT_NE(r->header("connection"), "close") << w.source;
    }
    auto fourth = client(w.source);
    EXPECT_TRUE(fourth.closed_within(20s)) << w.source;
  }
  auto other = ask(request_head("GET", "/who"), "127.0.0.2");
  ASSERT_TRUE(other);
  EXPECT_EQ(Json::parse(other->body)["client"], "127.0.0.2");

  // A listed proxy carries many clients, each named by its X-Forwarded-For.
  std::vector<RawClient> proxied;
  for (int i = 0; i < 6; ++i) {
    proxied.push_back(client("127.0.0.3"));
    std::string who = "198.51.100." + std::to_string(i);
    ASSERT_TRUE(proxied.back().send(request_head("GET", "/who", -1, "X-Forwarded-For: " + who + "\r\n")));
    auto r = proxied.back().read_reply();
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(Json::parse(r->body)["client"], who);
  }
  // Anyone else's header names nobody but themselves.
  auto forged = ask(request_head("GET", "/who", -1, "X-Forwarded-For: 198.51.100.9\r\n"), "127.0.0.2");
  ASSERT_TRUE(forged);
  EXPECT_EQ(Json::parse(forged->body)["client"], "127.0.0.2");

  // A place given back is free again (once no other connection is left but
  // those still held).
  held.pop_back();
  ASSERT_TRUE(testing::wait_until([&] { return server->stats().connections == held.size() + proxied.size(); }));
  auto again = client(ways[1].source);
  ASSERT_TRUE(again.send(request_head("GET", "/who")));
  EXPECT_TRUE(again.read_reply());
}

TEST_F(ServerLimits, NoBodyIsReadForAStrangerAndBodiesHaveABudgetAndUploadsACapPerClient) {
  ServerOptions o;
  o.uploads_per_client = 2;
  o.body_bytes_in_flight = 96 * 1024;
  o.trusted_proxies = {*parse_address_range("127.0.0.3")};
  start(o);

  // No token: refused at once, though the body never comes; nothing was held.
  for (const std::string& framing : {std::string("Content-Length: 1000000\r\n"), std::string("Transfer-Encoding: chunked\r\n")}) {
    auto c = client("127.0.0.5");
    ASSERT_TRUE(c.send("POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" + framing + "\r\n"));
    auto r = c.read_reply();
    ASSERT_TRUE(r) << framing;
    EXPECT_EQ(r->status, 401);
    EXPECT_EQ(r->header("connection"), "close");
    EXPECT_TRUE(c.closed_within(20s));
  }
  EXPECT_EQ(server->stats().body_bytes, 0u);
  // A client that waits to be asked for its body is asked only once its token passed.
  for (const std::string& token : {std::string(), kToken}) {
    auto c = client("127.0.0.5");
    ASSERT_TRUE(c.send(request_head("POST", "/upload", 2, token + "Expect: 100-continue\r\n")));
    auto r = c.read_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, token.empty() ? 401 : 100);
    if (token.empty()) continue;
    ASSERT_TRUE(c.send("{}"));
    r = c.read_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }

  // Two uploads of one client are read; its third is turned away at its head.
  std::vector<RawClient> uploads;
  for (int i = 0; i < 2; ++i) {
    uploads.push_back(client("127.0.0.2"));
    ASSERT_TRUE(uploads.back().send(request_head("POST", "/upload", 40'000, kToken)));
  }
  ASSERT_TRUE(testing::wait_until([&] { return server->stats().body_bytes == 80'000; }));
  auto third = ask(request_head("POST", "/upload", 40'000, kToken), "127.0.0.2");
  ASSERT_TRUE(third);
  EXPECT_EQ(third->status, 503);
  EXPECT_EQ(third->header("retry-after"), "5");
  EXPECT_EQ(third->body, "服务繁忙，请稍后重试");

  // Another client's upload passes its cap but not the server's budget.
  auto over = ask(request_head("POST", "/upload", 40'000, kToken), "127.0.0.4");
  ASSERT_TRUE(over);
  EXPECT_EQ(over->status, 503);
  EXPECT_EQ(over->header("retry-after"), "5");

  // Once a body is in, its bytes are free for the next.
  ASSERT_TRUE(uploads[0].send(std::string(40'000, ' ')));
  auto done = uploads[0].read_reply();
  ASSERT_TRUE(done);
  EXPECT_EQ(Json::parse(done->body)["bytes"], 40'000);
  auto fits = ask(request_head("POST", "/upload", 10, kToken) + std::string(10, ' '), "127.0.0.4");
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->status, 200);

  // Behind a listed proxy the cap counts the clients it names.
  auto via = [&](const std::string& who) {
    auto c = client("127.0.0.3");
    EXPECT_TRUE(c.send(request_head("POST", "/upload", 10, kToken + "X-Forwarded-For: " + who + "\r\n")));
    return c;
  };
  auto p1 = via("198.51.100.1");
  auto p2 = via("198.51.100.1");
  ASSERT_TRUE(testing::wait_until([&] { return server->stats().body_bytes == 40'020; }));
  auto p3 = via("198.51.100.1");
  auto refused = p3.read_reply();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  auto p4 = via("198.51.100.2");
  ASSERT_TRUE(p4.send(std::string(10, ' ')));
  auto other = p4.read_reply();
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 200);
}

TEST_F(ServerLimits, SlowBodiesAndHeadsEndByTheirDeadlines) {
  ServerOptions o;
  o.idle_timeout = 400ms;
  o.body_timeout = 1s;
  o.header_timeout = 1s;
  start(o);
  // A trickle is never idle for long, but its whole body has 1 s + 64 KiB at 64 KiB/s.
  auto trickle = client();
  ASSERT_TRUE(trickle.send(request_head("POST", "/upload", 64 * 1024, kToken)));
  size_t sent = 0;
  bool closed = false;
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (!closed && std::chrono::steady_clock::now() < give_up) {
    if (!trickle.send("x")) break;
    ++sent;
    closed = trickle.closed_within(40ms);
  }
  EXPECT_TRUE(closed || !trickle.send("x"));
  EXPECT_LT(sent, 64u * 1024);
  ASSERT_TRUE(testing::wait_until([&] { return unread_count() == 1; }));

  // A body that stops halfway, and a head that never ends.
  auto stalled = client();
  ASSERT_TRUE(stalled.send(request_head("POST", "/upload", 1000, kToken) + std::string(500, ' ')));
  EXPECT_TRUE(stalled.closed_within(20s));
  ASSERT_TRUE(testing::wait_until([&] { return unread_count() == 2; }));
  auto headless = client();
  ASSERT_TRUE(headless.send("GET /who HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
  EXPECT_TRUE(headless.closed_within(20s));
}

TEST_F(ServerLimits, HandlersOfEachKindAreCappedAndTheRestAnswered503AtOnce) {
  ServerOptions o;
  o.handlers = {2, 1, 1};
  start(o);
  std::vector<RawClient> held;
  for (const char* path : {"/held/answer", "/held/stream"}) {
    held.push_back(client());
    ASSERT_TRUE(held.back().send(request_head("GET", path)));
  }
  ASSERT_TRUE(gate.wait_entered(2));
  for (const char* path : {"/held/answer", "/held/stream"}) {
    auto r = ask(request_head("GET", path));
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 503) << path;
    EXPECT_EQ(r->header("retry-after"), "5") << path;
  }
  // Short requests never wait behind meetings and answers...
  auto who = ask(request_head("GET", "/who"));
  ASSERT_TRUE(who);
  EXPECT_EQ(who->status, 200);
  // ...and have a cap of their own (once that one's handler has ended).
  ASSERT_TRUE(testing::wait_until([&] { return server->stats().handlers == 2; }));
  for (int i = 0; i < 2; ++i) {
    held.push_back(client());
    ASSERT_TRUE(held.back().send(request_head("GET", "/held/account")));
  }
  ASSERT_TRUE(gate.wait_entered(4));
  auto third = ask(request_head("GET", "/held/account"));
  ASSERT_TRUE(third);
  EXPECT_EQ(third->status, 503);
  gate.release();
  for (auto& c : held) {
    auto r = c.read_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
}

TEST_F(ServerLimits, AConnectionIsKeptForItsNextRequestOneAtATimeUnlessABodyWasLeftUnread) {
  ServerOptions o;
  o.idle_timeout = 300ms;
  // Longer than any wait below: only the idle limit closes a kept connection.
  o.header_timeout = 60s;
  start(o);
  // Both sent at once: the second waits until the first is answered.
  auto kept = client();
  ASSERT_TRUE(kept.send(request_head("GET", "/held/account") + request_head("GET", "/who")));
  ASSERT_TRUE(gate.wait_entered(1));
  gate.release();
  auto first = kept.read_reply();
  auto second = kept.read_reply();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->body, "{}");
  EXPECT_NE(first->header("connection"), "close");
  EXPECT_EQ(Json::parse(second->body)["client"], "127.0.0.1");
  // Idle, it is closed, and its place is given back.
  EXPECT_TRUE(kept.closed_within(20s));
  EXPECT_TRUE(testing::wait_until([&] { return server->stats().connections == 0; }));

  // Whatever follows a body left unread is never taken for a request.
  const std::string smuggled = request_head("GET", "/who");
  struct Case {
    const char* name;
    std::string head;
    int status;
  } cases[] = {
      {"over the limit", request_head("POST", "/upload", 2 * 1024 * 1024, kToken), 413},
      {"refused by its handler before the body", request_head("POST", "/upload", static_cast<long long>(smuggled.size())), 401},
      {"not JSON",
       "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\n" + kToken + "Content-Type: text/plain\r\nContent-Length: " +
           std::to_string(smuggled.size()) + "\r\n\r\n",
       415},
      {"a refused upgrade", "GET /ws-refused HTTP/1.1\r\nHost: 127.0.0.1\r\n" + kUpgrade + "\r\n", 401},
  };
  for (const auto& c : cases) {
    auto conn = client();
    ASSERT_TRUE(conn.send(c.head + smuggled)) << c.name;
    auto r = conn.read_reply();
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(r->header("connection"), "close") << c.name;
    EXPECT_FALSE(conn.read_reply(10s)) << c.name;
  }
  // A streamed answer closes its connection when it ends.
  auto streamed = client();
  ASSERT_TRUE(streamed.send(request_head("GET", "/stream")));
  auto r = streamed.read_reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "data: 1\n\n");
  EXPECT_EQ(r->header("connection"), "close");
  EXPECT_TRUE(streamed.closed_within(20s));
}

TEST_F(ServerLimits, AFloodOfRefusedConnectionsIsWarnedOfRarely) {
  ServerOptions o;
  o.max_connections = 2;
  start(o);
  base::log::Capture logs;
  std::vector<RawClient> held;
  for (int i = 0; i < 2; ++i) held.push_back(client());
  for (int i = 0; i < 40; ++i) EXPECT_TRUE(client().closed_within(20s)) << i;
  size_t lines = 0;
  for (const auto& r : logs.records()) lines += r.message.find("too many connections") != std::string::npos;
  EXPECT_GE(lines, 1u);
  EXPECT_LE(lines, 2u);
}

// With no descriptor left, accepting pauses between tries instead of
// spinning, and resumes once one is free.
TEST_F(ServerLimits, OutOfDescriptorsAcceptingPauses) {
  start();
  // Made first: connecting needs no new descriptor.
  int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  // Every number up to the highest open one taken, and the process held to them.
  int highest = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    highest = std::max(highest, std::stoi(e.path().filename().string()));
  }
  std::vector<int> fillers;
  int spare = -1;
  while (spare < 0) {
    int fd = ::dup(0);
    ASSERT_GE(fd, 0);
    if (fd > highest) {
      spare = fd;
    } else {
      fillers.push_back(fd);
    }
  }
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit held = old;
  held.rlim_cur = static_cast<rlim_t>(spare) + 1;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &held), 0);

  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(server->port());
  ASSERT_EQ(::connect(sock, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  ASSERT_TRUE(testing::wait_until([&] { return server->stats().accept_failures >= 1; }, 20s));
  const auto first = std::chrono::steady_clock::now();
  ASSERT_TRUE(testing::wait_until([&] { return server->stats().accept_failures >= 3; }, 20s));
  // Two pauses came between the first failure and the third.
  EXPECT_GE(std::chrono::steady_clock::now() - first, 150ms);

  ::close(spare);
  auto waiting = RawClient::adopt(sock);
  ASSERT_TRUE(waiting.send(request_head("GET", "/who")));
  auto r = waiting.read_reply();
  ASSERT_TRUE(setrlimit(RLIMIT_NOFILE, &old) == 0);
  for (int fd : fillers) ::close(fd);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// One connection's exception on an I/O thread ends that connection only.
TEST_F(ServerLimits, AFailingConnectionLeavesTheServerServing) {
  start();
  base::log::Capture logs;
  auto failing = client();
  ASSERT_TRUE(failing.send("GET /ws-throws HTTP/1.1\r\nHost: 127.0.0.1\r\n" + kUpgrade + "\r\n"));
  EXPECT_TRUE(failing.closed_within(20s));
  auto r = ask(request_head("GET", "/who"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(logs.contains("account: a connection failed"));
}

// Handlers that wait for their client to hang up share the server's one
// watcher: holding many adds no thread beside the handlers' own.
TEST_F(ServerLimits, HandlersWatchingForAHangUpShareOneThread) {
  start();
  auto threads = [] {
    std::set<pid_t> ids;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task"))
      ids.insert(std::stoi(e.path().filename().string()));
    return ids;
  };
  const auto before = threads();
  constexpr size_t kHeld = 32;
  std::vector<RawClient> held;
  for (size_t i = 0; i < kHeld; ++i) {
    held.push_back(client());
    ASSERT_TRUE(held.back().send(request_head("GET", "/watching")));
  }
  std::set<pid_t> added;
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(watching_cv.wait_for(lock, 20s, [&] { return watching.size() == kHeld; }));
    for (pid_t id : threads())
      if (!before.contains(id) && !watching.contains(id)) added.insert(id);
  }
  EXPECT_LT(added.size(), 3u);
  // Each of them is watched: every hang-up ends its handler.
  held.clear();
  EXPECT_TRUE(testing::wait_until([&] { return server->stats().handlers == 0; }, 20s));
}

// The service's own routes: every one that needs an account answers a
// stranger at its head; the body it declares is never sent, nor read.
TEST(AccountServiceHeads, AStrangerIsAnsweredBeforeItsBodyOnEveryRouteThatNeedsAnAccount) {
  testing::AccountService svc({.service_toml = "[speech]\nrecognizer = \"none\"\n", .personal = false});
  auto port = svc.service().listen_tcp("127.0.0.1", 0, std::nullopt);
  ASSERT_TRUE(port) << port.error();
  const long long MiB = 1024 * 1024;
  struct Case {
    const char* path;
    long long declared;
    const char* says;
  } cases[] = {
      {"/v1/assist/written", 30 * MiB, "登录已失效，请重新登录"},
      {"/v1/assist/interview", 30 * MiB, "登录已失效，请重新登录"},
      {"/v1/speech/flash", 100 * MiB, "登录已失效，请重新登录"},
      {"/v1/wallet/redemptions", 60'000, "登录已失效，请重新登录"},
      {"/v1/recharge-orders", 60'000, "登录已失效，请重新登录"},
      {"/v1/auth/logout", 60'000, "登录已失效，请重新登录"},
      {"/v1/chat/completions", 1024 * MiB, "该接口不对外开放"},
  };
  for (const auto& c : cases) {
    auto conn = RawClient::tcp(*port);
    ASSERT_TRUE(conn.send(request_head("POST", c.path, c.declared)));
    auto r = conn.read_reply();
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, 401) << c.path;
    EXPECT_NE(r->body.find(c.says), std::string::npos) << c.path << ": " << r->body;
    EXPECT_EQ(r->header("connection"), "close") << c.path;
  }
  // Unfinished chunked uploads of answers, each answered at once.
  std::vector<RawClient> chunked;
  for (int i = 0; i < 6; ++i) {
    chunked.push_back(RawClient::tcp(*port));
    ASSERT_TRUE(chunked.back().send(
        "POST /v1/assist/written HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "Transfer-Encoding: chunked\r\n\r\n10\r\n[[[[[[[[[[[[[[[[\r\n"));
  }
  for (auto& c : chunked) {
    auto r = c.read_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);
    EXPECT_EQ(r->body, "登录已失效，请重新登录");
  }
}

// Under a task limit a request that finds no thread is answered 503, and the
// service goes on. It runs as a user of its own (root's tasks are never
// limited), so the limit counts its threads alone: as many as it started
// with (counted in a first run), and two more.
TEST(AccountServiceThreads, AThreadThatCannotBeMadeIsAnswered503) {
  if (geteuid() != 0) GTEST_SKIP() << "running the service as another user needs root";
  testing::TempDir dir;
  const std::string id = std::to_string(61000 + getpid() % 4000);
  const auto data = dir / "data";
  std::filesystem::create_directory(data);
  ASSERT_TRUE(base::write_atomic(data / "service.toml", "[speech]\nrecognizer = \"none\"\n[[upstream]]\nkind = \"compatible\"\n"
                                                       "base_url = \"http://127.0.0.1:9/v1\"\nmodels = [\"m\"]\n"));
  for (const auto& p : {std::filesystem::path(dir.path()), data, data / "service.toml"}) {
    ASSERT_EQ(::chown(p.c_str(), static_cast<uid_t>(std::stoi(id)), static_cast<gid_t>(std::stoi(id))), 0);
  }
  struct Running {
    std::unique_ptr<testing::Child> child;
    uint16_t port = 0;
  };
  auto serve = [&](std::optional<size_t> tasks) {
    std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--inh-caps=-all"};
    if (tasks) argv.insert(argv.end(), {"/usr/bin/prlimit", "--nproc=" + std::to_string(*tasks) + ":" + std::to_string(*tasks)});
    argv.insert(argv.end(), {testing::account_program(), "serve", "--data", data.string(), "--listen", "127.0.0.1:0"});
    Running r{std::make_unique<testing::Child>(argv, std::map<std::string, std::string>{{"HOME", dir.path()}}), 0};
    r.port = testing::serving_port(*r.child);
    EXPECT_NE(r.port, 0) << r.child->stderr_text();
    return r;
  };
  size_t started = 0;
  {
    auto first = serve(std::nullopt);
    ASSERT_NE(first.port, 0);
    for ([[maybe_unused]] const auto& t :
         std::filesystem::directory_iterator("/proc/" + std::to_string(first.child->pid()) + "/task")) {
      ++started;
    }
    first.child->terminate();
    ASSERT_TRUE(first.child->wait(60s));
  }
  auto limited = serve(started + 2);
  ASSERT_NE(limited.port, 0);

  // Sign-ins at once, each from its own address and wanting a handler thread.
  const std::string body = R"({"email":"a@example.com","password":"wrong password"})";
  std::vector<RawClient> logins;
  for (int i = 0; i < 24; ++i) {
    logins.push_back(RawClient::tcp(limited.port, "127.0.0." + std::to_string(10 + i)));
    ASSERT_TRUE(logins.back().send(request_head("POST", "/v1/auth/login", static_cast<long long>(body.size())) + body));
  }
  int refused = 0;
  for (auto& c : logins) {
    auto r = c.read_reply(60s);
    ASSERT_TRUE(r) << limited.child->stderr_text();
    if (r->status == 503 && r->body == R"({"message":"服务暂时不可用，请稍后重试"})") {
      ++refused;
      EXPECT_EQ(r->header("retry-after"), "5");
    }
  }
  EXPECT_GT(refused, 0);
  // Still serving, on the threads it has: once the sign-ins' threads have
  // ended (a reply goes out before its thread does), a request is answered.
  std::optional<testing::RawReply> r;
  for (const auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
    auto me = RawClient::tcp(limited.port);
    ASSERT_TRUE(me.send(request_head("GET", "/v1/me")));
    r = me.read_reply(60s);
    ASSERT_TRUE(r) << limited.child->stderr_text();
    if (r->status != 503) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(r->status, 401) << r->body << limited.child->stderr_text();
  EXPECT_FALSE(limited.child->wait(0ms)) << limited.child->stderr_text();
  limited.child->terminate();
  EXPECT_EQ(limited.child->wait(60s), 0) << limited.child->stderr_text();
}

// A team host raises its soft limit of descriptors to the hard one.
TEST(AccountServiceDescriptors, ServeRaisesItsSoftLimit) {
  testing::TempDir dir;
  ASSERT_TRUE(base::write_atomic(dir / "service.toml", "[speech]\nrecognizer = \"none\"\n"));
  testing::Child service({"/usr/bin/prlimit", "--nofile=256:4096", testing::account_program(), "serve", "--data",
                          dir.path(), "--listen", "127.0.0.1:0"});
  ASSERT_TRUE(service.wait_stderr_contains("with data in", 60s)) << service.stderr_text();
  std::ifstream limits("/proc/" + std::to_string(service.pid()) + "/limits");
  std::string line, soft, hard;
  while (std::getline(limits, line)) {
    if (line.starts_with("Max open files")) std::istringstream(line.substr(14)) >> soft >> hard;
  }
  EXPECT_EQ(soft, "4096");
  EXPECT_EQ(hard, "4096");
  service.terminate();
  EXPECT_EQ(service.wait(60s), 0) << service.stderr_text();
}

// Connections are capped below the soft limit of descriptors (a hard limit
// as low keeps `serve` from raising it), leaving some for everything else: a
// quarter of a small limit, half of what is over 128 of a larger one. Each
// connection is kept after a whole reply, and one more is closed unread.
TEST(AccountServiceDescriptors, ConnectionsAreCappedBelowTheDescriptorLimit) {
  struct Case {
    int descriptors;
    size_t connections;
  } cases[] = {{64, 16}, {400, 136}};
  for (const auto& c : cases) {
    testing::TempDir dir;
    ASSERT_TRUE(base::write_atomic(dir / "service.toml", "[speech]\nrecognizer = \"none\"\n"));
    const std::string limit = std::to_string(c.descriptors);
    testing::Child service({"/usr/bin/prlimit", "--nofile=" + limit + ":" + limit, testing::account_program(), "serve",
                            "--data", dir.path(), "--listen", "127.0.0.1:0"});
    const uint16_t port = testing::serving_port(service);
    ASSERT_NE(port, 0) << service.stderr_text();
    // From several addresses: one client's own cap is lower.
    auto from = [](size_t i) { return "127.0.0." + std::to_string(1 + i % 8); };
    std::vector<RawClient> kept;
    for (size_t i = 0; i < c.connections; ++i) {
      kept.push_back(RawClient::tcp(port, from(i)));
      ASSERT_TRUE(kept.back().send(request_head("GET", "/v1/me"))) << c.descriptors << " #" << i;
      auto r = kept.back().read_reply(60s);
      ASSERT_TRUE(r) << c.descriptors << " #" << i << ": " << service.stderr_text();
      EXPECT_EQ(r->status, 401) << c.descriptors << " #" << i;
      EXPECT_NE(r->header("connection"), "close") << c.descriptors << " #" << i;
    }
    auto over = RawClient::tcp(port, from(c.connections));
    EXPECT_TRUE(over.closed_within(20s)) << c.descriptors;
    service.terminate();
    EXPECT_EQ(service.wait(60s), 0) << service.stderr_text();
  }
}

}  // namespace
}  // namespace nelvo::account
