// Idempotency keys through the program's own wallet requests.
#include "account/idempotency.hpp"

#include <gtest/gtest.h>

#include "account/codes.hpp"
#include "platform/request.hpp"
#include "support/account_seed.hpp"
#include "support/account_service.hpp"

namespace nelvo::account {
namespace {
using Json = nlohmann::json;

constexpr const char* kRedeem = "POST /v1/wallet/redemptions";

class AccountIdempotency : public ::testing::Test {
 protected:
  void code(const std::string& text, int64_t credits) {
    ASSERT_TRUE(add_code(*context().store, *context().secrets, text, credits));
  }
  base::Result<Json> request(const std::string& method, const std::string& path, std::optional<Json> body,
                             std::optional<std::string> key) {
    return platform::request_json({method, path, {service.origin(), user.token, "", {}, ""}, std::move(body),
                                   std::move(key), {}});
  }
  base::Result<Json> wallet(std::optional<std::string> key) { return request("GET", "/wallet", std::nullopt, key); }
  base::Result<Json> redeem(const std::string& text, std::optional<std::string> key = std::nullopt) {
    return request("POST", "/wallet/redemptions", Json{{"code", text}}, key);
  }
  // A kept outcome written `age` seconds ago.
  void kept(const std::string& key, int64_t age) {
    ASSERT_TRUE(context().store->with([&](base::sqlite::Database& db) {
      return db.run(
          "INSERT INTO idempotency (account_id, route, key, body_hash, status, content_type, headers, body, created_at) "
          "VALUES (?1, ?2, ?3, 'another body', 200, 'application/json', '[]', '{\"stale\":true}', ?4)",
          user.id, kRedeem, key, now_seconds() - age);
    }));
  }
  std::vector<std::string> keys() {
    std::vector<std::string> out;
    EXPECT_TRUE(context().store->with([&](base::sqlite::Database& db) -> base::Result<void> {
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
  const ServiceContext& context() { return service.service().context(); }

  testing::AccountService service;
  testing::SeededAccount user = testing::seed_account(service.service());
};

// A read with a key answers what is true now, and keeps nothing.
TEST_F(AccountIdempotency, AKeyOnAReadIsIgnored) {
  code("READ-AFTER-GIFT", 25);
  EXPECT_EQ(*wallet("read-1"), (Json{{"available", 0}, {"held", 0}}));
  ASSERT_TRUE(redeem("READ-AFTER-GIFT"));
  EXPECT_EQ(*wallet("read-1"), (Json{{"available", 25}, {"held", 0}}));
  EXPECT_EQ((*request("GET", "/wallet/ledger", std::nullopt, "read-2"))["items"].size(), 1u);
  EXPECT_EQ(keys(), std::vector<std::string>{});
}

// Outcomes are given again for a day: an older one is neither replayed nor
// kept, and the next outcome kept clears them away.
TEST_F(AccountIdempotency, OutcomesOlderThanADayGo) {
  const int64_t day = Idempotency::kKeepSeconds;
  kept("from-yesterday", day + 60);
  kept("last-week", 7 * day);
  kept("from-this-morning", day - 3600);
  code("FRESH-CODE-0001", 10);
  auto redeemed = redeem("FRESH-CODE-0001", "from-yesterday");
  ASSERT_TRUE(redeemed) << redeemed.error();
  EXPECT_EQ(*redeemed, (Json{{"already_redeemed", false}, {"credits", 10}}));
  code("FRESH-CODE-0002", 5);
  ASSERT_TRUE(redeem("FRESH-CODE-0002", "today"));
  EXPECT_EQ(keys(), (std::vector<std::string>{std::string(kRedeem) + " from-this-morning",
                                              std::string(kRedeem) + " from-yesterday", std::string(kRedeem) + " today"}));
  EXPECT_EQ(*wallet(std::nullopt), (Json{{"available", 15}, {"held", 0}}));
}

}  // namespace
}  // namespace nelvo::account
