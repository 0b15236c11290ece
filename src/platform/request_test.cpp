#include "platform/request.hpp"

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "net/local_route.hpp"
#include "platform/account.hpp"
#include "support/account_fixture.hpp"
#include "support/child.hpp"
#include "support/hosted_service.hpp"
#include "sys/fake/fake_data_protection.hpp"
#include "sys/fake/fake_folders.hpp"

namespace nelvo::platform {
namespace {
using testing::HostedService;
using testing::ServiceReply;
constexpr const char* kHttps = "服务器地址需为 HTTPS，本机开发可用 HTTP";

TEST(PlatformRequest, NormalizeBaseUrl) {
  struct Case {
    const char* in;
    const char* out;  // or the error text
    bool ok;
  };
  const Case cases[] = {
      {"   ", kPersonalOrigin, true},
      {"", kPersonalOrigin, true},
      {"\u3000HTTPS://API.Example.COM:443/\t", "https://api.example.com", true},
      {"http://localhost:8080/api//", "http://localhost:8080/api", true},
      {"http://127.1", "http://127.0.0.1", true},
      {"http://[::1]:9000", "http://[::1]:9000", true},
      {"https://a.example/x/../y/", "https://a.example/y", true},
      {"http://192.168.1.2", kHttps, false},
      {"http://example.com", kHttps, false},
      {"ftp://a.example", "服务器地址无效", false},
      {"api.example.com", "服务器地址无效", false},
      {"https://a.example/?", kHttps, false},
      {"https://a.example/?a=1", kHttps, false},
      {"https://a.example#", kHttps, false},
      {"https://a.example#top", kHttps, false},
      {"https://user@a.example", kHttps, false},
      {"https://:pw@a.example", kHttps, false},
  };
  for (const auto& c : cases) {
    auto r = normalize_base_url(c.in);
    ASSERT_EQ(r.has_value(), c.ok) << c.in;
    EXPECT_EQ(c.ok ? *r : r.error(), c.out) << c.in;
  }
}

class PlatformRequestReplies : public ::testing::Test {
 protected:
  void SetUp() override { replace_session({}); }
  RequestSpec spec(std::string method, std::string path, std::string token = "") {
    Session s;
    s.base_url = service.base();
    s.token = std::move(token);
    return {std::move(method), std::move(path), s, std::nullopt, std::nullopt, Limits{}};
  }
  testing::TempDir dir;
  testing::ScopedEnv env{"ORLENDO_DATA_DIR", dir.path()};
  sys::fake::FakeFolders folders;
  sys::fake::FakeDataProtection protection;
  HostedService service;
};

TEST_F(PlatformRequestReplies, StatusAndBodyMapping) {
  struct Case {
    ServiceReply reply;
    bool ok;
    std::string result;  // dumped value or error text
  };
  const Case cases[] = {
      {{204, "{\"ignored\":1}"}, true, "null"},
      {{200, ""}, false, "服务器返回格式错误"},
      {{200, "<html>"}, false, "服务器返回格式错误"},
      {{500, "<html>"}, false, "服务器返回格式错误"},
      {{200, "{\"a\":[1]}"}, true, "{\"a\":[1]}"},
      {{201, "\"x\""}, true, "\"x\""},
      {{401, "{\"message\":\"密码错误\"}"}, false, "密码错误"},
      {{401, "{\"message\":\"\"}"}, false, ""},
      {{401, "{\"message\":3}"}, false, "服务请求失败"},
      {{400, "{\"error\":\"x\"}"}, false, "服务请求失败"},
      {{400, "[\"message\"]"}, false, "服务请求失败"},
      {{302, "{\"message\":\"moved\"}", "application/json", {{"Location", "/v1/me"}}}, false, "moved"},
  };
  for (const auto& c : cases) {
    service.set("GET", "/v1/probe", c.reply);
    auto r = request_json(spec("GET", "/probe"));
    ASSERT_EQ(r.has_value(), c.ok) << c.reply.body;
    EXPECT_EQ(c.ok ? r->dump() : r.error(), c.result) << c.reply.body;
  }
  // The redirect was not followed.
  EXPECT_TRUE(service.requests_to("GET", "/v1/me").empty());
}

TEST_F(PlatformRequestReplies, HeadersAndBody) {
  auto plain = spec("GET", "/me");
  ASSERT_TRUE(request_json(plain));
  auto seen = service.requests().back();
  EXPECT_EQ(seen.target, "/v1/me");
  EXPECT_FALSE(seen.has_header("authorization"));
  EXPECT_FALSE(seen.has_header("content-type"));
  EXPECT_FALSE(seen.has_header("idempotency-key"));

  auto full = spec("POST", "/wallet/redemptions", "tok");
  full.body = Json{{"code", "ABC"}};
  full.idempotency_key = "";
  ASSERT_TRUE(request_json(full));
  seen = service.requests().back();
  EXPECT_EQ(seen.header("authorization"), "Bearer tok");
  EXPECT_EQ(seen.header("content-type"), "application/json");
  // An empty key goes out as an empty header, which the fixture's parser drops.
  EXPECT_EQ(seen.header("idempotency-key"), "");
  EXPECT_EQ(seen.body, R"({"code":"ABC"})");

  auto no_body = spec("POST", "/wallet/redemptions", "tok");
  no_body.idempotency_key = "k-1";
  ASSERT_TRUE(request_json(no_body));
  seen = service.requests().back();
  EXPECT_EQ(seen.body, "");
  // No JSON content type without a body (libcurl itself still labels an empty POST as a form).
  EXPECT_FALSE(seen.has_header("content-type"));
  EXPECT_EQ(seen.header("idempotency-key"), "k-1");
}

TEST_F(PlatformRequestReplies, TransportFailures) {
  EXPECT_EQ(request_json(spec("GET /x", "/me")).error(), "请求类型无效");
  EXPECT_EQ(request_json(spec("", "/me")).error(), "请求类型无效");
  EXPECT_EQ(request_json(spec("GET", "/me", "bad\ntoken")).error(), "服务器连接失败，请检查网络");

  auto hang = spec("GET", "/fail/hang");
  hang.limits.total = std::chrono::milliseconds(300);
  EXPECT_EQ(request_json(hang).error(), "服务器连接失败，请检查网络");

  auto closed = spec("GET", "/me");
  closed.session.base_url = "http://127.0.0.1:1";
  EXPECT_EQ(request_json(closed).error(), "服务器连接失败，请检查网络");
}

TEST_F(PlatformRequestReplies, CancelAbandonsAWaitingRequest) {
  base::CancellationToken token;
  // Within the 20-second limit the service never answers this route.
  auto task = base::spawn([this, token] { return request_json(spec("GET", "/fail/hang"), token); });
  ASSERT_TRUE(service.wait_requests(1, std::chrono::seconds(10)));
  const auto cancelled_at = std::chrono::steady_clock::now();
  token.cancel();
  auto done = task.join_for(std::chrono::seconds(10));
  const auto took = std::chrono::steady_clock::now() - cancelled_at;
  service.release_hangs();
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->error(), "服务器连接失败，请检查网络");
  EXPECT_LT(took, std::chrono::milliseconds(900));
}

TEST_F(PlatformRequestReplies, SessionRequestUsesTheCurrentSession) {
  EXPECT_EQ(session_request("GET", "/me").error(), "请先设置服务器地址");
  EXPECT_TRUE(service.requests().empty());
  Session s;
  s.base_url = service.base();
  ASSERT_TRUE(store_session({folders, protection}, s));
  ASSERT_TRUE(session_request("GET", "/me"));
  EXPECT_FALSE(service.requests().back().has_header("authorization"));
  s.token = "tok";
  ASSERT_TRUE(store_session({folders, protection}, s));
  ASSERT_TRUE(session_request("GET", "/me", std::nullopt, "idem"));
  EXPECT_EQ(service.requests().back().header("authorization"), "Bearer tok");
  EXPECT_EQ(service.requests().back().header("idempotency-key"), "idem");
}

}  // namespace
}  // namespace nelvo::platform

