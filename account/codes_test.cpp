#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "account/codes.hpp"
#include "base/text.hpp"
#include "support/account_fixture.hpp"

namespace nelvo::account {
namespace {
using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr const char* kPassword = "codes password 1";

using testing::ToolRun;

int64_t code_count(Store& store) {
  return store.with([](base::sqlite::Database& db) {
    auto stmt = db.prepare("SELECT COUNT(*) FROM codes");
    EXPECT_TRUE(stmt && stmt->step().value_or(false));
    return stmt->get<int64_t>(0).value_or(-1);
  });
}

class AccountCodes : public testing::AccountClient {};

// The operator makes codes while the service runs; the user redeems them
// through the account page's calls. An answer's hold stays where it is.
TEST_F(AccountCodes, TheOperatorToolMakesCodesBesideTheRunningService) {
  sign_up("codes@example.com", kPassword);
  const auto& c = svc().context();
  ASSERT_TRUE(add_code(*c.store, *c.secrets, "FIRST-GRANT", 10));
  ASSERT_TRUE(act("redeem", Json{{"code", "FIRST-GRANT"}}));
  const std::string id = (*act("me"))["id"];
  auto hold = c.credits->hold(id, "question", 4);
  ASSERT_TRUE(hold) << hold.error().message;

  const ToolRun made = testing::run_account_program(
      {"codes", "create", "--credits", "50", "--count", "3", "--data", service.data_dir().string()});
  ASSERT_EQ(made.exit, 0) << made.err;
  const auto lines = base::text::lines(made.out);
  ASSERT_EQ(lines.size(), 3u) << made.out;
  EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()).size(), 3u);
  for (const auto& code : lines) {
    EXPECT_TRUE(std::regex_match(code, std::regex("([A-HJ-NP-Z2-9]{4}-){4}[A-HJ-NP-Z2-9]{4}"))) << code;
    EXPECT_EQ(made.err.find(code), std::string::npos);
    auto redeemed = act("redeem", Json{{"code", code}});
    ASSERT_TRUE(redeemed) << redeemed.error();
    EXPECT_EQ(*redeemed, (Json{{"already_redeemed", false}, {"credits", 50}}));
  }
  EXPECT_EQ(*act("wallet"), (Json{{"available", 156}, {"held", 4}}));
  EXPECT_TRUE(c.credits->settle(*hold, 4));
  EXPECT_EQ(*act("wallet"), (Json{{"available", 156}, {"held", 0}}));
}

TEST_F(AccountCodes, TheOperatorToolRefusesBadArguments) {
  const std::string data = service.data_dir().string();
  const std::vector<std::string> bad[] = {
      {"codes", "create", "--data", data},
      {"codes", "create", "--credits", "0", "--data", data},
      {"codes", "create", "--credits", "-5", "--data", data},
      {"codes", "create", "--credits", "5x", "--data", data},
      {"codes", "create", "--credits", "", "--data", data},
      {"codes", "create", "--credits", "5", "--count", "2x", "--data", data},
      {"codes", "create", "--credits", "5", "--count", "0", "--data", data},
      {"codes", "create", "--credits", "5", "--count", "10001", "--data", data},
      {"codes", "create", "--credits", "99999999999999999999", "--data", data},
      {"codes", "make", "--credits", "5", "--data", data},
      {"codes", "create", "--credits", "5", "--colour", "red", "--data", data},
  };
  for (const auto& words : bad) {
    const ToolRun r = testing::run_account_program(words);
    EXPECT_EQ(r.exit, 2) << words[3] << ": " << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
    EXPECT_FALSE(r.err.empty());
  }
  EXPECT_EQ(code_count(*svc().context().store), 0);
}

}  // namespace
}  // namespace nelvo::account
