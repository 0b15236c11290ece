#include "net/http.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <random>
#include <thread>

#include "base/log.hpp"
#include "net/local_route.hpp"
#include "net/plain_http.hpp"
#include "support/child.hpp"
#include "support/http_server.hpp"
#include "support/scripted_peer.hpp"
#include "support/socket_probe.hpp"
#include "support/wait.hpp"

namespace nelvo::net::http {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackServer;
using testing::Reply;
using testing::ScriptedPeer;
using ::testing::MatchesRegex;

constexpr size_t kMiB = 1024 * 1024;

std::shared_ptr<const Client> client(ClientOptions o = {}) { return *Client::create(std::move(o)); }

Request get(std::string url, std::vector<Header> headers = {}) {
  Request r;
  r.url = std::move(url);
  r.headers = std::move(headers);
  return r;
}

std::string read_body(Response& r) {
  auto all = r.read_all();
  EXPECT_TRUE(all.has_value());
  return all.value_or("");
}

// The first failure of an exchange: in sending (and reading the head), or in the body.
struct Failure {
  bool at_send = false;
  Error error;
};
std::optional<Failure> failure_of(const Client& c, const Request& request,
                                  const base::CancellationToken& token = base::never_cancelled()) {
  auto response = c.send(request, token);
  if (!response) return Failure{true, response.error()};
  auto body = (*response)->read_all();
  if (!body) return Failure{false, body.error()};
  return std::nullopt;
}

enum class Transport { Curl, Plain };

// The exchanges below run over both transports: libcurl, and the one that
// takes plain loopback and routed requests without it.
class HttpTransport : public ::testing::TestWithParam<Transport> {
 protected:
  void SetUp() override {
    if (GetParam() == Transport::Curl) curl_only_.emplace();
  }

 private:
  std::optional<detail::CurlOnlyForTests> curl_only_;
};

void PrintTo(Transport t, std::ostream* out) { *out << (t == Transport::Curl ? "libcurl" : "plain"); }

INSTANTIATE_TEST_SUITE_P(Transports, HttpTransport, ::testing::Values(Transport::Curl, Transport::Plain),
                         [](const auto& info) { return info.param == Transport::Curl ? "Curl" : "Plain"; });

// A loopback port whose listener never accepts and whose queue is full: a
// connect to it waits until it gives up.
class FullBacklog {
 public:
  FullBacklog() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener_, 0), 0);
    EXPECT_EQ(::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length), 0);
    port_ = ntohs(address.sin_port);
    // The first fills the queue (a backlog of 0 holds one); the second waits for room.
    for (int i = 0; i < 2; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
      fillers_.push_back(fd);
      pollfd p{fd, POLLOUT, 0};
      EXPECT_EQ(::poll(&p, 1, i == 0 ? 10000 : 0), i == 0 ? 1 : 0) << "filler " << i;
    }
  }
  ~FullBacklog() {
    for (int fd : fillers_) ::close(fd);
    ::close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  // Whether a connect besides the fillers' waits.
  bool another_waits() const { return testing::client_sockets_to(port_).size() > fillers_.size(); }

 private:
  int listener_ = -1;
  uint16_t port_ = 0;
  std::vector<int> fillers_;
};

TEST_P(HttpTransport, StreamsChunkedBodyAndSendsMergedHeaders) {
  LoopbackServer server;
  server.route("POST", "/echo", [](const testing::RecordedRequest&) {
    Reply r = Reply::sse("data: a\n\ndata: b\n\n", 3);
    r.headers = {{"X-Reply", "yes"}};
    return r;
  });
  ClientOptions o;
  o.default_headers = {{"X-Default", "d", false}, {"Authorization", "Bearer default", true}};
  Request req = get(server.base_url() + "/echo", {{"authorization", "Bearer mine", true}});
  req.method = "POST";
  req.body = "{}";
  auto resp = client(o)->send(req);
  ASSERT_TRUE(resp.has_value()) << resp.error().message;
  EXPECT_EQ((*resp)->status(), 200);
  EXPECT_EQ((*resp)->header("x-reply"), "yes");
  EXPECT_EQ((*resp)->header("content-type"), "text/event-stream");
  EXPECT_EQ(read_body(**resp), "data: a\n\ndata: b\n\n");

  auto recorded = server.requests();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].method, "POST");
  EXPECT_EQ(recorded[0].body, "{}");
  EXPECT_EQ(recorded[0].header("content-type"), "application/json");
  EXPECT_EQ(recorded[0].header("x-default"), "d");
  EXPECT_EQ(recorded[0].header("authorization"), "Bearer mine");  // the request's own header wins
  EXPECT_FALSE(recorded[0].header("expect").has_value());
}

