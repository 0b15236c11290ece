#include "commands/voice_models.hpp"

#include <gtest/gtest.h>

#include "sherpa_models/catalog.hpp"
#include "sherpa_models/manager.hpp"
#include "support/app_fixture.hpp"
#include "support/http_server.hpp"
#include "support/model_files.hpp"

namespace nelvo::commands::voice_models {
namespace {

namespace fs = std::filesystem;
namespace vm = nelvo::voice_models;
namespace sherpa = nelvo::sherpa_models;
using namespace std::chrono_literals;
using json = nlohmann::json;

// The application with both stores in its data folder, events on the headless shell.
class VoiceCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& s = app.manage_with_data();
    account = s.account_dir;
    s.whisper_models = *vm::init_whisper_models(account);
    s.sherpa_models = *sherpa::manager::init_sherpa_models(account);
    vm::AppHandle handle{&app.shell, [&s] { s.services.voice.refresh_voice_status(); }};
    s.whisper_models->app.set(handle);
    s.sherpa_models->app.set(handle);
  }
  void TearDown() override {
    server.release();
    (void)app.invoke("whisper_cancel_download");
    (void)app.invoke("sherpa_cancel_download");
  }

  vm::WhisperModels& whisper() { return *app.managed.get().whisper_models; }
  sherpa::manager::SherpaModels& sherpa_store() { return *app.managed.get().sherpa_models; }
  void choose(std::string provider, std::string model) {
    app.configure([&](config::Config& c) {
      c.models.stt_provider = provider;
      c.models.stt_model = model;
    });
  }
  std::string error_of(const std::string& command, json args = json::object()) {
    auto r = app.invoke(command, std::move(args));
    return r ? "(no error)" : r.error();
  }

  testing::AppFixture app;
  testing::LoopbackServer server;
  fs::path account;
};

class WhisperStoreCommands : public VoiceCommands {};
class SherpaStoreCommands : public VoiceCommands {};
class VoiceprintCommands : public VoiceCommands {};

TEST_F(WhisperStoreCommands, WhisperCatalogueAndStatusReplies) {
  EXPECT_EQ(voice_models_catalog()[0].dump(),
            R"({"id":"tiny","filename":"ggml-tiny.bin","label":"Tiny",)"
            R"("description":"Fastest transcription with the smallest download.","bytes":78643200})");
  auto catalog = app.invoke("voice_models_catalog");
  ASSERT_TRUE(catalog);
  ASSERT_EQ(catalog->size(), 3u);
  EXPECT_EQ((*catalog)[2]["description"], "Most accurate transcription — the largest download.");

  testing::write_text(whisper().root / "ggml-base.bin", "x");
  fs::create_directories(whisper().root / "ggml-small.bin");  // a folder is no model
  auto status = app.invoke("whisper_status");
  ASSERT_TRUE(status);
  std::vector<bool> installed;
  for (const auto& m : (*status)["models"]) installed.push_back(m["installed"]);
  EXPECT_EQ(installed, (std::vector<bool>{false, true, false}));
  EXPECT_EQ((*status)["download"], nullptr);
  EXPECT_EQ((*status)["models"][1]["bytes"], 148897792);
}

TEST_F(WhisperStoreCommands, WhisperDownloadTakesIdsOnlyAndOneAtATime) {
  vm::WhisperModel& base = whisper().catalog[1];
  base.url = testing::serve_file(server, "/base", {testing::model_bytes(1000, 1), 100, 0ms, true});

  EXPECT_EQ(error_of("whisper_download", {{"model", "ggml-base.bin"}}), "Unknown voice model");
  EXPECT_EQ(error_of("whisper_download", {{"model", "large"}}), "Unknown voice model");
  EXPECT_EQ(error_of("whisper_download"),
            "invalid args `model` for command `whisper_download`: command whisper_download missing required key model");
  EXPECT_TRUE(error_of("whisper_download", {{"model", 3}}).starts_with("invalid args `model`"));
  EXPECT_TRUE(server.requests().empty());

  ASSERT_EQ(app.invoke("whisper_download", {{"model", " Base "}}).value(), nullptr);
  ASSERT_TRUE(app.shell.wait_event("whisper:download-progress", 10s));
  EXPECT_EQ(error_of("whisper_download", {{"model", "tiny"}}), "A voice model download is already active");
  // Any download blocks every removal.
  EXPECT_EQ(error_of("whisper_remove_model", {{"model", "tiny"}}), "A voice model download is already active");
  auto during = app.invoke("whisper_status").value()["download"];
  EXPECT_EQ(during["model"], "base");
  EXPECT_EQ(during["total"], 148897792);
  EXPECT_GT(during["received"].get<uint64_t>(), 0u);

  EXPECT_EQ(app.invoke("whisper_cancel_download").value(), nullptr);
  EXPECT_FALSE(fs::exists(whisper().root / "ggml-base.bin.tmp"));
  EXPECT_EQ(app.invoke("whisper_status").value()["download"], nullptr);
  EXPECT_TRUE(app.shell.events_named("whisper:download-error").empty());
  EXPECT_FALSE(app.services.called("listen::refresh_voice_status"));
}

