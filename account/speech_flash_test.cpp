#include <gtest/gtest.h>

#include <future>

#include "platform/session.hpp"
#include "stt/volcengine_flash.hpp"
#include "support/account_speech.hpp"
#include "support/scripted_recognizer.hpp"

namespace nelvo::account {
namespace {

using namespace std::chrono_literals;
using testing::AccountService;
using testing::ScriptedRecognizer;

struct Flash {
  std::shared_ptr<ScriptedRecognizer> recognizer = std::make_shared<ScriptedRecognizer>();
  AccountService service;
  testing::SignedUp user;
  explicit Flash(std::string toml = "", bool scripted = true)
      : service({.service_toml = std::move(toml), .speech_recognizer = scripted ? recognizer : nullptr}),
        user(testing::sign_up(service, 100)) {}

  // The program's accurate recognition, signed in to this service.
  base::Result<std::string> recognize(const std::vector<int16_t>& samples, const std::string& recording_id) {
    platform::Session session;
    session.base_url = service.origin();
    session.token = user.token;
    return stt::volcengine_flash::recognize(session, "", samples, std::make_shared<std::atomic<bool>>(false),
                                            {recording_id, 30s}, "https://direct.invalid/flash");
  }
  int64_t available() { return service.service().context().credits->balance(user.id)->available; }
  size_t charges() {
    size_t n = 0;
    auto ledger = service.service().context().credits->ledger(user.id);
    for (const auto& e : *ledger) n += e.kind == "speech";
    return n;
  }
};

const char* kPrices = "[prices]\nspeech_credits = 3\nspeech_block_seconds = 1\n";
// 2.5 s: three blocks.
const std::vector<int16_t> kRecording = testing::speech_audio({{0, 200}, {500, 800}, {0, 500}, {900, 500}, {0, 500}});

TEST(AccountSpeechFlash, ARetryWithTheSameKeyIsOneResultAndOneCharge) {
  Flash f(kPrices);
  auto first = f.recognize(kRecording, "rec-1");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, "w500 w900");
  auto again = f.recognize(kRecording, "rec-1");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(f.recognizer->recordings(), 1);
  EXPECT_EQ(f.available(), 91);
  EXPECT_EQ(f.charges(), 1u);
  // Another recording is another source.
  ASSERT_TRUE(f.recognize(kRecording, "rec-2"));
  EXPECT_EQ(f.available(), 82);
}

TEST(AccountSpeechFlash, ARetryAfterAFailureRecognisesAgain) {
  Flash f(kPrices);
  f.recognizer->failing_recordings = 1;
  auto failed = f.recognize(kRecording, "rec-1");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "语音识别失败，请稍后重试。");
  EXPECT_EQ(f.available(), 100);
  auto retried = f.recognize(kRecording, "rec-1");
  ASSERT_TRUE(retried) << retried.error();
  EXPECT_EQ(*retried, "w500 w900");
  EXPECT_EQ(f.recognizer->recordings(), 2);
  EXPECT_EQ(f.available(), 91);
}

TEST(AccountSpeechFlash, ARepeatWhileTheFirstRunsWaitsForIt) {
  Flash f(kPrices);
  f.recognizer->hold();
  auto first = std::async(std::launch::async, [&] { return f.recognize(kRecording, "rec-1"); });
  ASSERT_TRUE(f.recognizer->wait([&] { return f.recognizer->waiting(); }));
  auto repeat = std::async(std::launch::async, [&] { return f.recognize(kRecording, "rec-1"); });
  f.recognizer->release();
  auto a = first.get(), b = repeat.get();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(f.recognizer->recordings(), 1);
  EXPECT_EQ(f.charges(), 1u);
}

