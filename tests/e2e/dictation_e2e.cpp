// Dictation in the real program under Xvfb: signed in against the hosted
// service fixture, the microphone a private PulseAudio daemon's default
// source, the speech recognised by a Deepgram fixture. From the bar page,
// dictation_start; espeak-ng speaks into the microphone; the page hears the
// drafts; dictation_stop hands back the text.
#include <gtest/gtest.h>

#include "lib/app.hpp"
#include "platform/account.hpp"
#include "platform/session.hpp"
#include "program.hpp"
#include "support/child.hpp"
#include "support/deepgram_speech.hpp"
#include "support/hosted_service.hpp"
#include "support/pulse_server.hpp"
#include "sys/data_protection.hpp"
#include "sys/folders.hpp"
#include "sys/process.hpp"

namespace nelvo {
namespace {
using shell::Json;
using testing::next_event_after;
using testing::page_script;
using testing::page_wait;
using testing::script;
using namespace std::chrono_literals;

constexpr const char* kInterim = "Please send";
constexpr const char* kSpoken = "Please send the report tomorrow.";

TEST(ListenRoadE2E, DictationDraftsAndStopText) {
  if (auto missing = testing::missing_program({"espeak-ng", "paplay"})) GTEST_SKIP() << *missing << " is not installed";
  testing::PulseServer pulse;
  if (!pulse.error().empty()) GTEST_SKIP() << pulse.error();
  const auto wav = pulse.dir() / "spoken.wav";
  ASSERT_TRUE(testing::speak_to_wav(wav, kSpoken));
  const testing::DeepgramSpeech speech{kInterim, kSpoken};
  testing::WsServer deepgram([&speech](testing::WsSession& session) { speech.serve(session); });

  testing::TempDir root;
  testing::HostedService service;
  std::vector<std::unique_ptr<testing::ScopedEnv>> env;
  for (const auto& [name, value] : testing::isolated_env(root.path()))
    env.push_back(std::make_unique<testing::ScopedEnv>(name, value));
  // A stored session, as a sign-in leaves it; the page resumes it.
  ASSERT_TRUE(testing::store_signed_in_session(service));

  Json started, stopped, drafts;
  int code = testing::run_program([&](shell::gtk::GtkShell& shell, const base::Result<void>& setup) {
    ASSERT_TRUE(setup) << setup.error();
    ASSERT_EQ(script(shell, next_event_after("app:state", "window.__ORLENDO__.invoke('platform_resume', {})")),
              (Json{{"gate", "main"}}));
    // Deepgram as the account's speech provider, reached at the fixture.
    state::AppState& s = lib::managed_state().get();
    s.speech_endpoints.deepgram = deepgram.base_url() + "/v1/listen";
    {
      std::lock_guard lock(s.config->mutex);
      s.config->record.models.stt_provider = "deepgram";
      s.config->record.models.stt_model = "nova-2";
    }
    {
      std::lock_guard lock(s.keystore.mutex);
      s.keystore.store.entries["deepgram"] = "dg-key";
    }
    started = page_script(shell, "bar",
                          "window.__drafts = [];"
                          " await window.__ORLENDO__.listen('dictation:draft', (p) => window.__drafts.push(p));"
                          " return await window.__ORLENDO__.invoke('dictation_start', {});");
    ASSERT_EQ(started.value("state", ""), "listening") << started.dump();
    ASSERT_TRUE(deepgram.wait_for([](const auto& c) { return c.size() == 1; }, 10s));
    ASSERT_TRUE(pulse.play_file("mic", wav));
    EXPECT_TRUE(page_wait(shell, "bar", "window.__drafts.some((d) => d.text === " + Json(kSpoken).dump() + ")"))
        << page_script(shell, "bar", "return window.__drafts").dump();
    drafts = page_script(shell, "bar", "return window.__drafts");
    stopped = page_script(shell, "bar", "return await window.__ORLENDO__.invoke('dictation_stop', {})");
  });
  EXPECT_EQ(code, 0);
  // Field order is the unit tests' business; here the values count.
  auto same = [](const Json& a, const Json& b) { return nlohmann::json::parse(a.dump()) == nlohmann::json::parse(b.dump()); };
  EXPECT_PRED2(same, started, (Json{{"state", "listening"}, {"provider", "deepgram"}, {"error", nullptr}}));
  ASSERT_TRUE(drafts.is_array() && !drafts.empty()) << drafts.dump();
  EXPECT_PRED2(same, drafts.front(), (Json{{"text", kInterim}, {"final", false}}));
  EXPECT_PRED2(same, drafts.back(), (Json{{"text", kSpoken}, {"final", false}}));
  EXPECT_PRED2(same, stopped, (Json{{"text", kSpoken}, {"final", true}}));
  // The account's token never went to the speech fixture.
  auto connections = deepgram.connections();
  ASSERT_EQ(connections.size(), 1u);
  EXPECT_EQ(connections[0].header("authorization"), "Token dg-key");
}

}  // namespace
}  // namespace nelvo
