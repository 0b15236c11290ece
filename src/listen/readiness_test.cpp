#include "listen/readiness.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "commands/listen.hpp"
#include "sherpa_models/manager.hpp"
#include "support/listen_fixture.hpp"

namespace nelvo::listen {
namespace {

using testing::ListenFixture;
using testing::wait_until;

void set_listen_error(ListenFixture& f, std::string message, bool needs_setup) {
  std::lock_guard lock(f.s->listen->status->m);
  f.s->listen->status->value = ListenStatus{};
  f.s->listen->status->value.state = "error";
  f.s->listen->status->value.provider = "old";
  f.s->listen->status->value.error = StatusError{std::move(message), needs_setup};
}

void set_dictation_error(ListenFixture& f, std::string message) {
  std::lock_guard lock(f.s->dictation->status->m);
  f.s->dictation->status->value = {"error", "old", StatusError{std::move(message), true}};
}

void refresh(ListenFixture& f) { commands::listen::refresh_voice_status(f.app.shell, *f.s); }

TEST(VoiceReadiness, OnlySetupErrorsAreReexamined) {
  struct Case {
    const char* name;
    std::string message;
    bool needs_setup;
    bool key;
    std::optional<std::string> after;  // nothing: idle
    size_t published;
  } cases[] = {
      {"a running failure stays", "socket closed", false, true, "socket closed", 0},
      {"a fixed setup clears", "Speech-to-text provider is not configured", true, true, std::nullopt, 1},
      {"the same problem stays quiet", "Speech-to-text provider is not configured", true, false,
       "Speech-to-text provider is not configured", 0},
      {"another problem replaces the text", "configured Whisper model was not found; choose an installed model in Settings",
       true, false, "Speech-to-text provider is not configured", 1},
  };
  for (const auto& c : cases) {
    ListenFixture f;
    if (!c.key) f.s->keystore.store.entries.clear();
    set_listen_error(f, c.message, c.needs_setup);
    auto r = f.invoke("listen_status");
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(f.named("listen:state").size(), c.published) << c.name;
    if (c.after) {
      EXPECT_EQ((*r)["error"]["message"], *c.after) << c.name;
      EXPECT_EQ((*r)["provider"], c.published ? "deepgram" : "old") << c.name;
    } else {
      EXPECT_EQ(f.status(), ListenStatus{}) << c.name;
    }
    // A second look publishes nothing more.
    ASSERT_TRUE(f.invoke("listen_status"));
    EXPECT_EQ(f.named("listen:state").size(), c.published) << c.name;
  }
}

TEST(VoiceReadiness, AccurateModeJudgesListeningAloneAndDictationAsUsual) {
  struct Case {
    const char* name;
    std::string provider, model;
    std::optional<std::string> listen;     // nothing: cleared
    std::optional<std::string> dictation;  // nothing: cleared
  } cases[] = {
      {"deepgram", "deepgram", "nova-2", "手动准确需要选择火山引擎语音识别服务。", std::nullopt},
      {"volcengine with another model", "volcengine", "bigmodel", std::nullopt,
       "请选择豆包流式语音识别2.0的小时或并发资源"},
  };
  for (const auto& c : cases) {
    ListenFixture f;
    f.app.configure([&](config::Config& cfg) {
      cfg.recording.listen_accurate = true;
      cfg.models.stt_provider = c.provider;
      cfg.models.stt_model = c.model;
    });
    f.s->keystore.store.entries[c.provider] = "key";
    set_listen_error(f, "before", true);
    set_dictation_error(f, "before");
    refresh(f);
    auto listen = f.status();
    EXPECT_EQ(listen.error ? std::optional(listen.error->message) : std::nullopt, c.listen) << c.name;
    auto dictation = dictation::status_snapshot(*f.s->dictation->status);
    EXPECT_EQ(dictation.error ? std::optional(dictation.error->message) : std::nullopt, c.dictation) << c.name;
    auto states = f.named("dictation:state");
    ASSERT_EQ(states.size(), 1u) << c.name;
    EXPECT_EQ(states[0].text, dictation::to_json(dictation).dump()) << c.name;
  }
}

TEST(VoiceReadiness, ADeniedMicrophoneBlocksDictationOnly) {
  ListenFixture f;
  f.app.mic.access = sys::MicAccess::Denied;
  set_listen_error(f, "Speech-to-text provider is not configured", true);
  set_dictation_error(f, "Speech-to-text provider is not configured");
  refresh(f);
  EXPECT_EQ(f.status(), ListenStatus{});
  auto dictation = dictation::status_snapshot(*f.s->dictation->status);
  EXPECT_EQ(dictation.state, "error");
  EXPECT_EQ(dictation.provider, "deepgram");
  EXPECT_EQ(dictation.error, (StatusError{"Microphone permission is required to dictate", true}));
  // Granted later: the normal check decides.
  f.app.mic.access = sys::MicAccess::Authorized;
  refresh(f);
  EXPECT_EQ(dictation::status_snapshot(*f.s->dictation->status), dictation::DictationStatus{});
  EXPECT_EQ(f.named("dictation:state").size(), 2u);
}

// With Sherpa chosen and its speech model installed, each refresh starts at
// most one missing punctuation model, punct-en first.
TEST(VoiceReadiness, SherpaStartsOneMissingPunctuationModelPerCall) {
  ListenFixture f;
  auto store = sherpa_models::manager::init_sherpa_models(f.s->account_dir);
  ASSERT_TRUE(store);
  f.s->sherpa_models = *store;
  auto& models = **store;
  for (auto& entry : models.catalog)
    for (auto& file : entry.files) file.url = "http://127.0.0.1:1/" + entry.id + "/" + file.name;
  for (const auto& file : models.catalog[0].files) {
    std::filesystem::create_directories(models.root / "sense-voice");
    std::ofstream(models.root / "sense-voice" / file.name) << "x";
  }
  f.app.configure([](config::Config& c) {
    c.models.stt_provider = "sherpa";
    c.models.stt_model = "sense-voice";
  });
  auto requested = [&] {
    std::lock_guard lock(models.slot->mutex);
    return models.slot->requested;
  };
  auto finished = [&] { return !sherpa_models::manager::collect_status(models).download; };
  ASSERT_TRUE(f.invoke("listen_status"));
  EXPECT_EQ(requested(), std::vector<uint8_t>{2});
  ASSERT_TRUE(wait_until(finished));  // the download fails: nothing listens there
  ASSERT_TRUE(f.invoke("listen_status"));
  EXPECT_EQ(requested(), (std::vector<uint8_t>{2, 3}));
  ASSERT_TRUE(wait_until(finished));
  ASSERT_TRUE(f.invoke("listen_status"));
  EXPECT_EQ(requested(), (std::vector<uint8_t>{2, 3}));
}

}  // namespace
}  // namespace nelvo::listen
