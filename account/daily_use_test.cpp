// Each account's use of the day: answers and minutes of speech beyond the
// operator's limits are refused with the time to come back.
#include <gtest/gtest.h>

#include "account/speech/charge.hpp"
#include "account/speech/flash.hpp"
#include "net/http.hpp"
#include "platform/session.hpp"
#include "stt/volcengine_flash.hpp"
#include "support/account_seed.hpp"
#include "support/account_service.hpp"
#include "support/account_speech.hpp"
#include "support/http_server.hpp"
#include "support/scripted_recognizer.hpp"

namespace nelvo::account {
namespace {
using namespace std::chrono_literals;
using Json = nlohmann::json;

struct Answer {
  int status = 0;
  std::optional<std::string> retry_after;
  std::string body;
};

Answer ask(const testing::AccountService& service, const std::string& token) {
  auto client = net::http::Client::create({});
  net::http::Request req;
  req.method = "POST";
  req.url = service.origin() + "/v1/assist/written";
  req.body = R"({"messages":[{"role":"user","content":"2+2=?"}]})";
  req.content_type = "application/json";
  req.headers.push_back({"Authorization", "Bearer " + token});
  auto r = (*client)->send(req);
  if (!r) return {};
  return {(*r)->status(), (*r)->header("retry-after"), (*r)->read_all().value_or("")};
}

TEST(AccountDailyUse, AnswersBeyondTheDaysLimitAreRefusedUntilTomorrow) {
  testing::LoopbackServer upstream;
  upstream.route("POST", "/v1/chat/completions",
                 testing::Reply::sse("data: {\"choices\":[{\"delta\":{\"content\":\"4\"}}]}\n\ndata: [DONE]\n\n"));
  testing::AccountService service({.service_toml = "[[upstream]]\nkind = \"compatible\"\nbase_url = \"" + upstream.base_url() +
                                                   "/v1\"\nmodels = [\"m\"]\n[limits]\nanswers_per_day = 2\n"});
  const auto user = testing::seed_account(service.service());
  const auto other = testing::seed_account(service.service());
  for (int i = 0; i < 2; ++i) EXPECT_EQ(ask(service, user.token).status, 200) << i;
  const Answer refused = ask(service, user.token);
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, "今日回答次数已用完，请明天再试");
  ASSERT_TRUE(refused.retry_after);
  EXPECT_GT(std::stoi(*refused.retry_after), 0);
  EXPECT_LE(std::stoi(*refused.retry_after), 86400);
  EXPECT_EQ(upstream.requests().size(), 2u);
  // Per account.
  EXPECT_EQ(ask(service, other.token).status, 200);
}

// Speech is counted a minute ahead as it comes; a source is refused once
// the day's minutes are spent, and what was counted ahead and not spoken
// goes back.
TEST(AccountDailyUse, SpeechBeyondTheDaysMinutesIsRefused) {
  testing::AccountService service({.service_toml = "[limits]\nspeech_minutes_per_day = 2\n"});
  const auto& c = service.service().context();
  const auto user = testing::seed_account(service.service());
  auto spoken = [&] { return c.store->with([&](base::sqlite::Database& db) { return DailyUse::today(db, user.id); })->speech_seconds; };
  const uint64_t second = speech::kSampleRate;
  {
    speech::SpeechCharge charge(c.credits, user.id, c.settings->prices, c.daily_use);
    ASSERT_TRUE(charge.cover(1));
    EXPECT_EQ(spoken(), 60);
    ASSERT_TRUE(charge.cover(90 * second));
    EXPECT_EQ(spoken(), 120);
    charge.settle(90 * second);
    EXPECT_EQ(spoken(), 90);
  }
  {
    speech::SpeechCharge charge(c.credits, user.id, c.settings->prices, c.daily_use);
    ASSERT_TRUE(charge.cover(20 * second));  // 90 s spoken: some is left
    auto refused = charge.cover(61 * second);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, CreditError::Kind::Limit);
    EXPECT_EQ(refused.error().message, "今日语音时长已用完，请明天再试");
    charge.settle(40 * second);
  }
  EXPECT_EQ(spoken(), 130);
  EXPECT_FALSE(c.daily_use->speech_left(user.id));
}

TEST(AccountDailyUse, ARecordingOnceTheMinutesAreSpentIsRefusedWithTheWait) {
  auto recognizer = std::make_shared<testing::ScriptedRecognizer>();
  testing::AccountService service({.service_toml = "[limits]\nspeech_minutes_per_day = 1\n", .speech_recognizer = recognizer});
  const auto user = testing::sign_up(service, 0);
  const auto recording = testing::speech_audio({{0, 200}, {500, 800}, {0, 500}});
  platform::Session session;
  session.base_url = service.origin();
  session.token = user.token;
  auto recognize = [&](const std::string& id) {
    return stt::volcengine_flash::recognize(session, "", recording, std::make_shared<std::atomic<bool>>(false), {id, 30s},
                                            "https://direct.invalid/flash");
  };
  ASSERT_TRUE(recognize("rec-1"));
  ASSERT_TRUE(service.service().context().daily_use->add_speech(user.id, 60));

  auto client = net::http::Client::create({});
  net::http::Request req;
  req.method = "POST";
  req.url = service.origin() + "/v1/speech/flash";
  req.body = "{}";
  req.content_type = "application/json";
  req.headers = {{"Authorization", "Bearer " + user.token}, {"X-Api-Resource-Id", speech::kFlashResource}};
  auto r = (*client)->send(req);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->status(), 429);
  EXPECT_TRUE((*r)->header("retry-after"));
  EXPECT_EQ(Json::parse((*r)->read_all().value_or(""), nullptr, false), (Json{{"message", "今日语音时长已用完，请明天再试"}}));
  EXPECT_FALSE(recognize("rec-2"));
  EXPECT_EQ(recognizer->recordings(), 1);
}

}  // namespace
}  // namespace nelvo::account
