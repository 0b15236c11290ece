#include "listen/start.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/log.hpp"
#include "support/listen_fixture.hpp"

namespace nelvo::listen {
namespace {

using testing::ListenFixture;
using testing::wait_until;
namespace fs = std::filesystem;

TEST(ListenSessionStart, SttColumnLabels) {
  struct Case {
    std::string provider, model;
    bool accurate;
    std::string label;
  } cases[] = {
      {"deepgram", "  nova-2 ", false, "deepgram nova-2"},
      {"deepgram", "", false, "deepgram"},
      {"deepgram", " \t", false, "deepgram"},
      {"whisper", "base", false, "whisper base"},
      {"volcengine", "volc.seedasr.sauc.concurrent", true, "volcengine volc.bigasr.auc_turbo（手动准确）"},
  };
  for (const auto& c : cases) {
    config::Config cfg;
    cfg.models.stt_provider = c.provider;
    cfg.models.stt_model = c.model;
    cfg.recording.listen_accurate = c.accurate;
    EXPECT_EQ(stt_label(cfg), c.label);
  }
}

// A setup problem ends the start before any row is touched; the status and the
// bar say what to set up.
TEST(ListenSessionStart, SetupProblemsRefuseWithNeedsSetup) {
  struct Case {
    const char* name;
    std::string provider, model;
    bool accurate;
    bool key;
    std::string error;
  } cases[] = {
      {"accurate needs volcengine", "deepgram", "nova-2", true, true, "手动准确需要选择火山引擎语音识别服务。"},
      {"no deepgram key", "deepgram", "nova-2", false, false, "Speech-to-text provider is not configured"},
      {"volcengine model", "volcengine", "bigmodel", false, true, "请选择豆包流式语音识别2.0的小时或并发资源"},
  };
  for (const auto& c : cases) {
    ListenFixture f;
    f.app.configure([&](config::Config& cfg) {
      cfg.models.stt_provider = c.provider;
      cfg.models.stt_model = c.model;
      cfg.recording.listen_accurate = c.accurate;
    });
    f.s->keystore.store.entries.clear();
    if (c.key) f.s->keystore.store.entries[c.provider] = "key";
    auto r = f.invoke("listen_start");
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
    ListenStatus want;
    want.state = "error";
    want.provider = c.provider;
    want.error = StatusError{c.error, true};
    EXPECT_EQ(f.status(), want) << c.name;
    EXPECT_EQ(f.event_names(), (std::vector<std::string>{"listen:error", "listen:state"})) << c.name;
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM sessions"), 0) << c.name;
  }
}

TEST(ListenSessionStart, AccurateVolcengineIsCheckedWithTheDurationResource) {
  ListenFixture f;
  f.app.configure([](config::Config& c) {
    c.recording.listen_accurate = true;
    c.models.stt_provider = "volcengine";
    c.models.stt_model = "something else";
  });
  f.s->keystore.store.entries["volcengine"] = "volc-key";
  auto r = f.start();
  EXPECT_EQ(r["state"], "listening");
}

// The same session goes on after a microphone switch-off; its second start
// records into recording_T_<id>.wav, a third records nothing and keeps
// showing the second file.
TEST(ListenSessionStart, TakeoverAndRecordingFiles) {
  ListenFixture f;
  auto first = f.start();
  const int64_t id = first["session_id"].get<int64_t>();
  const int64_t t = first["started_at"].get<int64_t>();
  const fs::path audios = fs::absolute(fs::path(f.app.data->path()) / "audios");
  const fs::path one = audios / ("recording_" + std::to_string(t) + ".wav");
  const fs::path two = audios / ("recording_" + std::to_string(t) + "_" + std::to_string(id) + ".wav");
  EXPECT_EQ(first["audio_file"], one.string());
  EXPECT_EQ(f.text_of("SELECT audio_file FROM sessions"), one.string());
  struct stat st{};
  ASSERT_EQ(::stat(one.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(fs::file_size(one), 44u);
  auto lock = f.s->listen->runtime->transcript_lock;
  auto mark = f.s->listen->runtime->answered_mark;
  auto revision = f.s->listen->answer->record.answer.revision;

  ASSERT_TRUE(f.invoke("listen_microphone_stop"));
  auto second = f.start();
  EXPECT_EQ(second["session_id"], id);
  EXPECT_EQ(second["audio_file"], two.string());
  EXPECT_EQ(f.s->listen->runtime->transcript_lock, lock);
  EXPECT_EQ(f.s->listen->runtime->answered_mark, mark);
  EXPECT_EQ(f.s->listen->answer->record.answer.revision, revision);  // no answer reset

  ASSERT_TRUE(f.invoke("listen_microphone_stop"));
  base::log::Capture logs;
  auto third = f.start();
  EXPECT_EQ(third["audio_file"], two.string());
  EXPECT_FALSE(logs.contains("recorder create failed"));
  EXPECT_FALSE(f.s->listen->runtime->recorder->recorder);
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(audios)) files += e.is_regular_file();
  EXPECT_EQ(files, 2u);

  // After a finalizing stop the next start opens a new row with a fresh answer record.
  ASSERT_TRUE(f.invoke("listen_stop"));
  auto fourth = f.start();
  EXPECT_NE(fourth["session_id"], id);
  EXPECT_NE(f.s->listen->runtime->transcript_lock, lock);
  EXPECT_EQ(f.s->listen->answer->record.answer.session_id, fourth["session_id"].get<int64_t>());
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM sessions WHERE ended_at IS NULL"), 1);
}

TEST(ListenSessionStart, ADeletedOrReissuedRowIsNotTakenOver) {
  for (const char* change : {"DELETE FROM sessions", "UPDATE sessions SET session_token = 'other'"}) {
    ListenFixture f;
    f.start();
    const std::string token = f.s->listen->runtime->session_token;
    auto lock = f.s->listen->runtime->transcript_lock;
    ASSERT_TRUE(f.invoke("listen_microphone_stop"));
    f.app.exec(change);
    auto second = f.start();
    // A new row (after a deletion SQLite may hand out the same id again).
    EXPECT_NE(f.s->listen->runtime->session_token, token) << change;
    EXPECT_NE(f.s->listen->runtime->transcript_lock, lock) << change;
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM sessions WHERE ended_at IS NULL"), 1) << change;
  }
}

// A row re-issued while the session runs is not ended by id alone.
TEST(ListenSessionStart, TheStopEndsOnlyItsOwnIncarnation) {
  ListenFixture f;
  auto inner = f.s->listen_backend.system_audio;
  f.s->listen_backend.system_audio = [&f, inner] {
    f.app.exec("UPDATE sessions SET session_token = 'other', ended_at = NULL");
    return inner();
  };
  f.start();
  ASSERT_TRUE(f.invoke("listen_stop"));
  // The stop went by (id, token): the re-issued row stays open.
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM sessions WHERE ended_at IS NULL"), 1);
}

TEST(ListenSessionStart, SystemAudioFailureEndsTheStart) {
  ListenFixture f;
  f.fakes.system().start_error = "system audio init failed: no loopback";
  base::log::Capture logs;
  auto r = f.invoke("listen_start");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "无法捕获系统音频，请检查播放设备与音频权限");
  EXPECT_TRUE(logs.contains("listen system audio unavailable: system audio init failed: no loopback"));
  EXPECT_EQ(f.fakes.mic().stops, 1);  // the microphone worker was stopped and joined
  EXPECT_FALSE(f.fakes.providers[0]->is_running());
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM sessions WHERE ended_at IS NULL"), 0);
  ListenStatus want;
  want.state = "error";
  want.provider = "deepgram";
  want.error = StatusError{"无法捕获系统音频，请检查播放设备与音频权限", false};
  EXPECT_EQ(f.status(), want);
  EXPECT_EQ(f.event_names(), (std::vector<std::string>{"listen:error", "listen:state"}));
  EXPECT_TRUE(f.s->listen->runtime);
  EXPECT_FALSE(f.s->listen->session);
}

// When the speech provider is what fails, its own text is shown, not the capture text.
TEST(ListenSessionStart, ProviderFailuresShowTheProvidersText) {
  struct Case {
    const char* name;
    std::string provider;
    bool real_factory;
    std::optional<std::string> start_error;
    std::string error;
  } cases[] = {
      {"unsupported id", "azure", true, std::nullopt, "unsupported STT provider: azure"},
      {"provider start", "deepgram", false, "handshake refused\r\nby server", "handshake refused  by server"},
  };
  for (const auto& c : cases) {
    ListenFixture f;
    f.app.configure([&](config::Config& cfg) { cfg.models.stt_provider = c.provider; });
    if (c.real_factory) f.s->listen_backend.create_provider = nullptr;
    for (auto& p : f.fakes.providers) p->start_error = c.start_error;
    base::log::Capture logs;
    auto r = f.invoke("listen_start");
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
    EXPECT_EQ(f.status().error, (StatusError{c.error, false})) << c.name;
    EXPECT_TRUE(logs.contains("listen microphone unavailable")) << c.name;
    EXPECT_EQ(f.fakes.system().stops, c.real_factory ? 0 : 1) << c.name;
  }
}

// A provider failing while the start runs has ended the session already: the
// start reports it instead of writing "listening" over the error.
TEST(ListenSessionStart, AFailureDuringTheStartIsNotOverwritten) {
  ListenFixture f;
  auto inner = f.s->listen_backend.create_provider;
  f.s->listen_backend.create_provider = [&f, inner](const std::string& p, const std::optional<std::string>& k,
                                                    const std::string& m, uint8_t source,
                                                    const std::optional<fs::path>& w) {
    if (source == 1) {
      f.fakes.providers[0]->error("connection reset");
      f.fakes.providers[0]->drained();
    }
    return inner(p, k, m, source, w);
  };
  auto r = f.invoke("listen_start");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "语音识别启动失败，请检查ASR设置与网络");
  EXPECT_EQ(f.status().state, "error");
  EXPECT_EQ(f.status().error, (StatusError{"connection reset", false}));
  EXPECT_TRUE(f.s->listen->session);  // stopped by the next stop
  ASSERT_TRUE(f.invoke("listen_stop"));
  EXPECT_TRUE(wait_until([&] { return f.fakes.system().stops == 1; }));
}

}  // namespace
}  // namespace nelvo::listen
