#include "sherpa_models/manager.hpp"

#include <gtest/gtest.h>

#include "sherpa_models/catalog.hpp"
#include "sherpa_models/download.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/child.hpp"
#include "support/http_server.hpp"
#include "support/model_files.hpp"

namespace nelvo::sherpa_models {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using catalog::SherpaModel;
using testing::ServedFile;

TEST(SherpaStore, IdsEqualNormalisesOnlyAsciiCaseSpacesHyphensAndUnderscores) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"SenseVoice", "sense-voice", true},
      {"sense_voice", "sense-voice", true},
      {"Sense Voice", "sense-voice", true},
      {"  sense-voice\t", "sense-voice", true},
      {"PUNCT_EN", "punct-en", true},
      {"sensevoice2", "sense-voice", false},
      {"Ｓense-voice", "sense-voice", false},  // only A-Z are lowered
      {"Ä", "ä", false},
      {"", " - _ ", true},
  };
  for (const auto& c : cases) EXPECT_EQ(catalog::ids_equal(c.a, c.b), c.equal) << c.a << " / " << c.b;
  EXPECT_EQ(catalog::normalize_id(" Sense_Voice "), "sensevoice");
}

TEST(SherpaStore, CatalogueLookupsAndInstalledState) {
  const auto& all = catalog::sherpa_catalog();
  ASSERT_EQ(all.size(), 4u);
  std::vector<uint64_t> bytes;
  size_t files = 0;
  for (const auto& m : all) {
    bytes.push_back(m.bytes());
    files += m.files.size();
    for (const auto& f : m.files) {
      EXPECT_TRUE(f.url.starts_with("https://")) << f.url;
      EXPECT_TRUE(catalog::is_known_digest(f.sha256)) << m.id << "/" << f.name;
    }
  }
  EXPECT_EQ(bytes, (std::vector<uint64_t>{238075295, 28281164, 7639930, 75519198}));
  EXPECT_EQ(files, 7u);
  EXPECT_EQ(all[0].files[0].sha256, "12ca1a2ae7ecf3e0019ef2822307ee0b5cadc9196569e379b4c4026f8205276d");
  const std::string digest(64, 'a');
  for (const auto& [text, known] : std::vector<std::pair<std::string, bool>>{
           {digest, true}, {"", false}, {digest.substr(1), false}, {digest + "a", false}, {"A" + digest.substr(1), false},
           {"g" + digest.substr(1), false}}) {
    EXPECT_EQ(catalog::is_known_digest(text), known) << text;
  }
  EXPECT_TRUE(all[0].files[0].url.ends_with("resolve/main/model.int8.onnx"));
  EXPECT_EQ(all[3].label, "Punctuation (中文)");

  ASSERT_NE(catalog::find_stt_model("SenseVoice"), nullptr);
  EXPECT_EQ(catalog::find_stt_model("SenseVoice")->id, "sense-voice");
  EXPECT_EQ(catalog::find_stt_model("punct-en"), nullptr);  // not a speech model
  EXPECT_EQ(catalog::find_model("Punct En")->index, 2);

  testing::TempDir account;
  fs::path root = catalog::models_dir(account.path());
  EXPECT_EQ(root, fs::path(account.path()) / "models" / "sherpa" / "models");
  EXPECT_EQ(catalog::speaker_model_path(root), std::nullopt);
  fs::path speaker = root / "speaker-id" / all[1].files[0].name;
  fs::create_directories(speaker);  // a folder of that name is no model
  EXPECT_EQ(catalog::speaker_model_path(root), std::nullopt);
  EXPECT_FALSE(manager::is_installed(root, all[1]));
  fs::remove(speaker);
  testing::write_text(speaker, "x");
  EXPECT_EQ(catalog::speaker_model_path(root), speaker);
  EXPECT_TRUE(manager::is_installed(root, all[1]));

  // Two of three files: not installed.
  testing::write_text(root / "sense-voice" / "model.int8.onnx", "x");
  testing::write_text(root / "sense-voice" / "tokens.txt", "x");
  EXPECT_FALSE(manager::is_installed(root, all[0]));
  testing::write_text(root / "sense-voice" / "silero_vad.onnx", "x");
  EXPECT_TRUE(manager::is_installed(root, all[0]));
}

TEST(SherpaStore, InitDeletesLeftoverTempsOfCatalogueFiles) {
  testing::TempDir account;
  fs::path root = catalog::models_dir(account.path());
  testing::write_text(root / "sense-voice" / "tokens.txt.tmp", "partial");
  testing::write_text(root / "punct-en" / "bpe.vocab", "kept");
  testing::write_text(root / "punct-en" / "other.tmp", "kept");
  auto store = manager::init_sherpa_models(account.path());
  ASSERT_TRUE(store) << store.error();
  EXPECT_EQ((*store)->root, root);
  EXPECT_FALSE(fs::exists(root / "sense-voice" / "tokens.txt.tmp"));
  EXPECT_TRUE(fs::exists(root / "punct-en" / "bpe.vocab"));
  EXPECT_TRUE(fs::exists(root / "punct-en" / "other.tmp"));
  const auto& options = (*store)->client->options();
  EXPECT_EQ(options.connect_timeout, std::chrono::milliseconds(15000));
  EXPECT_EQ(options.read_idle_timeout, std::chrono::milliseconds(60000));
  EXPECT_EQ(options.overall_timeout, std::nullopt);
  EXPECT_TRUE(options.follow_redirects);
}

