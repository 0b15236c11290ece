#include "listen/sources.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "base/log.hpp"
#include "support/listen_fixture.hpp"

namespace nelvo::listen {
namespace {

using testing::ListenFixture;
using testing::wait_until;
using namespace std::chrono_literals;

uint64_t recorded(ListenFixture& f) {
  auto rt = f.s->listen->runtime;
  std::lock_guard lock(rt->recorder->m);
  return rt->recorder->recorder ? rt->recorder->recorder->total() : 0;
}

std::vector<shell::Json> previews(ListenFixture& f) {
  std::vector<shell::Json> out;
  for (auto& e : f.named("listen:turn"))
    if (!e.payload["final"].get<bool>()) out.push_back(e.payload);
  return out;
}

// The microphone's first chunk lands in an empty file (track start 0); system
// audio's first chunk when the file holds 48,000 samples (track start 48,000):
// a system-audio segment at 1,500 ms is at 4,500 ms in the recording.
TEST(ListenSources, SegmentsAreRebasedOntoTheRecording) {
  ListenFixture f;
  f.start();
  ASSERT_TRUE(f.fakes.mic().send(48000));
  ASSERT_TRUE(wait_until([&] { return recorded(f) == 48000; }));
  ASSERT_TRUE(f.fakes.system().send(1600));
  ASSERT_TRUE(wait_until([&] { return recorded(f) == 48000 + 1600; }));
  ASSERT_TRUE(wait_until([&] { return f.fakes.providers[1]->pushed.load() == 1; }));
  f.fakes.providers[1]->segment(1500, "hello there", true, 1);
  ASSERT_TRUE(f.fakes.providers[1]->drained());
  f.fakes.providers[0]->segment(200, "and you", false, 0);
  ASSERT_TRUE(f.fakes.providers[0]->drained());
  auto shown = previews(f);
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0]["audio_start_ms"], 4500);
  EXPECT_EQ(shown[0]["speaker"], "them");
  EXPECT_EQ(shown[1]["audio_start_ms"], 200);
  ASSERT_TRUE(f.invoke("listen_stop"));
  EXPECT_EQ(f.count("SELECT audio_start_ms FROM transcripts WHERE speaker = 'them'"), 4500);
  EXPECT_EQ(f.count("SELECT audio_start_ms FROM transcripts WHERE speaker = 'me'"), 200);
}

TEST(ListenSources, WithoutARecordingSegmentsLoseTheirStart) {
  ListenFixture f;
  std::ofstream(std::filesystem::path(f.app.data->path()) / "audios") << "not a folder";
  base::log::Capture logs;
  auto reply = f.start();
  EXPECT_TRUE(logs.contains("listen: audios dir unavailable: "));
  EXPECT_TRUE(reply["audio_file"].is_null());
  f.fakes.providers[1]->segment(1500, "hi", true, 1);
  ASSERT_TRUE(f.fakes.providers[1]->drained());
  ASSERT_EQ(previews(f).size(), 1u);
  EXPECT_TRUE(previews(f)[0]["audio_start_ms"].is_null());
  EXPECT_TRUE(previews(f)[0]["speaker_idx"].is_null());
  ASSERT_TRUE(f.invoke("listen_stop"));
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM transcripts WHERE audio_start_ms IS NULL"), 1);
}

TEST(ListenSources, PausedChunksAreNeitherRecordedNorRecognised) {
  ListenFixture f;
  f.start();
  ASSERT_TRUE(f.invoke("listen_pause"));
  ASSERT_TRUE(f.fakes.mic().send(800));
  ASSERT_TRUE(f.fakes.system().send(800));
  ASSERT_TRUE(f.fakes.mic().settle());
  ASSERT_TRUE(f.fakes.system().settle());
  ASSERT_TRUE(f.invoke("listen_resume"));
  ASSERT_TRUE(f.fakes.mic().send(320));
  // The channel keeps its order: when the chunk after the resume has arrived, the paused one was discarded.
  ASSERT_TRUE(wait_until([&] { return f.fakes.providers[0]->pushed.load() == 1; }));
  EXPECT_EQ(recorded(f), 320u);
  EXPECT_EQ(f.fakes.providers[1]->pushed.load(), 0u);
}

