#include "net/http.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "base/log.hpp"
#include "support/http_server.hpp"

namespace nelvo::net::http {
namespace {

using testing::LoopbackServer;
using testing::Reply;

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

TEST(Http, StreamsChunkedBodyAndSendsMergedHeaders) {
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

TEST(Http, RedirectsAreNotFollowedUnlessAsked) {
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

TEST(Http, ReadIdleLimitEndsAStalledBody) {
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
}

TEST(Http, TransportFailuresAreErrors) {
  int closed_port;
  {
    LoopbackServer gone;
    closed_port = gone.port();
  }
  auto refused = client()->send(get("http://127.0.0.1:" + std::to_string(closed_port) + "/"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, Error::Kind::Connect);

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

TEST(Http, OverallTimeoutAndCancellationEndAHangingRequest) {
  LoopbackServer server;
  Reply hang;
  hang.hang = true;
  server.route("GET", "/hang", hang);

  ClientOptions limited;
  limited.overall_timeout = std::chrono::milliseconds(200);
  auto timed_out = client(limited)->send(get(server.base_url() + "/hang"));
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error().kind, Error::Kind::Timeout);

  base::CancellationToken token;
  std::thread canceller([&] {
    server.wait_requests(2, std::chrono::seconds(10));
    token.cancel();
  });
  auto cancelled = client()->send(get(server.base_url() + "/hang"), token);
  canceller.join();
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().kind, Error::Kind::Cancelled);
}

TEST(Http, RequestTimeLimitCoversTheBodyAndReplacesTheClientLimit) {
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

TEST(Http, InvalidHeadersAreRefusedBeforeSendingAndValuesNeverLogged) {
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