TEST_F(WhisperStoreCommands, AFinishedWhisperDownloadIsForgottenAndRefreshesTheReadiness) {
  const std::string body = testing::model_bytes(800, 2);
  vm::WhisperModel& tiny = whisper().catalog[0];
  tiny.url = testing::serve_file(server, "/tiny", {body});
  tiny.bytes = body.size();
  tiny.sha1 = base::crypto::sha1_hex(body);
  ASSERT_TRUE(app.invoke("whisper_download", {{"model", "tiny"}}));
  auto last = app.shell.wait_event("whisper:download-progress", 10s);
  ASSERT_TRUE(last);
  // The task does not empty the slot; the status forgets it once it has ended.
  ASSERT_TRUE(whisper().active->task->join_for(10s));
  EXPECT_EQ(app.invoke("whisper_status").value()["download"], nullptr);
  EXPECT_EQ(testing::file_text(whisper().root / "ggml-tiny.bin"), body);
  EXPECT_TRUE(app.services.called("listen::refresh_voice_status"));
  EXPECT_EQ(vm::installed_models(whisper().root), std::vector<std::string>{"ggml-tiny.bin"});
}

TEST_F(WhisperStoreCommands, WhisperRemovalProtectsTheSelectedModel) {
  struct Case {
    const char* provider;
    const char* chosen;
    const char* remove;
    const char* error;  // null: removed
  } cases[] = {
      {"whisper", "small", "small", "Cannot remove the selected voice model"},
      {"whisper", "small", "tiny", nullptr},
      {"whisper", " SMALL ", "Small", "Cannot remove the selected voice model"},
      {"deepgram", "small", "small", nullptr},
      {"whisper", "ggml-small.bin", "small", nullptr},  // the configuration names no short id
      {"whisper", "tiny", "ggml-small.bin", "Unknown voice model"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.provider) + " " + c.chosen + " " + c.remove);
    for (const auto& m : whisper().catalog) testing::write_text(whisper().root / m.filename, "model");
    choose(c.provider, c.chosen);
    auto r = app.invoke("whisper_remove_model", {{"model", c.remove}});
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
      EXPECT_EQ(vm::installed_models(whisper().root).size(), 3u);
    } else {
      ASSERT_TRUE(r) << r.error();
      const auto* removed = vm::find_whisper_model(c.remove);
      EXPECT_FALSE(fs::exists(whisper().root / removed->filename));
      EXPECT_EQ((*r)["models"][static_cast<size_t>(removed - vm::whisper_catalog().data())]["installed"], false);
      EXPECT_EQ(vm::installed_models(whisper().root).size(), 2u);
    }
  }

  // Removing a model that is not there is no error; a folder of its name stays.
  choose("deepgram", "nova-2");
  fs::remove(whisper().root / "ggml-tiny.bin");
  EXPECT_TRUE(app.invoke("whisper_remove_model", {{"model", "tiny"}}));
  fs::create_directories(whisper().root / "ggml-tiny.bin" / "inner");
  EXPECT_EQ(error_of("whisper_remove_model", {{"model", "tiny"}}), "Voice model download failed");
  EXPECT_TRUE(fs::exists(whisper().root / "ggml-tiny.bin" / "inner"));
  // The temporary file is not the command's business.
  testing::write_text(whisper().root / "ggml-base.bin.tmp", "partial");
  EXPECT_TRUE(app.invoke("whisper_remove_model", {{"model", "base"}}));
  EXPECT_TRUE(fs::exists(whisper().root / "ggml-base.bin.tmp"));
}

