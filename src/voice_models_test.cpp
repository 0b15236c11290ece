#include "voice_models.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>

#include "shell/headless/headless_shell.hpp"
#include "support/child.hpp"
#include "support/http_server.hpp"
#include "support/model_files.hpp"

namespace nelvo::voice_models {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ServedFile;

// Records when each event was sent, for the pacing of progress events, and
// can hold the download task inside its first progress event.
class TimedShell : public shell::headless::HeadlessShell {
 public:
  base::Result<void> emit_json_text(std::string_view event, const std::string& payload) override {
    {
      std::unique_lock lock(m_);
      times_.push_back({std::string(event), std::chrono::steady_clock::now()});
      if (hold_ && event.ends_with("download-progress")) {
        held_ = true;
        cv_.notify_all();
        cv_.wait(lock, [&] { return !hold_; });
      }
    }
    return HeadlessShell::emit_json_text(event, payload);
  }
  std::vector<std::chrono::steady_clock::time_point> times(std::string_view event) const {
    std::lock_guard lock(m_);
    std::vector<std::chrono::steady_clock::time_point> out;
    for (const auto& [name, at] : times_)
      if (name == event) out.push_back(at);
    return out;
  }
  void hold() {
    std::lock_guard lock(m_);
    hold_ = true;
  }
  bool wait_held(std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, timeout, [&] { return held_; });
  }
  void let_go() {
    std::lock_guard lock(m_);
    hold_ = false;
    cv_.notify_all();
  }

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  bool hold_ = false;
  bool held_ = false;
  std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> times_;
};

class VoiceModels : public ::testing::Test {
 protected:
  void SetUp() override {
    auto built = init_whisper_models(account.path());
    ASSERT_TRUE(built) << built.error();
    store = *built;
    store->app.set(app);
  }
  void TearDown() override {
    server.release();
    cancel_download(*store);
  }

  // The tiny entry of the store's catalogue, pointed at `path` on the server.
  WhisperModel& point_at(const std::string& path, const ServedFile& file, uint64_t expected,
                         std::optional<std::string> digest = std::nullopt) {
    WhisperModel& m = store->catalog[0];
    m.url = testing::serve_file(server, path, file);
    m.bytes = expected;
    m.sha1 = digest.value_or(base::crypto::sha1_hex(file.body));
    return m;
  }

  // Runs the download task on the pool; gives up (and fails) after 20 s.
  ModelResult<> run(const WhisperModel& m, std::optional<AppHandle> with = std::nullopt,
                    base::CancellationToken token = {}) {
    if (!with) with = app;
    auto progress = std::make_shared<SharedProgress>(DownloadProgress{m.id, 0, m.bytes});
    auto task = base::spawn([=, this] { return run_download(m, store->root, *store->client, with, *store->install_lock,
                                                             token, progress); });
    auto done = task.join_for(20s);
    if (!done) {
      server.release();
      ADD_FAILURE() << "the download did not end";
      done = task.join();
    }
    return **done;
  }

  std::vector<std::string> error_messages() const {
    std::vector<std::string> out;
    for (const auto& e : shell.events_named("whisper:download-error")) {
      EXPECT_EQ(e.text, R"({"model":"tiny","message":)" + e.payload["message"].dump() + "}");
      out.push_back(e.payload["message"]);
    }
    return out;
  }

  fs::path final_path() const { return store->root / "ggml-tiny.bin"; }
  fs::path temp_path() const { return store->root / "ggml-tiny.bin.tmp"; }

  testing::LoopbackServer server;
  testing::TempDir account;
  TimedShell shell;
  std::atomic<int> refreshes{0};
  AppHandle app{&shell, [this] { ++refreshes; }};
  std::shared_ptr<WhisperModels> store;
};

TEST_F(VoiceModels, SizeWindowAndDigestDecideTheInstall) {
  const std::string body = testing::model_bytes(1000, 1);
  std::string upper_digest = base::crypto::sha1_hex(body);
  for (auto& c : upper_digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    std::string served;
    bool stall;  // a body that is never finished: only a check while it arrives can end the task
    std::optional<std::string> digest;
    std::optional<std::string> failure;
  } cases[] = {
      {"exact size", body, false, std::nullopt, std::nullopt},
      {"at the lower edge", body.substr(0, 900), false, std::nullopt, std::nullopt},
      {"at the upper edge", body + body.substr(0, 100), false, std::nullopt, std::nullopt},
      {"one byte over the bound", body + body.substr(0, 101), true, std::nullopt, "download verification failed"},
      {"short body", body.substr(0, 899), false, std::nullopt, "download verification failed"},
      {"digest in upper case", body, false, upper_digest, "download verification failed"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    shell.clear_events();
    fs::remove(final_path());
    ServedFile file{c.served, 100, 0ms, c.stall, 200};
    auto& m = point_at("/case" + std::to_string(n++), file, 1000, c.digest);
    auto r = run(m);
    EXPECT_FALSE(fs::exists(temp_path()));
    if (!c.failure) {
      ASSERT_TRUE(r) << r.error().detail;
      EXPECT_EQ(testing::file_text(final_path()), c.served);
      EXPECT_TRUE(error_messages().empty());
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, VoiceModelError::Kind::VerificationFailed);
      EXPECT_FALSE(fs::exists(final_path()));
      EXPECT_EQ(error_messages(), std::vector<std::string>{*c.failure});
    }
  }
  server.release();
  EXPECT_EQ(refreshes.load(), 3);
}