namespace nelvo::platform {
namespace {

// Every plain http address of a local host is the program's own service.
TEST(PlatformRequest, LocalServiceOriginsHoldEveryLocalHttpAddress) {
  struct Case {
    const char* server_url;  // ORLENDO_SERVER_URL, "" for none
    const char* stored;      // the stored session's base_url
    std::vector<std::string> origins;
  };
  const Case cases[] = {
      {"", "", {kPersonalOrigin}},
      {"", kPersonalOrigin, {kPersonalOrigin}},
      {"", "http://127.0.0.1:9000", {kPersonalOrigin, "http://127.0.0.1:9000"}},
      {"http://localhost:8080", "http://[::1]:9000/team", {"http://localhost:8080", "http://[::1]:9000"}},
      {"http://localhost:8080", "http://localhost:8080", {"http://localhost:8080"}},
      // Below a path the own service would answer nothing: the built-in address instead.
      {"http://localhost:8081/api", "", {kPersonalOrigin}},
      {"https://team.example", "https://team.example", {}},
      {"https://team.example", "http://localhost:7000", {"http://localhost:7000"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.server_url) + " / " + c.stored);
    std::optional<std::string> env;
    if (*c.server_url) env = c.server_url;
    testing::ScopedEnv server("ORLENDO_SERVER_URL", env);
    Session stored;
    stored.base_url = c.stored;
    EXPECT_EQ(local_service_origins(stored), c.origins);
  }
}

TEST(PlatformRequest, AServerUrlWithAPathOnALocalHostIsRefused) {
  base::log::Capture logs;
  testing::ScopedEnv server("ORLENDO_SERVER_URL", "http://localhost:8082/api");
  EXPECT_EQ(default_base_url(), kPersonalOrigin);
  EXPECT_EQ(*normalize_base_url(""), kPersonalOrigin);
  EXPECT_TRUE(logs.contains("ORLENDO_SERVER_URL http://localhost:8082/api is refused")) << "says why";
  // A team service may well sit below a path.
  testing::ScopedEnv team("ORLENDO_SERVER_URL", "https://team.example/accounts");
  EXPECT_EQ(default_base_url(), "https://team.example/accounts");
}

// A session stored against a local address that this start does not serve
// itself (an earlier ORLENDO_SERVER_URL) reaches the program's own service,
// never the TCP port: there its token is refused and cleared.
class PlatformStoredLocalSession : public testing::AccountClient {};

TEST_F(PlatformStoredLocalSession, ReachesTheOwnServiceAndLosesItsToken) {
  HostedService port_holder;  // whoever holds that port: it would accept the token
  // Below a path too: the own service answers at its origin, so the token is
  // judged (and refused) there rather than lost in a 404.
  for (std::string below : {"", "/team"}) {
    SCOPED_TRACE(below);
    Session stored;
    stored.base_url = port_holder.base() + below;
    stored.token = HostedService::kToken;
    stored.account_key = *derive_account_key(stored.base_url, HostedService::kAccountId);
    ASSERT_TRUE(store_session(host.session_backend(), stored));
    // As the program's start routes them to its own service's socket.
    auto origins = local_service_origins(current_session());
    ASSERT_EQ(origins, (std::vector<std::string>{service.origin(), port_holder.base()}));
    for (const auto& origin : origins) net::route_origin_to_socket(origin, service.socket());
    auto answer = platform_resume(host);
    net::drop_origin_route(port_holder.base());
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["logged_in"], false);
    EXPECT_TRUE(current_session().token.empty());
    EXPECT_EQ(current_session().account_key, stored.account_key);
  }
  EXPECT_TRUE(port_holder.requests().empty()) << "nothing went over TCP";
}

}  // namespace
}  // namespace nelvo::platform