TEST_P(HttpTransport, RedirectsAreNotFollowedUnlessAsked) {
  LoopbackServer server;
  Reply moved = Reply::text(302, "text/plain", "moved");
  moved.headers = {{"Location", "/target"}};
  server.route("GET", "/from", moved);
  server.route("GET", "/target", Reply::text(200, "text/plain", "arrived"));

  auto plain = client()->send(get(server.base_url() + "/from"));
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ((*plain)->status(), 302);

  ClientOptions follow;
  follow.follow_redirects = true;
  auto followed = client(follow)->send(get(server.base_url() + "/from"));
  ASSERT_TRUE(followed.has_value());
  EXPECT_EQ((*followed)->status(), 200);
  EXPECT_EQ(read_body(**followed), "arrived");
}

TEST(Http, FollowsAtMostTenRedirects) {
  LoopbackServer server;
  for (int hop = 1; hop <= 11; ++hop) {
    Reply moved = Reply::text(302, "text/plain", "moved");
    moved.headers = {{"Location", "/hop/" + std::to_string(hop - 1)}};
    server.route("GET", "/hop/" + std::to_string(hop), moved);
  }
  server.route("GET", "/hop/0", Reply::text(200, "text/plain", "arrived"));
  ClientOptions follow;
  follow.follow_redirects = true;

  auto ten = client(follow)->send(get(server.base_url() + "/hop/10"));
  ASSERT_TRUE(ten.has_value()) << ten.error().message;
  EXPECT_EQ((*ten)->status(), 200);
  EXPECT_EQ(read_body(**ten), "arrived");

  auto eleven = client(follow)->send(get(server.base_url() + "/hop/11"));
  EXPECT_FALSE(eleven.has_value());
}

TEST_P(HttpTransport, ReadIdleLimitEndsAStalledBody) {
  LoopbackServer server;
  Reply stalled = Reply::sse("abc", 0);
  stalled.stall = true;
  server.route("GET", "/stalled", stalled);
  ClientOptions idle;
  idle.read_idle_timeout = std::chrono::seconds(1);
  auto resp = client(idle)->send(get(server.base_url() + "/stalled"));
  ASSERT_TRUE(resp.has_value()) << resp.error().message;
  std::string got;
  std::optional<Error> failure;
  while (!failure) {
    auto c = (*resp)->read_chunk();
    if (!c) failure = c.error();
    else if (c->empty()) break;
    else got += *c;
  }
  EXPECT_EQ(got, "abc");
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->kind, Error::Kind::Timeout);
  EXPECT_EQ(failure->message, "Operation too slow. Less than 1 bytes/sec transferred the last 1 seconds");
}

TEST_P(HttpTransport, TransportFailuresAreErrors) {
  int closed_port;
  {
    LoopbackServer gone;
    closed_port = gone.port();
  }
  auto refused = client()->send(get("http://127.0.0.1:" + std::to_string(closed_port) + "/"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, Error::Kind::Connect);
  // What the preferences page shows for a local model server that is not running.
  EXPECT_THAT(refused.error().message,
              MatchesRegex("Failed to connect to 127\\.0\\.0\\.1 port " + std::to_string(closed_port) +
                           " after [0-9]+ ms: Couldn't connect to server"));

  LoopbackServer server;
  Reply cut = Reply::sse("data: partial\n", 0);
  cut.cut = true;
  server.route("GET", "/cut", cut);
  auto resp = client()->send(get(server.base_url() + "/cut"));
  ASSERT_TRUE(resp.has_value());
  std::string got;
  std::optional<Error> failure;
  while (true) {
    auto c = (*resp)->read_chunk();
    if (!c) {
      failure = c.error();
      break;
    }
    if (c->empty()) break;
    got += *c;
  }
  EXPECT_EQ(got, "data: partial\n");
  ASSERT_TRUE(failure.has_value());
  EXPECT_NE(failure->kind, Error::Kind::Cancelled);
}

TEST_P(HttpTransport, OverallTimeoutAndCancellationEndAHangingRequest) {
  LoopbackServer server;
  Reply hang;
  hang.hang = true;
  server.route("GET", "/hang", hang);

  ClientOptions limited;
  limited.overall_timeout = std::chrono::milliseconds(200);
  auto timed_out = client(limited)->send(get(server.base_url() + "/hang"));
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error().kind, Error::Kind::Timeout);
  EXPECT_THAT(timed_out.error().message, MatchesRegex("Operation timed out after [0-9]+ milliseconds with 0 bytes received"));

  base::CancellationToken token;
  std::thread canceller([&] {
    server.wait_requests(2, std::chrono::seconds(10));
    token.cancel();
  });
  auto cancelled = client()->send(get(server.base_url() + "/hang"), token);
  canceller.join();
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().kind, Error::Kind::Cancelled);
  EXPECT_EQ(cancelled.error().message, "request cancelled");
}

