#include "listen/accurate.hpp"

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "support/answer_fixture.hpp"

namespace nelvo::listen::accurate {
namespace {

using testing::AnswerFixture;
using testing::LoopbackServer;
using testing::RecordedRequest;
using testing::Reply;
using testing::wait_until;
using namespace std::chrono_literals;

Reply flash_text(const std::string& text) {
  Reply r = Reply::json(200, nlohmann::json({{"result", {{"text", text}}}}).dump());
  r.headers = {{"X-Api-Status-Code", "20000000"}};
  return r;
}
Reply flash_no_speech() {
  Reply r = Reply::json(200, "{}");
  r.headers = {{"X-Api-Status-Code", "20000003"}};
  return r;
}

// Manual accurate listening with the flash service on 127.0.0.1.
struct AccurateFixture : AnswerFixture {
  LoopbackServer flash;
  std::mutex m;
  std::vector<Reply> script;  // replies in order; the last one repeats

  AccurateFixture() {
    app.configure([](config::Config& c) {
      c.recording.listen_accurate = true;
      c.models.stt_provider = "volcengine";
      c.models.stt_model = "volc.seedasr.sauc.concurrent";
    });
    s->keystore.store.entries["volcengine"] = "volc-key";
    s->speech_endpoints.volcengine_flash = flash.base_url() + "/flash";
    flash.route("POST", "/flash", [this](const RecordedRequest&) { return next(); });
    flash.route("POST", "/v1/speech/flash", [this](const RecordedRequest&) { return next(); });
    start();
  }
  ~AccurateFixture() { flash.release(); }

  Reply next() {
    std::lock_guard lock(m);
    Reply r = script.front();
    if (script.size() > 1) script.erase(script.begin());
    return r;
  }
  void replies(std::vector<Reply> r) {
    std::lock_guard lock(m);
    script = std::move(r);
  }
  size_t recorded(uint8_t source) {
    auto rt = runtime();
    std::lock_guard lock(rt->accurate->m);
    return rt->accurate->state.recordings[source].samples.size();
  }
  // Sends `samples` to a source and waits until they are buffered.
  void feed(uint8_t source, size_t samples) {
    const size_t before = recorded(source);
    ASSERT_TRUE(fakes.sources[source]->send(samples));
    ASSERT_TRUE(wait_until([&] { return recorded(source) == before + samples; }));
  }
  bool retry_held() {
    auto rt = runtime();
    std::lock_guard lock(rt->accurate->m);
    return rt->accurate->state.retry.has_value();
  }
  size_t flash_calls() { return flash.requests().size(); }
};

TEST(AccurateRecognition, TheirSpeechBecomesTheQuestion) {
  AccurateFixture f;
  base::log::Capture logs;
  EXPECT_EQ(f.invoke("listen_answer_now").error(), "尚未录到音频，请稍后提问。");
  f.feed(kSystemAudio, 3200);
  f.feed(kMicrophone, 1600);
  f.replies({flash_text("  What is the budget?  "), flash_text("I think so")});
  ASSERT_TRUE(f.invoke("listen_answer_now"));
  auto recognizing = f.answers().front();
  EXPECT_EQ(recognizing["state"], "recognizing");
  EXPECT_EQ(recognizing["question"], "录音识别中");
  EXPECT_EQ(recognizing["provider"], "volcengine");
  EXPECT_EQ(recognizing["model"], "volc.bigasr.auc_turbo");
  EXPECT_EQ(f.invoke("listen_answer_now").error(), "正在识别或回答，请等待完成或先停止。");
  ASSERT_TRUE(f.settled("done"));
  // The question keeps the service's white space; system audio is asked first.
  EXPECT_EQ(f.record().question, "  What is the budget?  ");
  auto reqs = f.flash.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].header("x-api-key"), "volc-key");
  EXPECT_EQ(f.text_of("SELECT group_concat(speaker || ':' || content, '|') FROM transcripts"),
            "them:  What is the budget?  |me:I think so");
  EXPECT_EQ(f.runtime()->answered_mark->load(), 2u);
  EXPECT_FALSE(f.retry_held());
  EXPECT_EQ(f.recorded(kSystemAudio), 0u);
  EXPECT_FALSE(logs.contains("volc-key"));
}

