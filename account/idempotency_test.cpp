// Idempotency keys through the program's own wallet requests.
#include "account/idempotency.hpp"

#include <gtest/gtest.h>

#include "account/codes.hpp"
#include "support/account_fixture.hpp"

namespace nelvo::account {
namespace {
using Json = nlohmann::json;

constexpr const char* kPassword = "keyed password 1";
constexpr const char* kRedeem = "POST /v1/wallet/redemptions";

class AccountIdempotency : public testing::AccountClient {
 protected:
  void code(const std::string& text, int64_t credits) {
    ASSERT_TRUE(add_code(*svc().context().store, *svc().context().secrets, text, credits));
  }
  std::string id() { return act("me").value()["id"]; }
  // A kept outcome written `age` seconds ago.
  void kept(const std::string& account, const std::string& key, int64_t age) {
    ASSERT_TRUE(svc().context().store->with([&](base::sqlite::Database& db) {
      return db.run(
          "INSERT INTO idempotency (account_id, route, key, body_hash, status, content_type, headers, body, created_at) "
          "VALUES (?1, ?2, ?3, 'another body', 200, 'application/json', '[]', '{\"stale\":true}', ?4)",
          account, kRedeem, key, now_seconds() - age);
    }));
  }
  std::vector<std::string> keys() {
    std::vector<std::string> out;
    EXPECT_TRUE(svc().context().store->with([&](base::sqlite::Database& db) -> base::Result<void> {
      auto stmt = db.prepare("SELECT route || ' ' || key FROM idempotency ORDER BY created_at, key");
      if (!stmt) return std::unexpected(stmt.error());
      for (;;) {
        auto row = stmt->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return {};
        std::string k;
        if (auto r = base::sqlite::ColumnReader(*stmt)(k).finish(0); !r) return std::unexpected(r.error());
        out.push_back(k);
      }
    }));
    return out;
  }
};

// A read with a key answers what is true now, and keeps nothing.
TEST_F(AccountIdempotency, AKeyOnAReadIsIgnored) {
  sign_up("reader@example.com", kPassword);
  code("READ-AFTER-GIFT", 25);
  EXPECT_EQ(*act("wallet", std::nullopt, "read-1"), (Json{{"available", 0}, {"held", 0}}));
  ASSERT_TRUE(act("redeem", Json{{"code", "READ-AFTER-GIFT"}}));
  EXPECT_EQ(*act("wallet", std::nullopt, "read-1"), (Json{{"available", 25}, {"held", 0}}));
  EXPECT_EQ((*act("ledger", std::nullopt, "read-2"))["items"].size(), 1u);
  EXPECT_EQ(keys(), std::vector<std::string>{});
}

// Outcomes are given again for a day: an older one is neither replayed nor
// kept, and the next outcome kept clears them away.
TEST_F(AccountIdempotency, OutcomesOlderThanADayGo) {
  sign_up("keeper@example.com", kPassword);
  const std::string me = id();
  const int64_t day = Idempotency::kKeepSeconds;
  kept(me, "from-yesterday", day + 60);
  kept(me, "last-week", 7 * day);
  kept(me, "from-this-morning", day - 3600);
  code("FRESH-CODE-0001", 10);
  auto redeemed = act("redeem", Json{{"code", "FRESH-CODE-0001"}}, "from-yesterday");
  ASSERT_TRUE(redeemed) << redeemed.error();
  EXPECT_EQ(*redeemed, (Json{{"already_redeemed", false}, {"credits", 10}}));
  code("FRESH-CODE-0002", 5);
  ASSERT_TRUE(act("redeem", Json{{"code", "FRESH-CODE-0002"}}, "today"));
  EXPECT_EQ(keys(), (std::vector<std::string>{std::string(kRedeem) + " from-this-morning",
                                              std::string(kRedeem) + " from-yesterday", std::string(kRedeem) + " today"}));
  EXPECT_EQ(*act("wallet"), (Json{{"available", 15}, {"held", 0}}));
}

}  // namespace
}  // namespace nelvo::account