TEST_P(HttpTransport, RequestTimeLimitCoversTheBodyAndReplacesTheClientLimit) {
  LoopbackServer server;
  Reply stalled = Reply::sse("data: a\n\n");
  stalled.stall = true;
  server.route("GET", "/stall", stalled);

  // The client's own limit would never end it; the request's does, mid-body.
  ClientOptions patient;
  patient.overall_timeout = std::chrono::hours(1);
  Request req = get(server.base_url() + "/stall");
  req.timeout = std::chrono::milliseconds(200);
  auto response = client(patient)->send(req);
  ASSERT_TRUE(response.has_value());
  auto body = (*response)->read_all();
  ASSERT_FALSE(body.has_value());
  EXPECT_EQ(body.error().kind, Error::Kind::Timeout);
  server.release();
}

TEST_P(HttpTransport, InvalidHeadersAreRefusedBeforeSendingAndValuesNeverLogged) {
  LoopbackServer server;
  server.route("GET", "/ok", Reply::text(200, "text/plain", "ok"));
  base::log::Capture capture;
  auto bad = client()->send(get(server.base_url() + "/ok", {{"Authorization", "Bearer sk-line\n", true}}));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, Error::Kind::InvalidRequest);
  EXPECT_EQ(server.requests().size(), 0u);
  ClientOptions bad_default;
  bad_default.default_headers = {{"Bad Name", "v", false}};
  EXPECT_FALSE(Client::create(bad_default).has_value());

  auto good = client()->send(get(server.base_url() + "/ok?key=sk-query", {{"x-api-key", "sk-secret-value", true}}));
  ASSERT_TRUE(good.has_value());
  EXPECT_TRUE(capture.contains("x-api-key"));
  EXPECT_FALSE(capture.contains("sk-secret-value"));
  EXPECT_FALSE(capture.contains("sk-line"));
  EXPECT_FALSE(capture.contains("sk-query"));
}

TEST_P(HttpTransport, SendsTheHeadLibcurlSends) {
  struct Case {
    const char* name;
    std::string method;
    std::string target;
    std::vector<Header> headers;
    std::vector<Header> defaults;
    std::optional<std::string> body;
    std::string content_type;
    std::string expected;  // {host} stands for the server's host and port
  };
  const Case cases[] = {
      {"the request's own headers before the defaults",
       "GET",
       "/v1/models?a=1#part",
       {{"X-Empty", ""}, {"X-Blank", "  "}, {"x-default", "mine"}},
       {{"X-Default", "d"}, {"X-Other", "o"}},
       std::nullopt,
       "application/json",
       "GET /v1/models?a=1 HTTP/1.1\r\nHost: {host}\r\nAccept: */*\r\nX-Empty:\r\nx-default: mine\r\nX-Other: o\r\n\r\n"},
      {"a POST without a body",
       "POST",
       "/p",
       {},
       {},
       std::nullopt,
       "application/json",
       "POST /p HTTP/1.1\r\nHost: {host}\r\nAccept: */*\r\nContent-Length: 0\r\n\r\n"},
      {"a body, with the request's own Host and Accept",
       "PUT",
       "/p",
       {{"Accept", "text/plain"}, {"host", "elsewhere"}},
       {},
       "{}",
       "application/json",
       "PUT /p HTTP/1.1\r\nHost: elsewhere\r\nAccept: text/plain\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}"},
      {"a body with a type of the request's own",
       "DELETE",
       "/p",
       {{"Content-Type", "text/plain"}},
       {},
       "abc",
       "application/json",
       "DELETE /p HTTP/1.1\r\nHost: {host}\r\nAccept: */*\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n\r\nabc"},
      {"a body of another content type",
       "PATCH",
       "/p",
       {},
       {},
       "x",
       "text/csv",
       "PATCH /p HTTP/1.1\r\nHost: {host}\r\nAccept: */*\r\nContent-Type: text/csv\r\nContent-Length: 1\r\n\r\nx"},
      {"HEAD", "HEAD", "/p", {}, {}, std::nullopt, "application/json", "HEAD /p HTTP/1.1\r\nHost: {host}\r\nAccept: */*\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer("HTTP/1.1 204 No Content\r\n\r\n");
    ClientOptions o;
    o.default_headers = c.defaults;
    Request request = get(peer.base_url() + c.target, c.headers);
    request.method = c.method;
    request.body = c.body;
    request.content_type = c.content_type;
    auto response = client(o)->send(request);
    ASSERT_TRUE(response.has_value()) << response.error().message;
    EXPECT_EQ((*response)->status(), 204);
    std::string expected = c.expected;
    if (auto at = expected.find("{host}"); at != std::string::npos)
      expected.replace(at, 6, "127.0.0.1:" + std::to_string(peer.port()));
    auto got = peer.requests(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], expected);
  }
}