TEST_F(VoiceModels, HttpErrorsAndALeftoverTempFail) {
  auto& m = point_at("/missing", {testing::model_bytes(10, 2), 10, 0ms, false, 404}, 10);
  auto r = run(m);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, VoiceModelError::Kind::DownloadFailed);
  EXPECT_EQ(r.error().detail, "HTTP 404");
  EXPECT_FALSE(fs::exists(temp_path()));
  EXPECT_FALSE(fs::exists(final_path()));

  // A temporary file the start-up could not delete is never written through.
  auto& ok = point_at("/ok", {testing::model_bytes(10, 3)}, 10);
  testing::write_text(temp_path(), "left over");
  r = run(ok);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, VoiceModelError::Kind::DownloadFailed);
  EXPECT_EQ(testing::file_text(temp_path()), "left over");
  EXPECT_FALSE(fs::exists(final_path()));
  EXPECT_EQ(error_messages(), (std::vector<std::string>{"download failed", "download failed"}));
  EXPECT_EQ(refreshes.load(), 0);
}

TEST_F(VoiceModels, RedirectsAreFollowed) {
  const std::string body = testing::model_bytes(500, 4);
  testing::serve_file(server, "/cdn/ggml-tiny.bin", {body});
  testing::Reply moved = testing::Reply::text(302, "text/plain", "");
  moved.headers = {{"Location", "/cdn/ggml-tiny.bin"}};
  server.route("GET", "/resolve/main/ggml-tiny.bin", moved);
  WhisperModel& m = store->catalog[0];
  m.url = server.base_url() + "/resolve/main/ggml-tiny.bin";
  m.bytes = body.size();
  m.sha1 = base::crypto::sha1_hex(body);
  ASSERT_TRUE(run(m));
  EXPECT_EQ(testing::file_text(final_path()), body);
}

TEST_F(VoiceModels, WithoutAnAppHandleTheFileInstallsSilently) {
  const std::string body = testing::model_bytes(300, 5);
  auto& m = point_at("/quiet", {body}, 300);
  ASSERT_TRUE(run(m, AppHandle{}));
  EXPECT_EQ(testing::file_text(final_path()), body);
  EXPECT_TRUE(shell.events().empty());
  EXPECT_EQ(refreshes.load(), 0);
}

TEST_F(VoiceModels, ProgressComesAtOnceThenAtMostEvery150msAndEndsWithTheReceivedTotal) {
  const std::string body = testing::model_bytes(3000, 6);
  auto& m = point_at("/slow", {body, 100, 20ms, false, 200}, 3200);
  ASSERT_TRUE(run(m));
  auto events = shell.events_named("whisper:download-progress");
  auto times = shell.times("whisper:download-progress");
  ASSERT_GE(events.size(), 3u);
  ASSERT_EQ(times.size(), events.size());
  EXPECT_EQ(events.front().text, R"({"model":"tiny","received":100,"total":3200})");
  EXPECT_EQ(events.back().text, R"({"model":"tiny","received":3000,"total":3000})");
  for (size_t i = 1; i + 1 < times.size(); ++i) EXPECT_GE(times[i] - times[i - 1], 150ms) << i;
  for (size_t i = 0; i + 1 < events.size(); ++i) EXPECT_EQ(events[i].payload["total"], 3200);
}

TEST_F(VoiceModels, CancelKeepsTheInstalledCopyAndSendsNoError) {
  testing::write_text(final_path(), "old copy");
  point_at("/stalled", {testing::model_bytes(1000, 7), 100, 0ms, true, 200}, 2000);
  ASSERT_TRUE(start_download(*store, 0));
  ASSERT_TRUE(shell.wait_event("whisper:download-progress", 10s));
  cancel_download(*store);
  // The cancel returns once the task has ended and removed its temporary file.
  EXPECT_FALSE(fs::exists(temp_path()));
  EXPECT_EQ(testing::file_text(final_path()), "old copy");
  EXPECT_TRUE(shell.events_named("whisper:download-error").empty());
  EXPECT_EQ(collect_whisper_status(*store, std::nullopt).download, std::nullopt);
  EXPECT_EQ(refreshes.load(), 0);
  server.release();
}

