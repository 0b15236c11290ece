// The server's stop while each kind of operation is pending: nothing a
// pending operation uses is freed (the sanitizers watch), every call a
// handler makes returns, and every client sees its connection end.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "account/http_server.hpp"
#include "support/raw_http.hpp"
#include "support/wait.hpp"

namespace nelvo::account {
namespace {

using namespace std::chrono_literals;
using testing::RawClient;
using testing::request_head;

const std::string kUpgrade =
    "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
constexpr size_t kLarge = 48 * 1024 * 1024;

// What a handler did, and a hold after it that outlasts the stop's grace.
struct Trace {
  std::mutex m;
  std::condition_variable cv;
  bool started = false;
  std::optional<bool> outcome;
  bool ended = false;
  bool go = false;
  void start() { set([&] { started = true; }); }
  void done(bool ok) { set([&] { outcome = ok; }); }
  void end() { set([&] { ended = true; }); }
  // Until the test lets it go: past the stop's grace when it does so late.
  void hold() {
    std::unique_lock lock(m);
    cv.wait_for(lock, 30s, [&] { return go; });
  }
  void let_go() { set([&] { go = true; }); }
  bool wait(const std::function<bool()>& what) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, 30s, what);
  }

 private:
  template <class F>
  void set(F f) {
    std::lock_guard lock(m);
    f();
    cv.notify_all();
  }
};

// A client that reads a little now and then, so a large write goes on
// slowly for as long as it runs.
class SlowReader {
 public:
  explicit SlowReader(RawClient& c) : c_(c), thread_([this] { run(); }) {}
  ~SlowReader() {
    stop_ = true;
    thread_.join();
  }
  size_t got() const { return got_; }

 private:
  void run() {
    char chunk[16 * 1024];
    while (!stop_) {
      if (!c_.readable_within(10ms)) continue;
      ssize_t n = ::recv(c_.fd(), chunk, sizeof chunk, MSG_DONTWAIT);
      if (n == 0) return;
      if (n > 0) got_ += static_cast<size_t>(n);
      std::this_thread::sleep_for(5ms);  // the reader's pace, not a wait for an event
    }
  }
  RawClient& c_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> got_{0};
  std::thread thread_;
};

enum class Pending { Head, Body, Reply, Chunk, WsRead, WsSend, WsClose, Linger, Kept, PastGrace };

struct Case {
  const char* name;
  Pending kind;
  std::string request;
  bool upgrade = false;
};

TEST(AccountServerStop, StopsWhileEachKindOfOperationIsPending) {
  const Case cases[] = {
      {"a head being read", Pending::Head, "GET /reply HTTP/1.1\r\nHost: 127.0.0.1\r\n"},
      {"a body being read", Pending::Body, request_head("POST", "/body", 1000) + std::string(10, ' ')},
      {"a reply being written", Pending::Reply, request_head("GET", "/reply")},
      {"a chunk being written", Pending::Chunk, request_head("GET", "/chunk")},
      {"a websocket read", Pending::WsRead, "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\n" + kUpgrade + "\r\n", true},
      {"a websocket send", Pending::WsSend, "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\n" + kUpgrade + "\r\n", true},
      {"a websocket close", Pending::WsClose, "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\n" + kUpgrade + "\r\n", true},
      {"a refusal lingering", Pending::Linger, request_head("POST", "/reply", 4000) + std::string(100, ' ')},
      {"a kept connection", Pending::Kept, request_head("GET", "/small")},
      {"a handler past the grace", Pending::PastGrace, request_head("GET", "/late")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto trace = std::make_shared<Trace>();
    const Pending kind = c.kind;
    auto router = std::make_shared<Router>();
    router->add({"GET", "/reply", 0, [trace](Exchange& ex) {
                   trace->start();
                   ex.reply(text_reply(200, std::string(kLarge, 'r')));
                   trace->done(true);
                   trace->hold();
                 }});
    router->add({"POST", "/body", 4096, [trace](Exchange& ex) {
                   trace->start();
                   trace->done(ex.read_body());
                   trace->hold();
                 }});
    router->add({"GET", "/chunk", 0, [trace](Exchange& ex) {
                   trace->start();
                   bool ok = ex.start_stream(200, "text/plain") && ex.write_chunk(std::string(kLarge, 'c'));
                   trace->done(ok);
                   trace->hold();
                 }});
    router->add({"GET", "/ws", 0, [trace, kind](Exchange& ex) {
                   bool ok = false;
                   {
                     auto peer = ex.accept_websocket({}, 1024);
                     trace->start();
                     if (peer && kind == Pending::WsRead) ok = peer->read(base::never_cancelled()).has_value();
                     if (peer && kind == Pending::WsSend) ok = peer->send_binary(std::string(kLarge, 'w'));
                     if (peer && kind == Pending::WsClose) {
                       peer->close();
                       ok = true;
                     }
                   }
                   // The peer is gone; the handler goes on.
                   trace->done(ok);
                   trace->hold();
                 }});
    router->add({"GET", "/small", 0, [](Exchange& ex) { ex.reply(text_reply(200, "ok")); }});
    router->add({"GET", "/late", 0, [trace](Exchange& ex) {
                   trace->start();
                   trace->hold();
                   ex.reply(text_reply(200, "late"));
                   trace->done(true);
                 }});
    auto s = HttpServer::listen_tcp("127.0.0.1", 0, {}, router);
    ASSERT_TRUE(s) << s.error();
    auto server = std::move(*s);

    auto client = RawClient::tcp(server->port());
    ASSERT_TRUE(client.send(c.request));
    if (c.upgrade) {
      auto switched = client.read_reply();
      ASSERT_TRUE(switched);
      ASSERT_EQ(switched->status, 101);
    }
    std::optional<SlowReader> reader;
    switch (kind) {
      case Pending::Head: ASSERT_TRUE(testing::wait_until([&] { return server->stats().connections == 1; })); break;
      case Pending::Body: ASSERT_TRUE(testing::wait_until([&] { return server->stats().body_bytes > 0; })); break;
      case Pending::Linger:
      case Pending::Kept: ASSERT_TRUE(client.read_reply()); break;
      case Pending::Reply:
      case Pending::Chunk:
      case Pending::WsSend:
        ASSERT_TRUE(trace->wait([&] { return trace->started; }));
        ASSERT_TRUE(client.readable_within(30'000ms));
        reader.emplace(client);
        break;
      default: ASSERT_TRUE(trace->wait([&] { return trace->started; }));
    }
    // A short grace: each handler holds on past it, as one that is slow to
    // notice the stop would, while the loop must still run what it waits on.
    server->stop(200ms);
    trace->let_go();
    if (kind != Pending::Head && kind != Pending::Linger && kind != Pending::Kept) {
      ASSERT_TRUE(trace->wait([&] { return trace->outcome.has_value(); }));
    }
    reader.reset();
    EXPECT_TRUE(client.closed_within(30s));
    server.reset();
  }
}

}  // namespace
}  // namespace nelvo::account
