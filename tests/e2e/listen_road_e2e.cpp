// The road of a meeting through the real program under Xvfb: signed in
// against the hosted service on 127.0.0.1, audio from a private PulseAudio
// daemon, speech recognised by a local Deepgram service. The bar page starts
// listening, the other party's question is played into the speakers, its
// final turn is answered by itself through the interview workflow, listening
// stops, and the turn and both messages are stored.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "lib/app.hpp"
#include "platform/account.hpp"
#include "platform/session.hpp"
#include "program.hpp"
#include "support/ask_fixture.hpp"
#include "support/child.hpp"
#include "support/hosted_service.hpp"
#include "support/pulse_server.hpp"
#include "support/ws_server.hpp"
#include "sys/data_protection.hpp"
#include "sys/folders.hpp"
#include "sys/process.hpp"

namespace nelvo {
namespace {

using shell::Json;
using testing::isolated_env;
using testing::run_program;
using testing::script;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kQuestion = "What is the plan for Friday?";
constexpr const char* kAnswer = "We ship on Friday.";

// Answers the first connection that hears speech, once that speech has ended.
void deepgram_room(testing::WsSession& s) {
  if (!s.accept()) return;
  uint64_t samples = 0, onset = 0, quiet = 0;
  bool loud = false, answered = false;
  while (auto f = s.read()) {
    if (f->kind != testing::WsFrame::Kind::Binary || f->data.size() < 2) continue;
    const size_t n = f->data.size() / 2;
    double sum = 0;
    for (size_t i = 0; i < n; ++i) {
      auto v = static_cast<int16_t>(static_cast<uint8_t>(f->data[2 * i]) | (static_cast<uint8_t>(f->data[2 * i + 1]) << 8));
      sum += static_cast<double>(v) * v;
    }
    const bool speech = std::sqrt(sum / static_cast<double>(n)) > 600;
    if (speech) {
      if (!loud) onset = samples;
      loud = true;
      quiet = 0;
    } else if (loud && !answered && (quiet += n) >= 8000) {
      answered = true;
      s.send_text(Json{{"channel", {{"alternatives", {{{"transcript", kQuestion}}}}}},
                       {"start", static_cast<double>(onset) / 16000.0},
                       {"is_final", true}}
                      .dump());
    }
    samples += n;
  }
}

TEST(ListenRoadE2E, ListeningAnswersAndStores) {
  if (auto missing = testing::missing_program({"espeak-ng", "paplay"})) GTEST_SKIP() << *missing << " is not installed";
  testing::PulseServer pulse;
  if (!pulse.error().empty()) GTEST_SKIP() << pulse.error();
  const fs::path speech = pulse.dir() / "them.wav";
  ASSERT_TRUE(testing::speak_to_wav(speech, kQuestion));

  testing::TempDir root;
  testing::HostedService service;
  testing::WsServer deepgram(deepgram_room);
  std::vector<std::unique_ptr<testing::ScopedEnv>> env;
  for (const auto& [name, value] : isolated_env(root.path())) env.push_back(std::make_unique<testing::ScopedEnv>(name, value));
  service.set("GET", "/v1/catalog", testing::ServiceReply::json(200, {{"speech_enabled", true}}));
  service.set("POST", "/v1/assist/interview",
              testing::ServiceReply(200, testing::chat_stream({"We ship ", "on Friday."}, 9, 5), "text/event-stream"));
  ASSERT_TRUE(testing::store_signed_in_session(service));

  Json seen;
  int code = run_program([&](shell::gtk::GtkShell& shell, const base::Result<void>& setup) {
    ASSERT_TRUE(setup) << setup.error();
    EXPECT_EQ(script(shell, testing::next_event_after("app:state", "window.__ORLENDO__.invoke('platform_resume', {})")),
              (Json{{"gate", "main"}}));
    // The speech service of this test, and a Deepgram key for it.
    state::AppState& s = lib::managed_state().get();
    s.speech_endpoints.deepgram = deepgram.base_url() + "/v1/listen";
    {
      std::lock_guard lock(s.keystore.mutex);
      s.keystore.store.entries["deepgram"] = "dg-key";
    }
    {
      std::lock_guard lock(s.config->mutex);
      s.config->record.models.stt_provider = "deepgram";
      s.config->record.models.stt_model = "nova-2";
      s.config->record.recording.listen_auto_answer = true;
      s.config->record.recording.listen_accurate = false;
    }
    Json started = script(shell,
                          "const api = window.__ORLENDO__; window.heard = {turns: [], answers: []};"
                          " await api.listen('listen:turn', (p) => window.heard.turns.push(p));"
                          " await api.listen('listen:answer', (p) => window.heard.answers.push(p));"
                          " return await api.invoke('listen_start', {});");
    ASSERT_EQ(started["state"], "listening") << started.dump();
    ASSERT_TRUE(deepgram.wait_for([](const auto& c) { return c.size() == 2; }, 15s));
    ASSERT_TRUE(pulse.play_file("speakers", speech));
    ASSERT_TRUE(testing::page_wait(shell, "bar", "window.heard.answers.some((a) => a.state === 'done')"))
        << script(shell, "return window.heard").dump();
    seen = script(shell,
                  "const api = window.__ORLENDO__; await api.invoke('listen_stop', {});"
                  " const id = window.heard.turns.find((t) => t.final).session_id;"
                  " return {heard: window.heard, id,"
                  "   transcripts: await api.invoke('transcripts_for', {id}),"
                  "   messages: await api.invoke('session_get', {id}),"
                  "   status: await api.invoke('listen_status', {})};");
  });
  EXPECT_EQ(code, 0);
  ASSERT_TRUE(seen.is_object()) << seen.dump();

  const Json& turns = seen["heard"]["turns"];
  ASSERT_FALSE(turns.empty()) << seen.dump();
  const Json& final_turn = turns.back();
  EXPECT_EQ(final_turn["speaker"], "them");
  EXPECT_EQ(final_turn["text"], kQuestion);
  EXPECT_EQ(final_turn["final"], true);

  std::vector<std::string> states;
  for (const auto& a : seen["heard"]["answers"]) states.push_back(a["state"].get<std::string>());
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.front(), "loading");
  EXPECT_EQ(states.back(), "done");
  const Json& done = seen["heard"]["answers"].back();
  EXPECT_EQ(done["question"], kQuestion);
  EXPECT_EQ(done["response"], kAnswer);
  EXPECT_EQ(done["provider"], "compatible");
  EXPECT_EQ(done["model"], "interview");

