#include "commands/files.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <fstream>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "support/app_fixture.hpp"

namespace nelvo::commands::files {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

TEST(CommandsFiles, SanitizedNames) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a/b\\c", "abc"},
      {std::string(100, 'x'), std::string(80, 'x')},
      {"   ", "d.md"},
      {"\x01\x02\x1f\x7f", "d.md"},
      {"\xc2\x85name\xc2\x9f", "name"},  // C1 controls go too
      {"  " + std::string(80, 'y'), std::string(78, 'y')},
      {"a:b?c*<>|\"", "a:b?c*<>|\""},
      {std::string(79, 'z') + "//" + "\xe6\x97\xa5\xe6\x9c\xac", std::string(79, 'z') + "\xe6\x97\xa5"},
      {"", "d.md"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_suggested_name(c.in, "d.md"), c.out) << c.in;
}

class CommandsExport : public ::testing::Test {
 protected:
  void SetUp() override {
    s_ = &app_.manage_with_data();
    app_.set_gate(state::Gate::Main);
  }
  fs::path root() const { return s_->account_dir; }
  void recording(const fs::path& p, size_t bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << std::string(bytes, 'w');
    app_.exec("INSERT OR REPLACE INTO sessions (id, type, audio_file, session_token, started_at, last_active_at) "
              "VALUES (1, 'listen', '" + p.string() + "', 'T', 1, 1)");
  }
  testing::AppFixture app_;
  state::AppState* s_ = nullptr;
};

TEST_F(CommandsExport, TextExportThroughTheDialog) {
  auto dest = root() / "out.md";
  app_.shell.set_save_dialog_answer(dest.string());
  EXPECT_EQ(app_.invoke("save_text_file", {{"suggestedName", "a/b"}, {"contents", "# hi\r\n"}}).value(), dest.string());
  EXPECT_EQ(base::read_file(dest).value(), "# hi\r\n");
  auto dialogs = app_.shell.save_dialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].filter_name, "Markdown");
  EXPECT_EQ(dialogs[0].extensions, std::vector<std::string>{"md"});
  EXPECT_EQ(dialogs[0].proposed_name, "ab");
  EXPECT_EQ(dialogs[0].title, "");

  // Replacing keeps the file's mode; empty contents give an empty file.
  ::chmod(dest.c_str(), 0600);
  EXPECT_EQ(app_.invoke("save_text_file", {{"suggestedName", ""}, {"contents", ""}}).value(), dest.string());
  EXPECT_EQ(base::read_file(dest).value(), "");
  EXPECT_EQ(fs::status(dest).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(app_.shell.save_dialogs()[1].proposed_name, "nelvo-export.md");

  app_.shell.set_save_dialog_answer(std::nullopt);
  EXPECT_EQ(app_.invoke("save_text_file", {{"suggestedName", "x"}, {"contents", "y"}}).value(), nullptr);
}

TEST_F(CommandsExport, FailedTextWriteLeavesTheChosenFileAlone) {
  auto folder = root() / "chosen";
  fs::create_directories(folder);
  auto dest = folder / "keep.md";
  std::ofstream(dest) << "original";
  app_.shell.set_save_dialog_answer(dest.string());
  // A file-size limit makes the write fail part-way, whoever runs the test. It
  // and its signal stay in a child process, away from the other tests' files.
  int code = testing::run_forked([&] {
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small {};
    if (::getrlimit(RLIMIT_FSIZE, &small) != 0) return 2;
    small.rlim_cur = 1024;
    if (::setrlimit(RLIMIT_FSIZE, &small) != 0) return 3;
    auto r = app_.invoke("save_text_file", {{"suggestedName", "x"}, {"contents", std::string(8192, 'n')}});
    return r ? 1 : 0;
  });
  ASSERT_EQ(code, 0);
  EXPECT_EQ(base::read_file(dest).value(), "original");
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator{}), 1);
  // A missing folder is the system's error, and nothing is created.
  app_.shell.set_save_dialog_answer((root() / "nope" / "x.md").string());
  EXPECT_FALSE(app_.invoke("save_text_file", {{"suggestedName", "x"}, {"contents", "new"}}));
  EXPECT_FALSE(fs::exists(root() / "nope"));
}