TEST_F(VoiceModels, ACancelWaitingForItsTaskStillBlocksANewDownload) {
  point_at("/whole", {testing::model_bytes(400, 8)}, 400);
  // The task stays inside its first progress event, so it is still running
  // while the cancel waits for it.
  shell.hold();
  ASSERT_TRUE(start_download(*store, 0));
  ASSERT_TRUE(shell.wait_held(10s));
  std::thread cancel([&] { cancel_download(*store); });
  auto handle_taken = [&] {
    std::lock_guard lock(store->mutex);
    return store->active && !store->active->task;
  };
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!handle_taken() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_TRUE(handle_taken());

  auto again = start_download(*store, 1);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, VoiceModelError::Kind::AlreadyActive);
  EXPECT_TRUE(collect_whisper_status(*store, std::nullopt).download.has_value());

  shell.let_go();
  cancel.join();
  EXPECT_FALSE(collect_whisper_status(*store, std::nullopt).download.has_value());
  EXPECT_FALSE(fs::exists(final_path()));
  EXPECT_FALSE(fs::exists(temp_path()));
  EXPECT_TRUE(shell.events_named("whisper:download-error").empty());
  // The slot is free again.
  ASSERT_TRUE(start_download(*store, 0));
  cancel_download(*store);
}

TEST(VoiceModelsRecords, MessagesEventTextsAndHex) {
  using K = VoiceModelError::Kind;
  struct Case {
    K kind;
    const char* message;
    std::optional<std::string> event;
  } cases[] = {
      {K::AlreadyActive, "A voice model download is already active", "download is already active"},
      {K::Unknown, "Unknown voice model", "unknown voice model"},
      {K::CannotRemove, "Cannot remove the selected voice model", "cannot remove the selected voice model"},
      {K::Cancelled, "Download cancelled", std::nullopt},
      {K::DownloadFailed, "Voice model download failed", "download failed"},
      {K::VerificationFailed, "Downloaded model verification failed", "download verification failed"},
  };
  for (const auto& c : cases) {
    // The carried text shows in neither.
    VoiceModelError e{c.kind, "ggml-secret detail"};
    EXPECT_EQ(event_text(e), c.event);
    EXPECT_EQ(error_message(e), c.message);
  }
  EXPECT_EQ(to_hex(std::vector<uint8_t>{0x00, 0x0f, 0xff}), "000fff");
  EXPECT_EQ(to_hex(std::vector<uint8_t>{0x00, 0xab}), "00ab");
  EXPECT_EQ(to_hex({}), "");
  EXPECT_TRUE(download_failure({}));
  auto failed = download_failure(std::make_error_code(std::errc::no_space_on_device));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, K::DownloadFailed);
  EXPECT_FALSE(failed.error().detail.empty());
  EXPECT_EQ(serialize_download_progress({"base", 5, 148897792}).dump(),
            R"({"model":"base","received":5,"total":148897792})");
  EXPECT_EQ(serialize_download_error({"base", "download failed"}).dump(),
            R"({"model":"base","message":"download failed"})");
}


