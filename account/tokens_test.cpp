// Tokens end: idle too long, too old, of an account that may not sign in;
// the day of last use is written once a day and never on the request's
// road; what can no longer be used is pruned.
#include <gtest/gtest.h>

#include <future>

#include "account/limits.hpp"
#include "account/users.hpp"
#include "platform/request.hpp"
#include "support/account_seed.hpp"
#include "support/account_service.hpp"

namespace nelvo::account {
namespace {
using platform::Session;

constexpr int64_t kDay = 86400;

int64_t count(Store& store, const std::string& sql) {
  return store.with([&](base::sqlite::Database& db) {
    auto stmt = db.prepare(sql);
    EXPECT_TRUE(stmt && stmt->step().value_or(false)) << sql;
    return stmt->get<int64_t>(0).value_or(-1);
  });
}

int status_of(const testing::AccountService& service, const std::string& token) {
  auto r = platform::send_request({"GET", "/me", Session{service.origin(), token}, std::nullopt, std::nullopt, {}});
  return r ? (*r)->status() : -1;
}

TEST(AccountTokens, IdleOldAndBarredTokensAreRefused) {
  const struct {
    const char* name;
    const char* toml;
    int64_t issued_days_ago;
    int64_t used_days_ago;
    const char* account_change;  // SQL on the account, or nothing
    int status;
  } cases[] = {
      {"fresh", "", 0, 0, nullptr, 200},
      {"used 90 days ago", "", 200, 90, nullptr, 200},
      {"used 91 days ago", "", 200, 91, nullptr, 401},
      {"issued 364 days ago", "", 364, 0, nullptr, 200},
      {"issued 365 days ago", "", 365, 0, nullptr, 401},
      {"idle limit of 5, used 5 days ago", "[server]\ntoken_idle_days = 5\n", 10, 5, nullptr, 200},
      {"idle limit of 5, used 6 days ago", "[server]\ntoken_idle_days = 5\n", 10, 6, nullptr, 401},
      {"account disabled", "", 0, 0, "UPDATE accounts SET disabled_at = 1 WHERE id = ?1", 401},
      {"account waiting for its code", "", 0, 0, "UPDATE accounts SET pending = 1 WHERE id = ?1", 401},
      {"account deleted", "", 0, 0, "UPDATE accounts SET deleted_at = 1 WHERE id = ?1", 401},
  };
  for (const auto& c : cases) {
    testing::AccountService service({.service_toml = c.toml});
    const auto user = testing::seed_account(service.service());
    const int64_t now = now_seconds();
    ASSERT_TRUE(service.service().context().store->with([&](base::sqlite::Database& db) -> base::Result<void> {
      if (auto r = db.run("UPDATE tokens SET created_at = ?1, last_used_day = ?2", now - c.issued_days_ago * kDay,
                          utc_day(now) - c.used_days_ago);
          !r) {
        return r;
      }
      if (c.account_change) return db.run(c.account_change, user.id);
      return {};
    })) << c.name;
    EXPECT_EQ(status_of(service, user.token), c.status) << c.name;
  }
}

// A trigger counts the writes of the day of use.
void count_day_writes(Store& store) {
  ASSERT_TRUE(store.with([](base::sqlite::Database& db) {
    return db.exec(
        "CREATE TABLE day_writes (n INTEGER); INSERT INTO day_writes VALUES (0);"
        "CREATE TRIGGER day_written AFTER UPDATE OF last_used_day ON tokens BEGIN "
        "UPDATE day_writes SET n = n + 1; END;");
  }));
}

TEST(AccountTokens, TheDayOfUseIsWrittenOnceADayOffTheRequestsRoad) {
  testing::AccountService service;
  const auto& c = service.service().context();
  const auto user = testing::seed_account(service.service());
  count_day_writes(*c.store);
  const int64_t today = utc_day(now_seconds());
  ASSERT_TRUE(c.store->with([&](base::sqlite::Database& db) { return db.run("UPDATE tokens SET last_used_day = ?1", today - 3); }));
  ASSERT_TRUE(c.store->with([](base::sqlite::Database& db) { return db.exec("UPDATE day_writes SET n = 0"); }));

  // The background work is held: the requests are answered all the same.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ASSERT_TRUE(c.chores->post([released] { released.wait(); }));
  for (int i = 0; i < 20; ++i) EXPECT_EQ(status_of(service, user.token), 200) << i;
  EXPECT_EQ(count(*c.store, "SELECT n FROM day_writes"), 0);
  release.set_value();
  c.chores->wait_idle();
  EXPECT_EQ(count(*c.store, "SELECT n FROM day_writes"), 1);
  EXPECT_EQ(count(*c.store, "SELECT last_used_day FROM tokens"), today);
  EXPECT_EQ(count(*c.store, "SELECT last_seen_day FROM accounts"), today);

  // Used again the same day: nothing more is written.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(status_of(service, user.token), 200) << i;
  c.chores->wait_idle();
  EXPECT_EQ(count(*c.store, "SELECT n FROM day_writes"), 1);
}

TEST(AccountTokens, WhatCanNoLongerBeUsedIsPrunedAtStart) {
  testing::AccountService service;
  const auto& c = service.service().context();
  const auto live = testing::seed_account(service.service());
  std::vector<std::string> dead;
  for (int i = 0; i < 3; ++i) dead.push_back(*c.tokens->issue(live.id));
  const int64_t now = now_seconds();
  ASSERT_TRUE(c.tokens->revoke(dead[0]));
  ASSERT_TRUE(c.store->with([&](base::sqlite::Database& db) -> base::Result<void> {
    const std::string old = c.secrets->keyed_hash(dead[1]);
    const std::string idle = c.secrets->keyed_hash(dead[2]);
    if (auto r = db.run("UPDATE tokens SET created_at = ?2 WHERE hash = ?1", old, now - 366 * kDay); !r) return r;
    if (auto r = db.run("UPDATE tokens SET last_used_day = ?2 WHERE hash = ?1", idle, utc_day(now) - 100); !r) return r;
    for (const auto& [code, expires, used] : {std::tuple{"used", now + 600, std::optional<int64_t>(now)},
                                              std::tuple{"expired", now - 1, std::optional<int64_t>()},
                                              std::tuple{"live", now + 600, std::optional<int64_t>()}}) {
      if (auto r = db.run("INSERT INTO reset_codes (hash, account_id, expires_at, used_at) VALUES (?1, ?2, ?3, ?4)", code,
                          live.id, expires, used);
          !r) {
        return r;
      }
    }
    return {};
  }));
  service.restart();
  const auto& after = service.service().context();
  EXPECT_EQ(count(*after.store, "SELECT COUNT(*) FROM tokens"), 1);
  EXPECT_EQ(status_of(service, live.token), 200);
  EXPECT_EQ(count(*after.store, "SELECT COUNT(*) FROM reset_codes"), 1);
  EXPECT_EQ(count(*after.store, "SELECT COUNT(*) FROM reset_codes WHERE hash = 'live'"), 1);
}

}  // namespace
}  // namespace nelvo::account