// A store in a temp account whose catalogue points at a loopback server.
class SherpaStoreDownloads : public ::testing::Test {
 protected:
  void SetUp() override {
    auto built = manager::init_sherpa_models(account.path());
    ASSERT_TRUE(built) << built.error();
    store = *built;
    store->app.set(voice_models::AppHandle{&shell, [this] { on_refresh(); }});
  }
  void TearDown() override {
    server.release();
    manager::cancel_download(*store);
  }

  // Serves each body as one file of entry `index` (replacing its file list).
  void serve(uint8_t index, const std::vector<ServedFile>& files) {
    SherpaModel& entry = store->catalog[index];
    entry.files.clear();
    for (size_t i = 0; i < files.size(); ++i) {
      std::string name = "file" + std::to_string(i) + ".onnx";
      entry.files.push_back({name, testing::serve_file(server, "/" + entry.id + "/" + name, files[i]),
                             base::crypto::sha256_hex(files[i].body), files[i].body.size()});
    }
  }
  void install(uint8_t index) {
    for (const auto& f : store->catalog[index].files)
      testing::write_text(store->root / store->catalog[index].id / f.name, "x");
  }
  std::vector<std::string> progress_texts() const {
    std::vector<std::string> out;
    for (const auto& e : shell.events_named("sherpa:download-progress")) out.push_back(e.text);
    return out;
  }
  std::function<void()> on_refresh = [] {};
  testing::LoopbackServer server;
  testing::TempDir account;
  shell::headless::HeadlessShell shell;
  std::shared_ptr<manager::SherpaModels> store;
};

TEST_F(SherpaStoreDownloads, EveryFileIsFetchedWithProgressOverTheWholeEntry) {
  std::vector<ServedFile> files{{testing::model_bytes(300, 1), 100}, {testing::model_bytes(200, 2), 100}};
  serve(2, files);
  fs::path folder = store->root / "punct-en";
  testing::write_text(folder / "file0.onnx", "an older copy is fetched again");
  auto [refreshed, refreshes] = base::channel<int>();
  on_refresh = [tx = refreshed]() mutable { tx.try_send(1); };
  ASSERT_TRUE(manager::start_download(*store, 2));
  // The task empties the slot, then refreshes the readiness.
  ASSERT_TRUE(refreshes.recv_for(10s));
  EXPECT_FALSE(manager::collect_status(*store).download);
  EXPECT_EQ(testing::file_text(folder / "file0.onnx"), files[0].body);
  EXPECT_EQ(testing::file_text(folder / "file1.onnx"), files[1].body);
  EXPECT_TRUE(manager::is_installed(store->root, store->catalog[2]));

  auto texts = progress_texts();
  ASSERT_GE(texts.size(), 5u);
  // At once for each file's first chunk, each file's install, then the bytes actually received.
  EXPECT_EQ(texts.front(), R"({"model":"punct-en","received":100,"total":500})");
  EXPECT_NE(std::find(texts.begin(), texts.end(), R"({"model":"punct-en","received":300,"total":500})"), texts.end());
  EXPECT_NE(std::find(texts.begin(), texts.end(), R"({"model":"punct-en","received":400,"total":500})"), texts.end());
  EXPECT_EQ(texts[texts.size() - 2], R"({"model":"punct-en","received":500,"total":500})");
  EXPECT_EQ(texts.back(), R"({"model":"punct-en","received":500,"total":500})");
  uint64_t last = 0;
  for (const auto& e : shell.events_named("sherpa:download-progress")) {
    EXPECT_GE(e.payload["received"].get<uint64_t>(), last);
    last = e.payload["received"];
  }
  EXPECT_TRUE(shell.events_named("sherpa:download-error").empty());
}

TEST_F(SherpaStoreDownloads, ALaterFailureKeepsEarlierFilesAndReportsIt) {
  serve(0, {{testing::model_bytes(100, 3)}, {testing::model_bytes(100, 4), 256, 0ms, false, 404}, {"never asked"}});
  ASSERT_TRUE(manager::start_download(*store, 0));
  ASSERT_TRUE(shell.wait_event("sherpa:download-error", 10s));
  EXPECT_FALSE(manager::collect_status(*store).download);
  fs::path folder = store->root / "sense-voice";
  EXPECT_TRUE(fs::exists(folder / "file0.onnx"));
  EXPECT_FALSE(fs::exists(folder / "file1.onnx.tmp"));
  EXPECT_FALSE(fs::exists(folder / "file2.onnx"));
  EXPECT_FALSE(manager::is_installed(store->root, store->catalog[0]));
  auto errors = shell.events_named("sherpa:download-error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].text, R"({"model":"sense-voice","message":"download failed"})");
  EXPECT_EQ(server.requests().size(), 2u);  // the third file was never asked for
}

TEST_F(SherpaStoreDownloads, AModelWithAnUnknownDigestIsRefusedBeforeAnyRequest) {
  serve(0, {{testing::model_bytes(100, 3)}, {testing::model_bytes(100, 4)}});
  store->catalog[0].files[1].sha256.clear();
  ASSERT_TRUE(manager::start_download(*store, 0));
  auto error = shell.wait_event("sherpa:download-error", 10s);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->text, R"({"model":"sense-voice","message":"download verification failed"})");
  EXPECT_TRUE(server.requests().empty());
  EXPECT_FALSE(fs::exists(store->root / "sense-voice"));
  EXPECT_TRUE(shell.events_named("sherpa:download-progress").empty());
}