  EXPECT_EQ(seen["status"]["state"], "idle");
  ASSERT_EQ(seen["transcripts"].size(), 1u) << seen["transcripts"].dump();
  EXPECT_EQ(seen["transcripts"][0]["speaker"], "them");
  EXPECT_EQ(seen["transcripts"][0]["content"], kQuestion);
  const Json& messages = seen["messages"];
  ASSERT_EQ(messages.size(), 2u) << messages.dump();
  EXPECT_EQ(messages[0]["role"], "user");
  EXPECT_EQ(messages[0]["content"], kQuestion);
  EXPECT_EQ(messages[1]["role"], "assistant");
  EXPECT_EQ(messages[1]["content"], kAnswer);
  EXPECT_EQ(messages[1]["model"], "interview");

  auto asked = service.requests_to("POST", "/v1/assist/interview");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].header("authorization"), std::string("Bearer ") + testing::HostedService::kToken);
  auto body = Json::parse(asked[0].body);
  EXPECT_EQ(body["transcript"], std::string("对方: ") + kQuestion);
  bool stored = false;
  for (const auto& e : fs::recursive_directory_iterator(fs::path(root.path()) / "data"))
    stored = stored || e.path().filename() == "nelvo.db";
  EXPECT_TRUE(stored);
}

}  // namespace
}  // namespace nelvo