TEST(AccurateRecognition, FailuresKeepOrDropTheRecordings) {
  struct Case {
    std::string name;
    std::vector<Reply> replies;
    std::string error;
    bool kept;
  } cases[] = {
      {"no speech anywhere", {flash_no_speech()}, "录音中没有识别到语音。 未发起回答；后续新录音可继续提问。", false},
      {"only mine", {flash_no_speech(), flash_text("mine")}, "没有听到对方的问题，请继续录音后再回答。", false},
      {"service down", {flash_text("theirs"), Reply::json(503, "{}")},
       "录音文件识别服务暂不可用（HTTP 503），请稍后重试。 本批录音已保留，点击提问可重试；新录音留在下一轮。", true},
  };
  for (const auto& c : cases) {
    AccurateFixture f;
    f.feed(kSystemAudio, 1600);
    f.feed(kMicrophone, 800);
    f.replies(c.replies);
    ASSERT_TRUE(f.invoke("listen_answer_now")) << c.name;
    ASSERT_TRUE(f.settled("error")) << c.name;
    EXPECT_EQ(f.record().error, c.error) << c.name;
    EXPECT_EQ(f.retry_held(), c.kept) << c.name;
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM transcripts"), c.name == "only mine" ? 1 : 0) << c.name;
    if (!c.kept) continue;
    // The retry sends the same two recordings again, without new audio.
    auto first = f.flash.requests();
    f.replies({flash_text("theirs"), flash_text("mine")});
    ASSERT_TRUE(f.invoke("listen_answer_now")) << c.name;
    ASSERT_TRUE(f.settled("done")) << c.name;
    auto all = f.flash.requests();
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[2].body, first[0].body);
    EXPECT_EQ(all[3].body, first[1].body);
  }
}

TEST(AccurateRecognition, CapStopsBufferingOnce) {
  AccurateFixture f;
  f.feed(kSystemAudio, kMaxSamples - 100);
  f.clear_events();
  ASSERT_TRUE(f.fakes.system().send(200));  // would pass the cap: not added
  ASSERT_TRUE(f.fakes.system().send(50));
  ASSERT_TRUE(f.fakes.system().settle());
  ASSERT_TRUE(f.fakes.system().settle());
  EXPECT_EQ(f.recorded(kSystemAudio), kMaxSamples - 100);
  auto errors = f.named("listen:error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].payload["message"], kCapMessage);
  EXPECT_EQ(std::string(kCapMessage).size(), 141u);
  EXPECT_EQ(f.invoke("listen_answer_now").error(), kCapMessage);
  EXPECT_EQ(f.invoke("listen_answer_now").error(), kCapMessage);
  EXPECT_EQ(f.status().state, "listening");
}

TEST(AccurateRecognition, StopDuringRecognitionCancelsIt) {
  AccurateFixture f;
  f.feed(kSystemAudio, 1600);
  Reply slow = flash_text("late");
  slow.hang = true;
  f.replies({slow});
  ASSERT_TRUE(f.invoke("listen_answer_now"));
  ASSERT_TRUE(f.flash.wait_requests(1, 10s));
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(f.invoke("listen_answer_stop"));
  ASSERT_TRUE(wait_until([&] { return f.live->load() == 0; }));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  auto states = f.answer_states();
  EXPECT_EQ(states, (std::vector<std::string>{"recognizing", "cancelled"}));
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM transcripts"), 0);
  EXPECT_FALSE(f.retry_held());
  EXPECT_EQ(f.recorded(kSystemAudio), 0u);
  EXPECT_TRUE(f.chat_requests().empty());
}

// Route and key come from one copy of the hosted session: signing out while
// the first recording is recognised does not send the account token to the
// direct endpoint for the second.
TEST(AccurateRecognition, SignOutBetweenCallsKeepsTheRoute) {
  AccurateFixture f;
  base::log::Capture logs;
  platform::replace_session(testing::hosted_session("acct-token", "acct", f.flash.base_url()));
  f.feed(kSystemAudio, 1600);
  f.feed(kMicrophone, 1600);
  Reply first = flash_text("theirs");
  first.on_first_chunk = [] { platform::replace_session({}); };
  f.replies({first, flash_text("mine")});
  ASSERT_TRUE(f.invoke("listen_answer_now"));
  ASSERT_TRUE(wait_until([&] { return f.flash_calls() == 2; }));
  for (const auto& r : f.flash.requests()) {
    EXPECT_EQ(r.path, "/v1/speech/flash");
    EXPECT_EQ(r.header("authorization"), "Bearer acct-token");
    EXPECT_EQ(r.header("x-api-key"), std::nullopt);
  }
  EXPECT_FALSE(logs.contains("acct-token"));
  platform::replace_session({});
}

TEST(AccurateRecognition, ThreadThatCannotStartKeepsTheRecordings) {
  AccurateFixture f;
  f.feed(kSystemAudio, 1600);
  answer::set_thread_starter([](std::move_only_function<void()>) -> base::Result<void> { return base::err("EAGAIN"); });
  ASSERT_TRUE(f.invoke("listen_answer_now"));
  EXPECT_EQ(f.record().state, "error");
  EXPECT_EQ(f.record().error, std::string(kCannotStart) + kKeptNote);
  EXPECT_TRUE(f.retry_held());
  EXPECT_FALSE(f.running());
}

}  // namespace
}  // namespace nelvo::listen::accurate