TEST_P(HttpTransport, ReadsEveryKindOfAnswer) {
  using Fields = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    std::string method;
    std::string reply;
    bool hold;  // the connection stays open after the reply
    uint16_t status;
    Fields headers;
    std::string body;
  };
  const Case cases[] = {
      {"a length",
       "GET",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-Twice:  one \r\nX-TWICE: two\r\n\r\nhello",
       true,
       200,
       {{"content-length", "5"}, {"x-twice", "one"}, {"x-twice", "two"}},
       "hello"},
      {"chunks",
       "POST",
       "HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       true,
       201,
       {{"transfer-encoding", "chunked"}},
       "abcde"},
      {"a body that ends with the connection",
       "GET",
       "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nall of it",
       false,
       200,
       {{"connection", "close"}},
       "all of it"},
      {"HTTP/1.0", "GET", "HTTP/1.0 200 OK\r\n\r\nold", false, 200, {}, "old"},
      {"interim answers before the real one",
       "GET",
       "HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
       true,
       200,
       {{"content-length", "2"}},
       "ok"},
      {"an answer to HEAD", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", true, 200, {{"content-length", "5"}}, ""},
      {"no content", "DELETE", "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n", true, 204, {{"content-length", "5"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer(c.reply, c.hold);
    Request request = get(peer.base_url() + "/");
    request.method = c.method;
    auto response = client()->send(request);
    ASSERT_TRUE(response.has_value()) << response.error().message;
    EXPECT_EQ((*response)->status(), c.status);
    EXPECT_EQ((*response)->headers(), c.headers);
    EXPECT_EQ(read_body(**response), c.body);
    // The end stays the end.
    EXPECT_EQ((*response)->read_chunk().value_or("?"), "");
  }
}

TEST_P(HttpTransport, StreamsALargeBodyPieceByPiece) {
  std::string body(4 * kMiB, '\0');
  std::mt19937 random(7);
  for (auto& b : body) b = static_cast<char>(random());
  LoopbackServer server;
  Reply chunked = Reply::sse(body, kMiB);
  chunked.content_type = "application/octet-stream";
  server.route("GET", "/chunked", chunked);
  server.route("GET", "/length", Reply::text(200, "application/octet-stream", body));
  for (const char* path : {"/chunked", "/length"}) {
    SCOPED_TRACE(path);
    auto response = client()->send(get(server.base_url() + path));
    ASSERT_TRUE(response.has_value()) << response.error().message;
    std::string got;
    size_t pieces = 0, largest = 0;
    for (;;) {
      auto piece = (*response)->read_chunk();
      ASSERT_TRUE(piece.has_value()) << piece.error().message;
      if (piece->empty()) break;
      ++pieces;
      largest = std::max(largest, piece->size());
      got += *piece;
    }
    EXPECT_TRUE(got == body) << got.size() << " bytes";
    // Handed on as it comes: nothing waits for a whole megabyte chunk of the server's.
    EXPECT_GT(pieces, 4u);
    EXPECT_LT(largest, kMiB);
  }
}

TEST_P(HttpTransport, FailuresAreTheKindsAndTextsLibcurlGives) {
  struct Case {
    const char* name;
    std::string reply;
    bool hold;
    std::optional<std::chrono::milliseconds> limit;
    bool at_send;
    Error::Kind kind;
    const char* text;  // a regular expression
  };
  const std::string length_10 = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc";
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n";
  const Case cases[] = {
      {"closed without an answer", "", false, {}, true, Error::Kind::Transfer, "Empty reply from server"},
      {"not HTTP", "garbage\r\n\r\n", false, {}, true, Error::Kind::Transfer, "Received HTTP/0\\.9 when not allowed"},
      {"a body cut short", length_10, false, {}, false, Error::Kind::Transfer, "transfer closed with 7 bytes remaining to read"},
      {"chunks cut short", chunked, false, {}, false, Error::Kind::Transfer,
       "transfer closed with outstanding read data remaining"},
      {"a chunk without a size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n", false, {}, false,
       Error::Kind::Transfer, "Illegal or missing hexadecimal sequence in chunked-encoding"},
      {"no answer in time", "", true, 300ms, true, Error::Kind::Timeout,
       "Operation timed out after [0-9]+ milliseconds with 0 bytes received"},
      {"a body not whole in time", length_10, true, 300ms, false, Error::Kind::Timeout,
       "Operation timed out after [0-9]+ milliseconds with 3 out of 10 bytes received"},
      {"chunks not done in time", chunked, true, 300ms, false, Error::Kind::Timeout,
       "Operation timed out after [0-9]+ milliseconds with 3 bytes received"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer(c.reply, c.hold);
    ClientOptions o;
    o.overall_timeout = c.limit;
    auto failure = failure_of(*client(o), get(peer.base_url() + "/"));
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->at_send, c.at_send);
    EXPECT_EQ(failure->error.kind, c.kind) << debug_text(failure->error);
    EXPECT_THAT(failure->error.message, MatchesRegex(c.text));
  }
}

TEST_P(HttpTransport, AConnectThatHangsEndsAtTheFirstLimit) {
  FullBacklog backlog;
  struct Case {
    const char* name;
    std::chrono::milliseconds connect, overall;
    const char* text;
  };
  const Case cases[] = {
      {"the connect limit", 200ms, 60s, "Failed to connect to 127\\.0\\.0\\.1 port [0-9]+ after [0-9]+ ms: Timeout was reached"},
      {"the exchange's limit", 60s, 200ms, "Connection timed out after [0-9]+ milliseconds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientOptions o;
    o.connect_timeout = c.connect;
    o.overall_timeout = c.overall;
    auto response = client(o)->send(get(backlog.url()));
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().kind, Error::Kind::Timeout) << debug_text(response.error());
    EXPECT_THAT(response.error().message, MatchesRegex(c.text));
  }
}

TEST_P(HttpTransport, ACancelFromAnotherThreadEndsEveryWait) {
  FullBacklog backlog;
  ScriptedPeer silent("", true);
  ScriptedPeer trickle("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", true);
  struct Stage {
    const char* name;
    std::string url;
    bool in_body;
    std::function<void()> reached;  // returns once the client waits there (for the head and before)
  };
  const Stage stages[] = {
      {"connecting", backlog.url(), false,
       [&] { EXPECT_TRUE(testing::wait_until([&] { return backlog.another_waits(); }, 20s)); }},
      {"waiting for the head", silent.base_url() + "/", false, [&] { EXPECT_EQ(silent.requests(1).size(), 1u); }},
      {"reading the body", trickle.base_url() + "/", true, nullptr},
  };
  // Limits far beyond the test's: only the cancel ends these waits.
  ClientOptions patient;
  patient.connect_timeout = 120s;
  patient.overall_timeout = 120s;
  for (const auto& stage : stages) {
    SCOPED_TRACE(stage.name);
    base::CancellationToken token;
    std::promise<void> first_piece;
    auto in_body = first_piece.get_future();
    std::thread canceller([&] {
      if (stage.in_body) {
        in_body.wait();
      } else {
        stage.reached();
      }
      token.cancel();
    });
    std::optional<Failure> failure;
    auto response = client(patient)->send(get(stage.url), token);
    if (!response) {
      failure = Failure{true, response.error()};
    } else {
      EXPECT_EQ((*response)->read_chunk().value_or(""), "abc");
    }
    first_piece.set_value();
    if (response) {
      auto rest = (*response)->read_all();
      if (!rest) failure = Failure{false, rest.error()};
    }
    canceller.join();
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->at_send, !stage.in_body);
    EXPECT_EQ(failure->error.kind, Error::Kind::Cancelled) << debug_text(failure->error);
    EXPECT_EQ(failure->error.message, "request cancelled");
  }
}

TEST_P(HttpTransport, ARoutedOriginIsReachedOverItsSocketAndNotRedirected) {
  testing::TempDir dir;
  ScriptedPeer service("HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/elsewhere\r\nContent-Length: 5\r\n\r\nmoved",
                       false, dir / "service.sock");
  const std::string origin = "http://127.0.0.1:48796";
  route_origin_to_socket(origin, dir / "service.sock");
  // Its server checks who connects; redirects are never followed there.
  ClientOptions o;
  o.follow_redirects = true;
  o.check_loopback_owner = true;
  Request request = get(origin + "/v1/me");
  request.method = "POST";
  request.body = R"({"a":1})";
  auto response = client(o)->send(request);
  std::string body = response ? read_body(**response) : "";
  drop_origin_route(origin);
  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ((*response)->status(), 302);
  EXPECT_EQ(body, "moved");
  auto got = service.requests(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0],
            "POST /v1/me HTTP/1.1\r\nHost: 127.0.0.1:48796\r\nAccept: */*\r\nContent-Type: application/json\r\n"
            "Content-Length: 7\r\n\r\n{\"a\":1}");
}

TEST(HttpPlain, TakesPlainLoopbackAndRoutedRequestsOnly) {
  route_origin_to_socket("http://127.0.0.1:48797", "/nonexistent/service.sock");
  struct Case {
    const char* url;
    bool follow;
    bool plain;
  };
  const Case cases[] = {
      {"http://127.0.0.1:11434/api/tags", false, true},
      {"http://127.9.8.7/", false, true},
      {"http://[::1]:8080/", false, true},
      {"http://localhost:1234/v1", false, true},
      {"http://LOCALHOST:1234/", false, true},
      {"http://127.0.0.1:48797/v1/me", true, true},  // routed: redirects are never followed
      {"http://127.0.0.1:11434/", true, false},      // following redirects is libcurl's
      {"https://127.0.0.1/", false, false},
      {"http://10.0.0.1/", false, false},
      {"http://[::2]/", false, false},
      {"http://example.com/", false, false},
      {"http://localhost.example/", false, false},
      {"http://user:secret@127.0.0.1/", false, false},
      {"not a url", false, false},
  };
  for (const auto& c : cases) {
    ClientOptions o;
    o.follow_redirects = c.follow;
    Request request = get(c.url);
    EXPECT_EQ(detail::plain_target(o, request).has_value(), c.plain) << c.url;
    detail::CurlOnlyForTests curl_only;
    EXPECT_FALSE(detail::plain_target(o, request).has_value()) << c.url;
  }
  drop_origin_route("http://127.0.0.1:48797");
}

TEST(HttpPlain, AnAnswerHeadOverAMebibyteFails) {
  auto fields = [](size_t bytes) {
    std::string out;
    for (int i = 0; out.size() < bytes; ++i) out += "X-Pad-" + std::to_string(i) + ": " + std::string(1000, 'p') + "\r\n";
    return out;
  };
  std::string interim;
  while (interim.size() < 2 * kMiB) interim += "HTTP/1.1 100 Continue\r\n" + fields(10 * 1024) + "\r\n";
  struct Case {
    const char* name;
    std::string head;
    bool read;
  };
  const Case cases[] = {
      {"a head under the limit", "HTTP/1.1 200 OK\r\n" + fields(900 * 1024), true},
      {"a head over it", "HTTP/1.1 200 OK\r\n" + fields(2 * kMiB), false},
      {"a field over 64 KiB", "HTTP/1.1 200 OK\r\nX-Big: " + std::string(65 * 1024, 'b') + "\r\n", false},
      {"interim heads over it together", interim + "HTTP/1.1 200 OK\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer(c.head + "Content-Length: 2\r\n\r\nok");
    auto response = client()->send(get(peer.base_url() + "/"));
    if (c.read) {
      ASSERT_TRUE(response.has_value()) << response.error().message;
      EXPECT_EQ(read_body(**response), "ok");
    } else {
      ASSERT_FALSE(response.has_value());
      EXPECT_EQ(response.error().kind, Error::Kind::Transfer) << debug_text(response.error());
    }
  }
}

TEST(Http, HeaderValidation) {
  EXPECT_TRUE(is_valid_header_name("x-api-key"));
  EXPECT_TRUE(is_valid_header_name("X_Custom.1"));
  EXPECT_FALSE(is_valid_header_name(""));
  EXPECT_FALSE(is_valid_header_name("a b"));
  EXPECT_FALSE(is_valid_header_name("a:b"));
  EXPECT_TRUE(is_valid_header_value("Bearer a\tb c"));
  EXPECT_FALSE(is_valid_header_value("a\r\nX-Injected: 1"));
  EXPECT_FALSE(is_valid_header_value(std::string("a\x7f")));
}

}  // namespace
}  // namespace nelvo::net::http