TEST_F(SherpaStoreDownloads, StatusDuringADownloadAndAfterIt) {
  serve(3, {{testing::model_bytes(1000, 5), 100, 0ms, true}});
  store->catalog[3].files[0].size = 75519198;  // the catalogue's total while the test body stalls
  ASSERT_TRUE(manager::start_download(*store, 3));
  ASSERT_TRUE(shell.wait_event("sherpa:download-progress", 10s));
  auto during = manager::collect_status(*store);
  ASSERT_TRUE(during.download);
  EXPECT_EQ(during.download->model, "punct-zh");
  EXPECT_EQ(during.download->total, 75519198u);
  EXPECT_GT(during.download->received, 0u);
  EXPECT_FALSE(manager::start_download(*store, 2));

  manager::cancel_download(*store);
  EXPECT_FALSE(fs::exists(store->root / "punct-zh" / "file0.onnx.tmp"));
  EXPECT_TRUE(shell.events_named("sherpa:download-error").empty());
  auto after = manager::serialize_status(manager::collect_status(*store));
  EXPECT_EQ(after["download"], nullptr);
  EXPECT_EQ(after["models"][3].dump(),
            R"x({"id":"punct-zh","label":"Punctuation (中文)","description":"Restores Chinese punctuation in Chinese )x"
            R"x(and mixed text.","bytes":75519198,"kind":"punctuation","installed":false})x");
  // A cancel with nothing running returns at once.
  manager::cancel_download(*store);
}

TEST_F(SherpaStoreDownloads, PunctuationModelsFollowTheSpeechModelOnceEach) {
  serve(2, {{testing::model_bytes(200, 6)}});
  serve(3, {{testing::model_bytes(200, 7), 256, 0ms, false, 404}});
  on_refresh = [this] { manager::start_missing_punctuation(*store, "sherpa", "sense-voice"); };

  // Not while another provider is chosen, nor before the speech model is installed.
  EXPECT_EQ(manager::start_missing_punctuation(*store, "whisper", "sense-voice"), std::nullopt);
  EXPECT_EQ(manager::start_missing_punctuation(*store, "sherpa", "sense-voice"), std::nullopt);
  install(0);

  // punct-en first; while it runs nothing else starts. The task waits at the
  // install lock, so it is still running.
  std::unique_lock installing(*store->install_lock);
  EXPECT_EQ(manager::start_missing_punctuation(*store, "sherpa", "Sense_Voice"), std::optional<uint8_t>(2));
  EXPECT_EQ(manager::start_missing_punctuation(*store, "sherpa", "sense-voice"), std::nullopt);
  installing.unlock();

  // Its success refreshes the readiness, which starts punct-zh; that one fails.
  auto error = shell.wait_event("sherpa:download-error", 10s);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->payload["model"], "punct-zh");
  EXPECT_TRUE(manager::is_installed(store->root, store->catalog[2]));
  // A failed model is not retried in this run.
  EXPECT_EQ(manager::start_missing_punctuation(*store, "sherpa", "sense-voice"), std::nullopt);
  std::vector<std::string> paths;
  for (const auto& r : server.requests()) paths.push_back(r.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/punct-en/file0.onnx", "/punct-zh/file0.onnx"}));
  std::lock_guard lock(store->slot->mutex);
  EXPECT_EQ(store->slot->requested, (std::vector<uint8_t>{2, 3}));
}

TEST_F(SherpaStoreDownloads, NoPunctuationModelStartsWhileAnotherDownloadRuns) {
  serve(0, {{testing::model_bytes(100, 8), 100, 0ms, true}});
  install(0);
  // The speech model is fetched again: while it runs, no punctuation model starts.
  ASSERT_TRUE(manager::start_download(*store, 0));
  EXPECT_EQ(manager::start_missing_punctuation(*store, "sherpa", "sense-voice"), std::nullopt);
  {
    std::lock_guard lock(store->slot->mutex);
    EXPECT_TRUE(store->slot->requested.empty());
  }
  manager::cancel_download(*store);
  serve(2, {{testing::model_bytes(50, 9)}});
  EXPECT_EQ(manager::start_missing_punctuation(*store, "sherpa", "sense-voice"), std::optional<uint8_t>(2));
}

}  // namespace
}  // namespace nelvo::sherpa_models
