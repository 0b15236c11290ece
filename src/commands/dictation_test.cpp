#include "commands/dictation.hpp"

#include <gtest/gtest.h>


#include "base/log.hpp"
#include "dictation/mod.hpp"
#include "lib/voice_service.hpp"
#include "support/deepgram_speech.hpp"
#include "support/listen_fixture.hpp"
#include "support/pulse_server.hpp"
#include "sys/process.hpp"

namespace nelvo::commands::dictation {
namespace {

namespace dt = nelvo::dictation;
using shell::Json;
using testing::ListenFixture;
using testing::wait_until;
using namespace std::chrono_literals;

// An application whose dictation runs on the scripted microphone and provider
// (index 0), with Deepgram set up and the gate open.
struct Dictation : ListenFixture {
  ~Dictation() { (void)invoke("dictation_stop"); }

  testing::ProviderControl& provider() { return *fakes.providers[0]; }
  dt::DictationStatus status() { return dt::status_snapshot(*s->dictation->status); }

  // The bar's dictation events as "name" or "name text".
  std::vector<std::string> seen() {
    std::vector<std::string> out;
    for (auto& e : events("dictation:")) {
      if (e.event == "dictation:draft") {
        EXPECT_EQ(e.payload["final"], false);
        out.push_back("draft " + e.payload["text"].get<std::string>());
      } else if (e.event == "dictation:state") {
        out.push_back("state " + e.payload["state"].get<std::string>());
      } else {
        out.push_back(e.event + " " + e.payload["message"].get<std::string>());
      }
    }
    return out;
  }
  bool heard(size_t count) {
    return wait_until([&] { return events("dictation:").size() >= count; });
  }
};

Json status_json(dt::DictationStatus status) { return Json(dt::to_json(status)); }

TEST(DictationStatus, IdleBeforeAnyDictationAndErrorThenState) {
  Dictation f;
  auto idle = f.invoke("dictation_status");
  ASSERT_TRUE(idle) << idle.error();
  EXPECT_EQ(dt::to_json(f.status()).dump(), R"({"state":"idle","provider":null,"error":null})");
  EXPECT_EQ(*idle, status_json({}));

  // A provider failure mid-run: the error, then the status that holds it.
  auto started = f.invoke("dictation_start");
  ASSERT_TRUE(started) << started.error();
  f.provider().segment(std::nullopt, "kept", true, 0);
  f.provider().error("socket closed\nby peer");
  ASSERT_TRUE(f.provider().drained());
  ASSERT_TRUE(f.heard(4));
  EXPECT_EQ(f.seen(), (std::vector<std::string>{"state listening", "draft kept", "dictation:error socket closed by peer",
                                                "state error"}));
  auto events = f.events("dictation:");
  EXPECT_EQ(events[3].text, R"({"state":"error","provider":"deepgram","error":{"message":"socket closed by peer","needs_setup":false}})");
  EXPECT_EQ(events[2].text, R"({"message":"socket closed by peer","needs_setup":false})");
  // The worker has ended itself; the status stays "error" (not a needs-setup one).
  ASSERT_TRUE(wait_until([&] { return !f.provider().is_running(); }));
  EXPECT_EQ(*f.invoke("dictation_status"), status_json(f.status()));
  EXPECT_EQ(f.status().state, "error");
  // The next stop collects what was recognised before the failure.
  EXPECT_EQ(*f.invoke("dictation_stop"), (Json{{"text", "kept"}, {"final", true}}));
  EXPECT_EQ(f.status(), dt::DictationStatus{});
}

TEST(DictationRun, DraftsThenTheStopText) {
  Dictation f;
  auto started = f.invoke("dictation_start");
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(*started, (Json{{"state", "listening"}, {"provider", "deepgram"}, {"error", nullptr}}));
  EXPECT_EQ(f.provider().created_with, (std::vector<std::string>{"deepgram nova-2"}));
  ASSERT_TRUE(f.fakes.mic().send(1600));
  ASSERT_TRUE(wait_until([&] { return f.provider().pushed.load() == 1; }));

  f.provider().segment(std::nullopt, "Hel", false, 0);
  f.provider().segment(std::nullopt, " Hello. ", true, 0);
  f.provider().segment(std::nullopt, "   ", true, 0);           // blank: nothing
  f.provider().segment(std::nullopt, "other side", true, 1);    // system audio: nothing
  f.provider().segment(std::nullopt, "how", false, 0);
  f.provider().segment(std::nullopt, "how are", false, 0);      // replaces the interim
  ASSERT_TRUE(f.provider().drained());
  ASSERT_TRUE(f.heard(5));
  EXPECT_EQ(f.seen(), (std::vector<std::string>{"state listening", "draft Hel", "draft Hello.", "draft Hello. how",
                                                "draft Hello. how are"}));
  f.clear_events();
  auto stopped = f.invoke("dictation_stop");
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(*stopped, (Json{{"text", "Hello. how are"}, {"final", true}}));
  EXPECT_EQ(f.seen(), (std::vector<std::string>{"state idle"}));
  EXPECT_FALSE(f.provider().is_running());
  EXPECT_EQ(f.fakes.mic().stops, 1);

  // A stop with nothing running clears an error, publishes "idle" and replies nothing.
  f.clear_events();
  {
    std::lock_guard lock(f.s->dictation->status->m);
    f.s->dictation->status->value = {"error", "deepgram", dt::StatusError{"old", false}};
  }
  EXPECT_EQ(*f.invoke("dictation_stop"), (Json{{"text", ""}, {"final", true}}));
  EXPECT_EQ(f.seen(), (std::vector<std::string>{"state idle"}));
  EXPECT_EQ(f.status(), dt::DictationStatus{});
}

TEST(DictationRun, OnlyAnInterimSegment) {
  Dictation f;
  ASSERT_TRUE(f.invoke("dictation_start"));
  f.provider().segment(std::nullopt, "C", false, 0);
  ASSERT_TRUE(f.provider().drained());
  EXPECT_EQ(*f.invoke("dictation_stop"), (Json{{"text", "C"}, {"final", true}}));
}

TEST(DictationRun, ASecondStartEndsTheFirstWithoutAnIdleEvent) {
  Dictation f;
  ASSERT_TRUE(f.invoke("dictation_start"));
  f.provider().segment(std::nullopt, "lost", true, 0);
  ASSERT_TRUE(f.provider().drained());
  auto again = f.invoke("dictation_start");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(f.seen(), (std::vector<std::string>{"state listening", "draft lost", "state listening"}));
  EXPECT_EQ(f.provider().created, 2);
  EXPECT_EQ(f.fakes.mic().stops, 1);
  EXPECT_EQ(*f.invoke("dictation_stop"), (Json{{"text", ""}, {"final", true}}));
}

TEST(DictationRun, RefusalsAndStartFailures) {
  struct Case {
    const char* name;
    std::function<void(Dictation&)> arrange;
    std::string error;
    // The events of the start; a refusal before the opening stop publishes none.
    std::vector<std::string> events;
    std::optional<bool> needs_setup;  // of the "error" status; nothing: the status stays idle
    const char* log = "";
  };
  auto listen_state = [](const char* state) {
    return [state](Dictation& f) {
      std::lock_guard lock(f.s->listen->status->m);
      f.s->listen->status->value.state = state;
    };
  };
  const std::string mic_denied = "Microphone permission is required to dictate";
  std::vector<Case> cases = {
      {"gate", [](Dictation& f) { f.app.set_gate(state::Gate::NeedsPermission); }, kUnavailable, {}, std::nullopt},
      {"listening", listen_state("listening"), "Stop listening before dictating", {}, std::nullopt},
      {"paused", listen_state("paused"), "Stop listening before dictating", {}, std::nullopt},
      {"mic denied", [](Dictation& f) { f.app.mic.access = sys::MicAccess::Denied; }, mic_denied,
       {"dictation:error " + mic_denied, "state error"}, true},
      {"no key", [](Dictation& f) { f.s->keystore.store.entries.clear(); }, "Speech-to-text provider is not configured",
       {"dictation:error Speech-to-text provider is not configured", "state error"}, true},
      {"provider init", [](Dictation& f) { f.provider().create_error = "bad model\nname"; }, "bad model name",
       {"dictation:error bad model name", "state error"}, true, "dictation STT provider init failed: bad model\nname"},
      {"mic start", [](Dictation& f) { f.fakes.mic().start_error = "no device"; }, "Microphone could not be started",
       {"dictation:error Microphone could not be started", "state error"}, false,
       "dictation microphone start failed: no device"},
      {"provider start", [](Dictation& f) { f.provider().start_error = "connect refused"; },
       "Speech-to-text could not be started", {"dictation:error Speech-to-text could not be started", "state error"},
       false, "dictation STT start failed: connect refused"},
  };
  for (auto& c : cases) {
    Dictation f;
    c.arrange(f);
    base::log::Capture logs;
    auto r = f.invoke("dictation_start");
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
    EXPECT_EQ(f.seen(), c.events) << c.name;
    auto status = f.status();
    if (c.needs_setup) {
      EXPECT_EQ(status, (dt::DictationStatus{"error", "deepgram", dt::StatusError{c.error, *c.needs_setup}})) << c.name;
      auto events = f.events("dictation:");
      EXPECT_EQ(events[0].payload["needs_setup"], *c.needs_setup) << c.name;
    } else {
      EXPECT_EQ(status, dt::DictationStatus{}) << c.name;
    }
    if (*c.log) {
      EXPECT_TRUE(logs.contains(c.log)) << c.name;
    }
    EXPECT_FALSE(f.provider().is_running()) << c.name;
    EXPECT_FALSE(f.fakes.mic().started()) << c.name;
  }
  // A listen status in "error" or "idle" does not refuse dictation.
  Dictation f;
  listen_state("error")(f);
  EXPECT_TRUE(f.invoke("dictation_start"));
}

// A stop that runs after the start read its generation: the start's failures
// write nothing, and a start that reaches its commit ends its own worker.
TEST(DictationRun, AStopDuringTheStartInterruptsIt) {
  for (bool mic_fails : {false, true}) {
    Dictation f;
    auto create = f.s->listen_backend.create_provider;
    f.s->listen_backend.create_provider = [&, create](const std::string& p, const std::optional<std::string>& k,
                                                      const std::string& m, uint8_t src,
                                                      const std::optional<std::filesystem::path>& w) {
      (void)f.invoke("dictation_stop");
      return create(p, k, m, src, w);
    };
    if (mic_fails) f.fakes.mic().start_error = "gone";
    f.clear_events();
    auto r = f.invoke("dictation_start");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), mic_fails ? "Microphone could not be started" : "dictation start was interrupted");
    EXPECT_EQ(f.seen(), (std::vector<std::string>{"state idle"}));  // the stop's own
    EXPECT_EQ(f.status(), dt::DictationStatus{});
    EXPECT_FALSE(f.provider().is_running());
    EXPECT_FALSE(f.s->dictation->session.has_value());
  }
}

