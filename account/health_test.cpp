// GET /healthz answers 200 only while the service can do its work: a write
// that commits, room on the data folder's disk, and upstreams it has listed.
#include <gtest/gtest.h>

#include <atomic>

#include "account/service.hpp"
#include "base/fs.hpp"
#include "net/http.hpp"
#include "net/local_route.hpp"
#include "support/account_service.hpp"
#include "support/child.hpp"
#include "support/wait.hpp"

namespace nelvo::account {
namespace {
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Answer {
  int status = 0;
  std::string body;
};

Answer get(const std::string& origin, const std::string& path) {
  auto client = net::http::Client::create({.connect_timeout = 5s,
                                           .overall_timeout = 20s,
                                           .default_headers = {},
                                           .follow_redirects = false,
                                           .read_idle_timeout = std::nullopt});
  net::http::Request req;
  req.method = "GET";
  req.url = origin + path;
  auto r = (*client)->send(req);
  if (!r) return {};
  auto body = (*r)->read_all();
  return {(*r)->status(), body.value_or("")};
}

// The health module alone on a socket, over a real database, with the
// upstreams' listing time in the test's hands.
struct HealthRoute {
  explicit HealthRoute(HealthOptions options) {
    context.data_dir = dir / "service";
    EXPECT_TRUE(base::create_private_dir(context.data_dir));
    auto store = Store::open(context.data_dir / kDatabaseFile);
    EXPECT_TRUE(store) << store.error();
    context.store = *store;
    context.health = options;
    context.upstreams_listed = [this]() -> std::optional<Clock::time_point> {
      std::lock_guard lock(m);
      return listed;
    };
    module = make_health_module(context);
    module->add_routes(*router);
    auto s = HttpServer::listen_unix(dir / "s.sock", {}, router);
    EXPECT_TRUE(s) << s.error();
    server = std::move(*s);
    net::route_origin_to_socket(origin, dir / "s.sock");
  }
  ~HealthRoute() {
    server->stop();
    net::drop_origin_route(origin);
  }
  void set_listed(std::optional<Clock::time_point> at) {
    std::lock_guard lock(m);
    listed = at;
  }
  template <class T>
  T one(const std::string& sql) {
    return context.store->with([&](base::sqlite::Database& db) {
      auto stmt = db.prepare(sql);
      EXPECT_TRUE(stmt) << sql;
      EXPECT_TRUE(stmt->step().value_or(false)) << sql;
      return stmt->get<T>(0).value_or(T{});
    });
  }
  base::Result<void> exec(const std::string& sql) {
    return context.store->with([&](base::sqlite::Database& db) { return db.exec(sql); });
  }

  testing::TempDir dir;
  std::string origin = "http://127.0.0.1:41998";
  ServiceContext context;
  std::mutex m;
  std::optional<Clock::time_point> listed = Clock::now();
  std::unique_ptr<Module> module;
  std::shared_ptr<Router> router = std::make_shared<Router>();
  std::unique_ptr<HttpServer> server;
};

// Fills the database up to a page count just above its size, as a full disk
// would stop it; new rows fail from then on.
void fill_to_the_limit(HealthRoute& h) {
  ASSERT_TRUE(h.exec("CREATE TABLE filler (b BLOB)"));
  const auto pages = h.one<int64_t>("PRAGMA page_count");
  ASSERT_TRUE(h.exec("PRAGMA max_page_count = " + std::to_string(pages + 4)));
  for (int i = 0; i < 100; ++i) {
    if (!h.exec("INSERT INTO filler VALUES (zeroblob(1000))")) return;
  }
  FAIL() << "the database never filled";
}

TEST(AccountHealth, AnswersOkOnlyWhileTheServiceCanWork) {
  const uint64_t huge = uint64_t{1} << 62;
  struct Case {
    const char* name;
    uint64_t min_free;
    std::function<void(HealthRoute&)> arrange;
    int status;
    const char* reason;
  } cases[] = {
      {"all well", 1, [](HealthRoute&) {}, 200, ""},
      {"a full database", 1, fill_to_the_limit, 503, "the database takes no writes"},
      {"little room on the disk", huge, [](HealthRoute&) {}, 503, "bytes free, less than"},
      {"upstreams never listed", 1, [](HealthRoute& h) { h.set_listed(std::nullopt); }, 503,
       "the upstreams have not been listed yet"},
      {"a listing that stopped", 1, [](HealthRoute& h) { h.set_listed(Clock::now() - 10min); }, 503,
       "the upstreams were last listed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HealthRoute h({.min_free_bytes = c.min_free, .kept = 0ms});
    c.arrange(h);
    auto answer = get(h.origin, "/healthz");
    EXPECT_EQ(answer.status, c.status) << answer.body;
    auto body = nlohmann::json::parse(answer.body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << answer.body;
    EXPECT_EQ(body.value("status", ""), c.status == 200 ? "ok" : "failing");
    EXPECT_NE(body.value("reason", "").find(c.reason), std::string::npos) << answer.body;
    // Nothing but the state: no account data.
    EXPECT_EQ(body.size(), c.status == 200 ? 1u : 2u) << answer.body;
  }
}

// The check's write is committed: after a pass the row carries its time, and
// a full database recovers without a restart once it has room again.
TEST(AccountHealth, TheWriteCommitsAndAFullDatabaseRecovers) {
  HealthRoute h({.min_free_bytes = 1, .kept = 0ms});
  ASSERT_EQ(get(h.origin, "/healthz").status, 200);
  EXPECT_GE(h.one<int64_t>("SELECT at FROM health"), now_seconds() - 60);
  fill_to_the_limit(h);
  ASSERT_EQ(get(h.origin, "/healthz").status, 503);
  ASSERT_TRUE(h.exec("PRAGMA max_page_count = 1000000"));
  EXPECT_EQ(get(h.origin, "/healthz").status, 200);
}

// One check answers for its time: the route costs at most one write then.
TEST(AccountHealth, AResultIsKeptForItsTime) {
  HealthRoute h({.min_free_bytes = 1, .kept = 1h});
  ASSERT_EQ(get(h.origin, "/healthz").status, 200);
  ASSERT_TRUE(h.exec("UPDATE health SET at = 0"));
  EXPECT_EQ(get(h.origin, "/healthz").status, 200);
  EXPECT_EQ(h.one<int64_t>("SELECT at FROM health"), 0);
}

// The whole service: its route needs no token and turns ok once the
// upstreams are listed.
TEST(AccountHealth, TheServiceAnswersItOnceItsUpstreamsAreListed) {
  testing::AccountService service({.service_toml = "[[upstream]]\nkind = \"compatible\"\nbase_url = "
                                                   "\"http://127.0.0.1:9/v1\"\nmodels = [\"m\"]\n"
                                                   "[speech]\nrecognizer = \"none\"\n",
                                   .personal = false,
                                   .health = {.min_free_bytes = 1, .kept = 0ms}});
  Answer last;
  EXPECT_TRUE(testing::wait_until([&] {
    last = get(service.origin(), "/healthz");
    return last.status == 200;
  }, 30s)) << last.status << " " << last.body;
}

}  // namespace
}  // namespace nelvo::account