// A writable file in a folder that takes no new file (no temporary file can
// be made beside it) is written in place.
TEST(CommandsFilesExport, WritableFileInAReadOnlyFolderIsWrittenInPlace) {
  testing::TempDir dir;
  fs::path folder = fs::path(dir.path()) / "read-only";
  fs::create_directory(folder);
  fs::path dest = folder / "notes.md";
  std::ofstream(dest) << "older and longer contents";
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::permissions(dest, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read |
                            fs::perms::others_write);
  fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::others_read |
                              fs::perms::others_exec);
  shell::headless::HeadlessShell shell;
  shell.set_save_dialog_answer(dest.string());
  // Root passes every permission check, so the child then runs as nobody.
  const bool root = ::geteuid() == 0;
  int code = testing::run_forked([&] {
    if (root && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return 2;
    if (::access(folder.c_str(), W_OK) == 0) return 3;  // the folder must refuse new files
    auto r = pick_and_write_text(shell, "notes", "new");
    return r && *r && **r == dest.string() ? 0 : 4;
  });
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add);
  ASSERT_EQ(code, 0);
  EXPECT_EQ(base::read_file(dest).value(), "new");
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator{}), 1);
}

TEST_F(CommandsExport, AudioExportChecks) {
  app_.exec("INSERT INTO sessions (id, type, session_token, started_at, last_active_at) VALUES (2, 'ask', 'T', 1, 1)");
  for (int id : {2, 99}) {
    auto r = app_.invoke("save_audio_file", {{"sessionId", id}, {"suggestedName", "m"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "No audio recording for this session");
  }
  auto wav = root() / "audios" / "s.wav";
  recording(wav, 44);
  auto r = app_.invoke("save_audio_file", {{"sessionId", 1}, {"suggestedName", "m"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "This session has no recorded audio");

  recording(wav, 45);
  app_.shell.set_save_dialog_answer(wav.string());
  r = app_.invoke("save_audio_file", {{"sessionId", 1}, {"suggestedName", "m"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Choose a different destination from the original recording");
  EXPECT_EQ(fs::file_size(wav), 45u);
  EXPECT_EQ(app_.shell.save_dialogs().back().filter_name, "WAV audio");
  EXPECT_EQ(app_.shell.save_dialogs().back().extensions, std::vector<std::string>{"wav"});

  auto dest = root() / "exported.wav";
  std::ofstream(dest) << "old";
  app_.shell.set_save_dialog_answer(dest.string());
  EXPECT_EQ(app_.invoke("save_audio_file", {{"sessionId", 1}, {"suggestedName", "  "}}).value(), dest.string());
  EXPECT_EQ(fs::file_size(dest), 45u);
  EXPECT_EQ(app_.shell.save_dialogs().back().proposed_name, "nelvo-export.wav");

  app_.shell.set_save_dialog_answer((root() / "no" / "such" / "x.wav").string());
  r = app_.invoke("save_audio_file", {{"sessionId", 1}, {"suggestedName", "m"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Could not export audio recording");
}

TEST_F(CommandsExport, AudioOutsideTheAudioFolderIsRefused) {
  testing::TempDir elsewhere;
  auto outside = fs::path(elsewhere.path()) / "x.wav";
  fs::create_directories(root() / "audios");
  recording(outside, 100);
  auto r = app_.invoke("save_audio_file", {{"sessionId", 1}, {"suggestedName", "m"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Audio recording is outside the Nelvo audio directory");
  // Through a link inside the folder, too.
  fs::create_symlink(outside, root() / "audios" / "link.wav");
  recording(root() / "audios" / "link.wav", 0);
  std::ofstream(outside, std::ios::binary) << std::string(100, 'w');
  r = app_.invoke("save_audio_file", {{"sessionId", 1}, {"suggestedName", "m"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Audio recording is outside the Nelvo audio directory");
  EXPECT_TRUE(app_.shell.save_dialogs().empty());
}

TEST_F(CommandsExport, DroppedOutsideTheWorkspace) {
  app_.set_gate(state::Gate::NeedsPermission);
  base::log::Capture logs;
  EXPECT_EQ(app_.invoke("save_text_file", {{"suggestedName", "x"}, {"contents", "y"}}).value(), nullptr);
  EXPECT_EQ(app_.invoke("save_audio_file", {{"sessionId", 1}, {"suggestedName", "m"}}).value(), nullptr);
  EXPECT_TRUE(logs.contains("save_text_file dropped while gate != Main"));
  EXPECT_TRUE(logs.contains("save_audio_file dropped while gate != Main"));
  EXPECT_TRUE(app_.shell.save_dialogs().empty());
  // Arguments are decoded before the gate is read.
  auto r = app_.invoke("save_text_file", {{"suggestedName", "x"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "invalid args `contents` for command `save_text_file`: command save_text_file missing required key contents");
}

}  // namespace
}  // namespace nelvo::commands::files