TEST(ListenSources, RefusedChunksAreCountedAndWarnedEveryHundredth) {
  ListenFixture f;
  f.start();
  base::log::Capture logs;
  f.fakes.providers[0]->refuse = true;
  for (int i = 0; i < 250; ++i) ASSERT_TRUE(f.fakes.mic().send(16));
  ASSERT_TRUE(wait_until([&] { return recorded(f) == 250u * 16; }));
  f.fakes.providers[0]->refuse = false;
  ASSERT_TRUE(f.fakes.mic().send(16));
  ASSERT_TRUE(wait_until([&] { return f.fakes.providers[0]->pushed.load() == 1; }));
  std::vector<std::string> warnings;
  for (const auto& r : logs.records())
    if (r.message.rfind("listen audio enqueue dropped ", 0) == 0) warnings.push_back(r.message);
  EXPECT_EQ(warnings, (std::vector<std::string>{"listen audio enqueue dropped 100 chunks",
                                                "listen audio enqueue dropped 200 chunks"}));
}

// A dead microphone ends the session with its death text; the other worker
// leaves too; afterwards pause and resume find no session.
TEST(ListenSources, ADeadSourceEndsTheSession) {
  ListenFixture f;
  f.start();
  f.fakes.providers[0]->segment(100, "as I was saying", false, 0);
  ASSERT_TRUE(f.fakes.providers[0]->drained());
  f.clear_events();
  base::log::Capture logs;
  f.fakes.mic().die("device unplugged");
  ASSERT_TRUE(wait_until([&] { return f.status().state == "error"; }));
  ASSERT_TRUE(wait_until([&] { return f.fakes.system().stops == 1 && f.fakes.mic().stops == 1; }));
  EXPECT_FALSE(f.fakes.providers[0]->is_running());
  EXPECT_FALSE(f.fakes.providers[1]->is_running());
  EXPECT_TRUE(logs.contains("listen audio source died mid-session: device unplugged"));
  EXPECT_EQ(f.status().error, (StatusError{"The microphone stopped working", false}));
  // The answer record of the session is stopped first, then the open turn stored.
  EXPECT_EQ(f.event_names(),
            (std::vector<std::string>{"listen:answer", "listen:turn", "listen:error", "listen:state"}));
  auto events = f.events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[1].payload["final"], true);
  EXPECT_EQ(events[2].payload.dump(), R"({"message":"The microphone stopped working","needs_setup":false})");
  EXPECT_EQ(events[3].payload["state"], "error");
  EXPECT_EQ(events[3].payload["error"], events[2].payload);
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM sessions WHERE ended_at IS NOT NULL"), 1);
  EXPECT_EQ(f.text_of("SELECT speaker || ':' || content FROM transcripts"), "me:as I was saying");

  // The dead session is no session for pause and resume: "error" stays.
  f.clear_events();
  for (const char* command : {"listen_pause", "listen_resume"}) {
    auto r = f.invoke(command);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->is_null());
  }
  EXPECT_TRUE(f.events().empty());
  EXPECT_EQ(f.status().state, "error");
  ASSERT_TRUE(f.invoke("listen_stop"));
  EXPECT_EQ(f.status(), ListenStatus{});
  EXPECT_FALSE(f.s->listen->session);
}