// The gate and the exit clean-up reach dictation through the voice service.
TEST(DictationRun, TheVoiceServiceStopsIt) {
  Dictation f;
  lib::AppVoiceService voice(f.app.shell, f.app.managed);
  ASSERT_TRUE(f.invoke("dictation_start"));
  EXPECT_EQ(voice.dictation_state(), "listening");
  f.clear_events();
  voice.stop_dictation();
  EXPECT_EQ(voice.dictation_state(), "idle");
  EXPECT_FALSE(f.provider().is_running());
  EXPECT_TRUE(f.seen().empty());
  voice.emit_dictation_state();
  EXPECT_EQ(f.seen(), (std::vector<std::string>{"state idle"}));
}

constexpr const char* kSpoken = "Please send the report tomorrow.";

// Dictation on a private PulseAudio daemon: espeak-ng speaks into the default
// source, the Deepgram fixture recognises it, the bar gets the drafts and the
// stop hands back the text.
TEST(DictationRun, ARealMicrophoneThroughDeepgram) {
  if (auto missing = testing::missing_program({"espeak-ng", "paplay"})) GTEST_SKIP() << *missing << " is not installed";
  testing::PulseServer pulse;
  if (!pulse.error().empty()) GTEST_SKIP() << pulse.error();
  const auto wav = pulse.dir() / "spoken.wav";
  ASSERT_TRUE(testing::speak_to_wav(wav, kSpoken));

  const testing::DeepgramSpeech speech{"Please send", kSpoken};
  testing::WsServer service([&speech](testing::WsSession& session) { speech.serve(session); });
  Dictation f;
  f.s->listen_backend = {};
  f.s->speech_endpoints.deepgram = service.base_url() + "/v1/listen";
  auto started = f.invoke("dictation_start");
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ((*started)["state"], "listening");
  ASSERT_TRUE(service.wait_for([](const auto& c) { return c.size() == 1; }, 10s));
  EXPECT_NE(service.connections()[0].target.find("/v1/listen"), std::string::npos);

  ASSERT_TRUE(pulse.play_file("mic", wav));
  ASSERT_TRUE(wait_until([&] { return !f.named("dictation:draft").empty() && f.named("dictation:draft").back().payload["text"] == kSpoken; }, 30s))
      << ::testing::PrintToString(f.seen());
  auto drafts = f.named("dictation:draft");
  EXPECT_EQ(drafts.front().payload, (Json{{"text", "Please send"}, {"final", false}}));
  auto stopped = f.invoke("dictation_stop");
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(*stopped, (Json{{"text", kSpoken}, {"final", true}}));
  EXPECT_EQ(f.status(), dt::DictationStatus{});
}

}  // namespace
}  // namespace nelvo::commands::dictation
