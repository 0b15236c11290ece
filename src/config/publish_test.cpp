#include "config/publish.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "config/json.hpp"
#include "config/load.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/child.hpp"

namespace nelvo::config {
namespace {

using nelvo::testing::TempDir;

TEST(ConfigPublish, AnnouncesTheSavedRecordToEveryWindow) {
  TempDir dir;
  shell::headless::HeadlessShell shell;
  Publisher publisher(shell);
  Config c;
  c.app.appearance = "dark";
  auto saved = publisher.save(c, config_path(dir.path()));
  ASSERT_TRUE(saved.has_value()) << saved.error();
  c.app.appearance = "light";  // later edits do not reach the snapshot
  EXPECT_TRUE(publisher.announce(*saved));

  auto events = shell.events_named("config:changed");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].label, "");
  EXPECT_EQ(events[0].payload["app"]["appearance"], "dark");
  // Sent as text, so the record's field order survives.
  EXPECT_TRUE(events[0].text.starts_with("{\"app\":{\"onboarding_done\":false,\"appearance\":\"dark\""));
  EXPECT_TRUE(events[0].text.ends_with("\"mcp\":{}}"));
  EXPECT_EQ(load(dir.path()).app.appearance, "dark");

  // An announcement is sent once.
  EXPECT_FALSE(publisher.announce(*saved));
  EXPECT_EQ(shell.events_named("config:changed").size(), 1u);
}

TEST(ConfigPublish, FailedRenameAnnouncesNothing) {
  TempDir dir;
  shell::headless::HeadlessShell shell;
  Publisher publisher(shell);
  const auto path = config_path(dir.path());
  // A non-empty directory in the target's place makes the rename fail.
  std::filesystem::create_directories(path / "keep");
  auto saved = publisher.save(default_config(), path);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error(), "Is a directory");  // the system's text alone
  EXPECT_TRUE(shell.events_named("config:changed").empty());
  EXPECT_TRUE(std::filesystem::is_directory(path / "keep"));

  // The failed save took no sequence number: the next one is announced.
  std::filesystem::remove_all(path);
  auto next = publisher.save(default_config(), path);
  ASSERT_TRUE(next.has_value());
  EXPECT_TRUE(publisher.announce(*next));
}

TEST(ConfigPublish, AnOlderSnapshotIsDroppedAfterANewerOne) {
  TempDir dir;
  shell::headless::HeadlessShell shell;
  Publisher publisher(shell);
  Config c;
  c.app.accent = "#000001";
  auto first = publisher.save(c, config_path(dir.path()));
  c.app.accent = "#000002";
  auto second = publisher.save(c, config_path(dir.path()));
  ASSERT_TRUE(first && second);
  // The second saver reaches its announcement first.
  EXPECT_TRUE(publisher.announce(*second));
  EXPECT_FALSE(publisher.announce(*first));
  auto events = shell.events_named("config:changed");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload["app"]["accent"], "#000002");
}

TEST(ConfigPublish, ConcurrentSavesAnnounceInOrder) {
  TempDir dir;
  shell::headless::HeadlessShell shell;
  Publisher publisher(shell);
  std::mutex config_lock;
  Config live;
  int counter = 0;

  constexpr int kThreads = 6;
  constexpr int kSaves = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kSaves; ++i) {
        std::unique_lock lock(config_lock);
        live.recording.summary_prompt = std::to_string(++counter);
        auto saved = publisher.save(live, config_path(dir.path()));
        lock.unlock();
        ASSERT_TRUE(saved.has_value()) << saved.error();
        publisher.announce(*saved);
      }
    });
  }
  for (auto& t : threads) t.join();

  auto events = shell.events_named("config:changed");
  ASSERT_FALSE(events.empty());
  int last = 0;
  for (const auto& e : events) {
    const int n = std::stoi(e.payload["recording"]["summary_prompt"].get<std::string>());
    EXPECT_GT(n, last) << "an older snapshot was announced after a newer one";
    last = n;
  }
  // Pages end on what the file holds.
  EXPECT_EQ(last, kThreads * kSaves);
  EXPECT_EQ(load(dir.path()).recording.summary_prompt, std::to_string(last));
}

}  // namespace
}  // namespace nelvo::config