// One account recognises at most two recordings at once; the third is
// refused at once, and another account's still goes through.
TEST(AccountSpeechFlash, AnAccountsRecordingsAtOnceAreCapped) {
  Flash f(kPrices);
  f.recognizer->hold();
  auto first = std::async(std::launch::async, [&] { return f.recognize(kRecording, "rec-1"); });
  auto second = std::async(std::launch::async, [&] { return f.recognize(kRecording, "rec-2"); });
  ASSERT_TRUE(f.recognizer->wait([&] { return f.recognizer->recordings() == 2; }));
  auto third = f.recognize(kRecording, "rec-3");
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error(), "同时识别的录音过多，请稍后重试");

  const auto other = testing::sign_up(f.service, 100);
  auto theirs = std::async(std::launch::async, [&] {
    platform::Session session{f.service.origin(), other.token, "", {}, ""};
    return stt::volcengine_flash::recognize(session, "", kRecording, std::make_shared<std::atomic<bool>>(false),
                                            {"rec-1", 30s}, "https://direct.invalid/flash");
  });
  ASSERT_TRUE(f.recognizer->wait([&] { return f.recognizer->recordings() == 3; }));
  f.recognizer->release();
  for (auto* done : {&first, &second, &theirs}) {
    auto text = done->get();
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, "w500 w900");
  }
  // The refused one cost nothing and may come again.
  EXPECT_EQ(f.charges(), 2u);
  ASSERT_TRUE(f.recognize(kRecording, "rec-3"));
}

// A key the program would never send is refused like on the other routes.
TEST(AccountSpeechFlash, AnInvalidKeyIsRefused) {
  Flash f(kPrices);
  auto refused = f.recognize(kRecording, std::string(256, 'k'));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "请求标识无效");
  EXPECT_EQ(f.recognizer->recordings(), 0);
}

// What the program shows for each other answer; none of them costs anything.
TEST(AccountSpeechFlash, OtherOutcomes) {
  struct Case {
    const char* name;
    std::string toml;
    bool scripted;
    std::vector<int16_t> samples;
    bool wrong_token;
    std::string shown;
  } cases[] = {
      {"silence", kPrices, true, testing::speech_audio({{0, 1500}}), false, "录音中没有识别到语音。"},
      {"wrong token", kPrices, true, kRecording, true, "登录已失效，请重新登录"},
      {"no recogniser", "[speech]\nrecognizer = \"none\"\n", false, kRecording, false,
       "服务端语音识别尚未配置或启用，请联系管理员"},
      {"no credits", "[prices]\nspeech_credits = 1000\n", true, kRecording, false, "积分不足，请先兑换积分"},
  };
  for (auto& c : cases) {
    Flash f(c.toml, c.scripted);
    if (c.wrong_token) f.user.token += "x";
    auto r = f.recognize(c.samples, "rec-1");
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.shown) << c.name;
    EXPECT_EQ(f.available(), 100) << c.name;
  }
}

// The catalogue reports speech once a recogniser is set up.
TEST(AccountSpeech, SpeechEnabled) {
  struct Case {
    const char* name;
    std::string toml;
    std::string keys;
    bool scripted;
    bool enabled;
  } cases[] = {
      {"a recogniser", "", "", true, true},
      {"none", "[speech]\nrecognizer = \"none\"\n", "", false, false},
      {"volcengine without its key", "[speech]\nrecognizer = \"volcengine\"\n", "", false, false},
      {"volcengine", "[speech]\nrecognizer = \"volcengine\"\n", "volcengine = \"k\"\n", false, true},
      {"deepgram", "[speech]\nrecognizer = \"deepgram\"\n", "deepgram = \"k\"\n", false, true},
  };
  for (const auto& c : cases) {
    AccountService service({.service_toml = c.toml,
                            .keys_toml = c.keys,
                            .speech_recognizer = c.scripted ? std::make_shared<ScriptedRecognizer>() : nullptr});
    EXPECT_EQ(service.service().context().speech_enabled(), c.enabled) << c.name;
  }
}

}  // namespace
}  // namespace nelvo::account
