#include <gtest/gtest.h>

#include <future>
#include <latch>

#include "account/codes.hpp"
#include "account/idempotency.hpp"
#include "support/account_fixture.hpp"

namespace nelvo::account {
namespace {
using Json = nlohmann::json;
using platform::Session;

constexpr const char* kPassword = "wallet password 1";
constexpr const char* kUnknown = "兑换码无效，请检查后重试";

class AccountWallet : public testing::AccountClient {
 protected:
  void code(const std::string& text, int64_t credits) {
    ASSERT_TRUE(add_code(*svc().context().store, *svc().context().secrets, text, credits));
  }
  // Both sessions redeem `text` at the same moment.
  std::pair<base::Result<Json>, base::Result<Json>> at_once(const Session& a, const Session& b, const std::string& text,
                                                            std::optional<std::string> key = std::nullopt) {
    std::latch go(2);
    auto redeem = [&](const Session& s) {
      return std::async(std::launch::async, [&, s] {
        go.arrive_and_wait();
        return request("POST", "/wallet/redemptions", s, Json{{"code", text}}, key);
      });
    };
    auto first = redeem(a);
    auto second = redeem(b);
    return {first.get(), second.get()};
  }
  int64_t available(const std::string& id) { return svc().context().credits->balance(id).value().available; }
  size_t entries(const std::string& id) { return svc().context().credits->ledger(id).value().size(); }
  std::string id_of(const Session& s) { return request("GET", "/me", s).value()["id"]; }
};

TEST_F(AccountWallet, OneCodeRedeemedTwiceAtOnceIsGrantedOnce) {
  const Session alice = sign_up("alice@example.com", kPassword);
  const Session bob = sign_up("bob@example.com", kPassword);
  code("TWICE-AT-ONCE", 40);
  code("ONE-OF-TWO", 70);

  auto [one, two] = at_once(alice, alice, "TWICE-AT-ONCE");
  ASSERT_TRUE(one && two) << (one ? two.error() : one.error());
  EXPECT_EQ((*one)["credits"], 40);
  EXPECT_EQ((*two)["credits"], 40);
  EXPECT_NE((*one)["already_redeemed"], (*two)["already_redeemed"]);

  auto [mine, theirs] = at_once(alice, bob, "ONE-OF-TWO");
  ASSERT_NE(mine.has_value(), theirs.has_value());
  EXPECT_EQ((mine ? theirs : mine).error(), "此兑换码已被其他账号使用");

  const std::string a = id_of(alice), b = id_of(bob);
  EXPECT_EQ(available(a) + available(b), 110);
  EXPECT_EQ(entries(a) + entries(b), 2u);
  EXPECT_EQ(available(a), mine ? 110 : 40);
}

TEST_F(AccountWallet, AKeyedRetryAfterAFailureRunsAgainThenReplays) {
  sign_up("alice@example.com", kPassword);
  const Json body{{"code", "LATE-CODE-0001"}};
  EXPECT_EQ(act("redeem", body, "key-1").error(), kUnknown);
  code("LATE-CODE-0001", 25);
  const Json granted{{"already_redeemed", false}, {"credits", 25}};
  auto retry = act("redeem", body, "key-1");
  ASSERT_TRUE(retry) << retry.error();
  EXPECT_EQ(*retry, granted);
  // Once it succeeded, the key gives that answer again, and nothing more happens.
  EXPECT_EQ(*act("redeem", body, "key-1"), granted);
  EXPECT_EQ(act("redeem", Json{{"code", "OTHER"}}, "key-1").error(), kKeyReused);
  EXPECT_EQ(*act("wallet"), (Json{{"available", 25}, {"held", 0}}));
  EXPECT_EQ((*act("ledger"))["items"].size(), 1u);
  // Without the key the same code is the account's own again.
  EXPECT_EQ((*act("redeem", body))["already_redeemed"], true);
}

// Whether the repeat comes while the first attempt runs or after it, it gets
// the first attempt's answer, and the code is redeemed once.
TEST_F(AccountWallet, AKeyedRepeatAtOnceGetsTheFirstAnswer) {
  const Session alice = sign_up("alice@example.com", kPassword);
  code("KEYED-AT-ONCE", 30);
  auto [one, two] = at_once(alice, alice, "KEYED-AT-ONCE", "key-at-once");
  ASSERT_TRUE(one && two) << (one ? two.error() : one.error());
  const Json granted{{"already_redeemed", false}, {"credits", 30}};
  EXPECT_EQ(*one, granted);
  EXPECT_EQ(*two, granted);
  EXPECT_EQ(available(id_of(alice)), 30);
  EXPECT_EQ(entries(id_of(alice)), 1u);
}

TEST_F(AccountWallet, FailedCodesAreLimitedPerAccount) {
  sign_up("alice@example.com", kPassword);
  code("GOOD-CODE", 5);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(act("redeem", Json{{"code", "WRONG-" + std::to_string(i)}}).error(), kUnknown);
  EXPECT_EQ(act("redeem", Json{{"code", "GOOD-CODE"}}).error(), "兑换尝试次数过多，请 15 分钟后再试");
  sign_up("bob@example.com", kPassword);
  EXPECT_EQ(*act("redeem", Json{{"code", "GOOD-CODE"}}), (Json{{"already_redeemed", false}, {"credits", 5}}));
}

testing::AccountService::Options with_gift() {
  testing::AccountService::Options options;
  options.service_toml = "[prices]\nsignup_credits = 100\n";
  return options;
}

class AccountWalletGift : public testing::AccountClient {
 protected:
  AccountWalletGift() : AccountClient(with_gift()) {}
};

TEST_F(AccountWalletGift, ANewAccountGetsTheOperatorsGiftOnce) {
  sign_up("gift@example.com", kPassword);
  EXPECT_EQ(*act("wallet"), (Json{{"available", 100}, {"held", 0}}));
  auto ledger = act("ledger");
  ASSERT_TRUE(ledger) << ledger.error();
  ASSERT_EQ((*ledger)["items"].size(), 1u);
  EXPECT_EQ((*ledger)["items"][0]["kind"], "adjustment");
  EXPECT_EQ((*ledger)["items"][0]["balance_delta"], 100);
  // A refused second registration gives nothing.
  EXPECT_EQ(platform::platform_public("", "register", {{"email", "GIFT@example.com"}, {"password", kPassword}}).error(),
            "该邮箱已注册，请直接登录");
  EXPECT_EQ(*act("wallet"), (Json{{"available", 100}, {"held", 0}}));
}

}  // namespace
}  // namespace nelvo::account