// What the bar showed of the open turn is stored by the error path itself,
// not left for a later stop, and its final turn reaches the bar before the
// error. (Should a stalled run let 1.5 s pass, the idle flush stores the same
// text earlier, which passes too.)
TEST(ListenSources, AProviderErrorStoresTheOpenTurnAndEndsTheSession) {
  ListenFixture f;
  f.start();
  auto& system = *f.fakes.providers[1];
  system.segment(0, "We ship on Friday.", true, 1);
  system.segment(2000, "Any objections?", true, 1);
  system.error("Deepgram provider error\nclosed");
  ASSERT_TRUE(system.drained());
  EXPECT_EQ(f.text_of("SELECT group_concat(speaker || ':' || content, ' ') FROM transcripts"),
            "them:We ship on Friday. Any objections?");
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM sessions WHERE ended_at IS NULL"), 0);
  EXPECT_EQ(f.status().state, "error");
  EXPECT_EQ(f.status().error, (StatusError{"Deepgram provider error closed", false}));
  auto events = f.events();
  auto error = std::find_if(events.begin(), events.end(), [](auto& e) { return e.event == "listen:error"; });
  ASSERT_EQ(events.end() - error, 2);
  EXPECT_EQ(events.back().event, "listen:state");
  auto final_turn = [](auto& e) { return e.event == "listen:turn" && e.payload["final"].template get<bool>(); };
  EXPECT_EQ(std::count_if(events.begin(), error, final_turn), f.count("SELECT COUNT(*) FROM transcripts"));
  ASSERT_TRUE(wait_until([&] { return f.fakes.system().stops == 1 && f.fakes.mic().stops == 1; }));
}

TEST(ListenSources, AClosedChannelEndsOnlyItsWorkerQuietly) {
  ListenFixture f;
  f.start();
  base::log::Capture logs;
  f.fakes.mic().close();
  ASSERT_TRUE(wait_until([&] { return !f.fakes.providers[0]->is_running(); }));
  EXPECT_EQ(f.status().state, "listening");
  ASSERT_TRUE(f.fakes.system().send(160));
  ASSERT_TRUE(wait_until([&] { return f.fakes.providers[1]->pushed.load() == 1; }));
  for (const auto& r : logs.records()) EXPECT_GT(r.level, base::log::Level::Info) << r.message;
}

TEST(ListenSources, AccurateModeRecordsWithoutSpeechProviders) {
  ListenFixture f;
  f.app.configure([](config::Config& c) {
    c.recording.listen_accurate = true;
    c.models.stt_provider = "volcengine";
    c.models.stt_model = "volc.seedasr.sauc.concurrent";
  });
  f.s->keystore.store.entries["volcengine"] = "volc-key";
  f.start();
  EXPECT_EQ(f.fakes.providers[0]->created + f.fakes.providers[1]->created, 0);
  ASSERT_TRUE(f.fakes.mic().send(1000));
  ASSERT_TRUE(f.fakes.system().send(500));
  ASSERT_TRUE(wait_until([&] { return recorded(f) == 1500; }));
  EXPECT_EQ(f.text_of("SELECT stt FROM sessions"), "volcengine volc.bigasr.auc_turbo（手动准确）");
  ASSERT_TRUE(f.invoke("listen_stop"));
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM transcripts"), 0);
}

// A final microphone segment that repeats the other party is not transcribed;
// the microphone's preview falls back to what remains.
TEST(ListenSources, MicrophoneEchoesAreDropped) {
  ListenFixture f;
  f.start();
  auto& mic = *f.fakes.providers[0];
  auto& system = *f.fakes.providers[1];
  ASSERT_TRUE(f.fakes.mic().send(160));
  ASSERT_TRUE(wait_until([&] { return recorded(f) == 160; }));
  system.segment(0, "We should ship it on Friday.", true, 1);
  ASSERT_TRUE(system.drained());
  mic.segment(100, "sounds good to me", true, 0);
  mic.segment(200, "and also", false, 0);
  ASSERT_TRUE(mic.drained());
  f.clear_events();
  mic.segment(300, "ship it on Friday", false, 0);  // an interim echo: nothing at all
  mic.segment(300, "ship it on Friday", true, 0);
  ASSERT_TRUE(mic.drained());
  auto events = f.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload["text"], "sounds good to me");
  EXPECT_EQ(events[0].payload["speaker"], "me");
  EXPECT_EQ(events[0].payload["audio_start_ms"], 100);
  EXPECT_EQ(events[0].payload["final"], false);
  ASSERT_TRUE(f.invoke("listen_stop"));
  EXPECT_EQ(f.text_of("SELECT group_concat(content, '|') FROM transcripts"), "We should ship it on Friday.|sounds good to me");
}

}  // namespace
}  // namespace nelvo::listen