TEST(WhisperStore, ModelLookups) {
  struct Case {
    const char* name;
    const char* found;  // find_whisper_model's id, or null
    const char* file;   // resolve_model_file's answer, or null for the error
  } cases[] = {
      {" Tiny ", "tiny", "ggml-tiny.bin"},
      {"BASE", "base", "ggml-base.bin"},
      {"small", "small", "ggml-small.bin"},
      {" ggml-base.bin ", nullptr, "ggml-base.bin"},
      {"GGML-BASE.BIN", nullptr, nullptr},
      {"large", nullptr, nullptr},
      {"", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto* m = find_whisper_model(c.name);
    EXPECT_EQ(m ? m->id : "", c.found ? c.found : "");
    auto file = resolve_model_file(c.name);
    if (c.file) {
      EXPECT_EQ(file.value_or(""), c.file);
    } else {
      EXPECT_EQ(file.error(), std::string("invalid whisper model name: ") + c.name);
    }
  }
  const auto& catalog = whisper_catalog();
  ASSERT_EQ(catalog.size(), 3u);
  EXPECT_EQ(catalog[1].label, "Base");
  EXPECT_EQ(catalog[1].description, "Balanced speed and accuracy — the everyday pick.");
  EXPECT_EQ(catalog[2].bytes, 488636416u);
  for (const auto& m : catalog) {
    EXPECT_TRUE(m.url.starts_with("https://")) << m.url;
    EXPECT_TRUE(m.url.ends_with("resolve/main/" + m.filename)) << m.url;
    EXPECT_EQ(m.sha1.size(), 40u);
  }
}

TEST(WhisperStore, InstalledModelsKeepsOnlyGgmlBinFiles) {
  testing::TempDir dir;
  fs::path root = fs::path(dir.path()) / "models";
  EXPECT_TRUE(installed_models(root).empty());
  for (const char* name : {"ggml-tiny.bin.tmp", "ggml-tiny.BIN", "tiny.bin", "ggml-large.bin", "ggml-base.bin",
                           "ggml-\xff.bin", "ggml-notes.bin.txt"}) {
    testing::write_text(root / name, "x");  // "\xff" is not UTF-8
  }
  fs::create_directories(root / "ggml-x.bin");
  fs::create_symlink(root / "ggml-large.bin", root / "ggml-linked.bin");
  fs::create_symlink(root / "gone", root / "ggml-dangling.bin");
  EXPECT_EQ(installed_models(root), (std::vector<std::string>{"ggml-base.bin", "ggml-large.bin", "ggml-linked.bin"}));
}

TEST(WhisperStore, WhisperCliLookupOrder) {
  testing::TempDir dir;
  fs::path home = fs::path(dir.path()) / "whisper";
  fs::path side = fs::path(dir.path()) / "side" / "whisper-cli";
  fs::path on_path = fs::path(dir.path()) / "path-bin" / "whisper-cli";
  fs::path own = home / "bin" / "whisper-cli";
  fs::path cwd_stub = fs::path(dir.path()) / "cwd" / "whisper-cli";
  for (const auto& p : {own, cwd_stub}) testing::write_text(p, "#!/bin/sh\n");
  fs::create_directories(side.parent_path());
  fs::create_directories(on_path.parent_path());

  // The current folder holds a stub: empty and relative entries never reach it.
  struct CwdGuard {
    fs::path old = fs::current_path();
    ~CwdGuard() { fs::current_path(old); }
  } cwd;
  fs::current_path(cwd_stub.parent_path());
  testing::ScopedEnv path("PATH", "::.:cwd:" + on_path.parent_path().string());

  auto found = find_whisper_cli(side, home);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->path, own);
  EXPECT_EQ(found->source, WhisperCliSource::User);

  testing::write_text(on_path, "#!/bin/sh\n");
  found = find_whisper_cli(side, home);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->path, on_path);
  EXPECT_EQ(found->source, WhisperCliSource::Path);

  fs::create_directories(side);  // a folder is not a program
  EXPECT_EQ(find_whisper_cli(side, home)->source, WhisperCliSource::Path);
  fs::remove(side);
  testing::write_text(side, "#!/bin/sh\n");
  found = find_whisper_cli(side, home);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->path, side);
  EXPECT_EQ(found->source, WhisperCliSource::Bundled);

  fs::remove(on_path);
  fs::remove(own);
  EXPECT_EQ(find_whisper_cli(std::nullopt, home), std::nullopt);
  WhisperStatus none;
  none.models.push_back({"tiny", "ggml-tiny.bin", false, 78643200});
  EXPECT_EQ(serialize_whisper_status(none).dump(),
            R"({"binary":null,"binary_status":{"available":false,"source":null},)"
            R"("models":[{"id":"tiny","filename":"ggml-tiny.bin","installed":false,"bytes":78643200}],"download":null})");
}

TEST(WhisperStore, InitDeletesLeftoverTempsOnly) {
  testing::TempDir account;
  fs::path root = whisper_dir(account.path()) / "models";
  testing::write_text(root / "ggml-tiny.bin.tmp", "partial");
  testing::write_text(root / "ggml-base.bin", "kept");
  testing::write_text(root / "other.tmp", "kept");
  fs::create_directories(root / "ggml-small.bin.tmp");
  ASSERT_TRUE(init_whisper_models(account.path()));
  EXPECT_FALSE(fs::exists(root / "ggml-tiny.bin.tmp"));
  EXPECT_TRUE(fs::exists(root / "ggml-base.bin"));
  EXPECT_TRUE(fs::exists(root / "other.tmp"));
  EXPECT_TRUE(fs::is_directory(root / "ggml-small.bin.tmp"));

  testing::TempDir fresh;
  ASSERT_TRUE(init_whisper_models(fresh.path()));
  EXPECT_FALSE(fs::exists(whisper_dir(fresh.path())));  // nothing is created
}

}  // namespace
}  // namespace nelvo::voice_models