TEST_F(SherpaStoreCommands, DownloadRefusalStatusAndRemoval) {
  EXPECT_EQ(error_of("sherpa_download", {{"model", "sense-voice"}}), "此版本通过服务端提供语音识别，未启用本地模型下载");
  EXPECT_TRUE(error_of("sherpa_download").starts_with("invalid args `model` for command `sherpa_download`"));
  EXPECT_TRUE(error_of("sherpa_remove_model", {{"model", nullptr}}).starts_with("invalid args `model`"));
  EXPECT_EQ(app.invoke("sherpa_cancel_download").value(), nullptr);

  auto status = sherpa_status(app.managed.get()).value();
  std::vector<std::string> keys;
  for (const auto& [key, value] : status.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"models", "download"}));
  EXPECT_EQ(status["models"][0].dump(),
            R"({"id":"sense-voice","label":"SenseVoice","description":"Transcribes Chinese, English, Japanese, )"
            R"(Korean, and Cantonese.","bytes":238075295,"kind":"stt","installed":false})");
  fs::path root = sherpa_store().root;
  auto fill = [&] {
    for (const auto& m : sherpa_store().catalog)
      for (const auto& f : m.files) testing::write_text(root / m.id / f.name, "x");
  };
  struct Case {
    const char* provider;
    const char* chosen;
    const char* remove;
    const char* error;    // null: removed
    const char* folder;   // the folder that goes
  } cases[] = {
      {"whisper", "tiny", "Sense_Voice", nullptr, "sense-voice"},
      {"sherpa", "sense-voice", "sense-voice", "Cannot remove the selected voice model", nullptr},
      {"sherpa", "SenseVoice", "sense voice", "Cannot remove the selected voice model", nullptr},
      {"sherpa", "sense-voice", "punct-en", nullptr, "punct-en"},
      {"sherpa", "sense-voice", "Speaker_ID", nullptr, "speaker-id"},
      {"sherpa", "sense-voice", "sensevoice2", "Unknown voice model", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.provider) + " " + c.remove);
    fill();
    // A folder named as the argument is never what goes.
    fs::create_directories(root / c.remove);
    choose(c.provider, c.chosen);
    auto r = app.invoke("sherpa_remove_model", {{"model", c.remove}});
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_FALSE(fs::exists(root / c.folder));
      EXPECT_TRUE(fs::exists(root / c.remove) || std::string(c.remove) == c.folder);
      for (const auto& m : (*r)["models"]) EXPECT_EQ(m["installed"], m["id"] != c.folder) << m["id"];
    }
    for (const auto& m : sherpa_store().catalog) {
      bool removed = c.folder && m.id == c.folder;
      EXPECT_EQ(sherpa::manager::is_installed(root, m), !removed) << m.id;
    }
    fs::remove_all(root / c.remove);
  }
  // A folder that is not there: removed, reported not installed.
  fs::remove_all(root / "punct-zh");
  auto r = app.invoke("sherpa_remove_model", {{"model", "punct-zh"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["models"][3]["installed"], false);
  EXPECT_EQ((*r)["download"], nullptr);
}

TEST_F(SherpaStoreCommands, SherpaCancelWaitsForTheTaskAndSendsNoError) {
  auto& entry = sherpa_store().catalog[2];
  entry.files.resize(1);
  entry.files[0].url = testing::serve_file(server, "/punct", {testing::model_bytes(500, 3), 100, 0ms, true});
  ASSERT_TRUE(sherpa::manager::start_download(sherpa_store(), 2));
  ASSERT_TRUE(app.shell.wait_event("sherpa:download-progress", 10s));
  EXPECT_EQ(error_of("sherpa_remove_model", {{"model", "punct-zh"}}), "A voice model download is already active");
  EXPECT_EQ(app.invoke("sherpa_cancel_download").value(), nullptr);
  EXPECT_FALSE(fs::exists(sherpa_store().root / "punct-en" / "model.int8.onnx.tmp"));
  EXPECT_EQ(app.invoke("sherpa_status").value()["download"], nullptr);
  EXPECT_TRUE(app.shell.events_named("sherpa:download-error").empty());
}

// ---------------------------------------------------------------- voiceprint

TEST_F(VoiceprintCommands, VoiceprintStatusAndRemoval) {
  fs::path print = account / "voiceprint.bin";
  EXPECT_EQ(voiceprint_status(app.managed.get()).dump(), R"({"enrolled":false,"recording":false})");
  EXPECT_EQ(app.invoke("voiceprint_remove").value(), nullptr);
  EXPECT_EQ(app.invoke("voiceprint_remove").value(), nullptr);

  fs::create_directories(print / "inner");  // a folder is no voiceprint, and stays
  EXPECT_EQ(app.invoke("voiceprint_status").value()["enrolled"], false);
  EXPECT_EQ(error_of("voiceprint_remove"), "the voiceprint could not be removed");
  EXPECT_TRUE(fs::exists(print / "inner"));
  fs::remove_all(print);

  testing::write_text(print, std::string(8, '\0'));
  EXPECT_EQ(app.invoke("voiceprint_status").value()["enrolled"], true);
  EXPECT_EQ(app.invoke("voiceprint_remove").value(), nullptr);
  EXPECT_FALSE(fs::exists(print));
}

TEST_F(VoiceprintCommands, EnrolmentIsSwitchedOff) {
  EXPECT_EQ(error_of("voice_enroll_start"), "此版本通过服务端提供语音识别，未启用本地声纹注册");
  EXPECT_EQ(error_of("voice_enroll_stop"), "no recording is in progress");
  EXPECT_EQ(app.invoke("voice_enroll_cancel").value(), nullptr);
  EXPECT_EQ(app.invoke("voiceprint_status").value()["recording"], false);
}

TEST_F(VoiceprintCommands, AStoppedRecordingIsCheckedAndTakenOut) {
  auto& s = app.managed.get();
  auto record = [&](std::vector<int16_t> samples) {
    vm::VoiceEnrolment recording;
    recording.samples->values = std::move(samples);
    recording.thread = std::thread([stop = recording.stop] {
      while (!stop->load()) std::this_thread::yield();
    });
    std::lock_guard lock(s.enrolment.lock);
    s.enrolment.recording = std::move(recording);
  };
  std::vector<int16_t> speech(48000, 0);
  std::fill(speech.begin(), speech.begin() + 14400, int16_t{-656});
  record(speech);
  EXPECT_EQ(app.invoke("voiceprint_status").value()["recording"], true);
  EXPECT_EQ(error_of("voice_enroll_stop"), "download the speaker diarization model first");
  // A failed stop does not put the recording back.
  EXPECT_EQ(error_of("voice_enroll_stop"), "no recording is in progress");

  testing::write_text(sherpa::catalog::models_dir(account) / "speaker-id" /
                          sherpa::catalog::sherpa_catalog()[1].files[0].name,
                      "x");
  record(speech);
  EXPECT_EQ(error_of("voice_enroll_stop"), "the voice sample could not be analyzed");

  record(speech);
  EXPECT_EQ(app.invoke("voice_enroll_cancel").value(), nullptr);
  EXPECT_EQ(app.invoke("voiceprint_status").value()["recording"], false);
}

TEST(Voiceprint, RecordingChecksInOrder) {
  auto samples = [](size_t count, size_t loud, int16_t level) {
    std::vector<int16_t> out(count, 0);
    std::fill(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(loud), level);
    return out;
  };
  struct Case {
    const char* name;
    std::vector<int16_t> recorded;
    std::optional<std::string> recorder_error;
    bool speaker_model;
    std::string failure;
  } cases[] = {
      {"empty", {}, std::nullopt, true, "the recording was too short — speak for a few seconds"},
      {"one sample short", samples(47999, 47999, 20000), std::nullopt, true,
       "the recording was too short — speak for a few seconds"},
      {"short with a recorder error", samples(100, 0, 0), "microphone lost", true, "microphone lost"},
      {"exactly 3 s and 30 % speech", samples(48000, 14400, 656), "ignored once long enough", false,
       "download the speaker diarization model first"},
      {"just under 30 %", samples(48000, 14399, 656), std::nullopt, true,
       "no speech was detected — try again in a quieter spot"},
      {"655 stays below 0.02", samples(48000, 48000, 655), std::nullopt, true,
       "no speech was detected — try again in a quieter spot"},
      {"negative samples count", samples(48000, 48000, -32768), std::nullopt, true,
       "the voice sample could not be analyzed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(enrolment_failure(c.recorded, c.recorder_error, c.speaker_model), c.failure) << c.name;
  }
}

}  // namespace
}  // namespace nelvo::commands::voice_models
