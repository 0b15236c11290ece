#include "commands/sessions.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "session_lifecycle.hpp"
#include "storage/sessions.hpp"
#include "support/app_fixture.hpp"

namespace nelvo::commands::sessions {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class CommandsSessions : public ::testing::Test {
 protected:
  void SetUp() override { s_ = &app_.manage_with_data(); }
  testing::AppFixture app_;
  state::AppState* s_ = nullptr;
};

TEST_F(CommandsSessions, ListOrdersByActivityAndDerivesTitles) {
  EXPECT_EQ(app_.invoke("session_list").value(), json::array());
  std::string sixty_one(61, 'q');
  app_.exec(
      "INSERT INTO sessions (id, type, title, audio_file, stt, session_token, started_at, ended_at, last_active_at) "
      "VALUES (1, 'ask', 'Kept', NULL, NULL, 'T', 1, NULL, 10),"
      " (2, 'ask', NULL, NULL, NULL, 'T', 1, 5, 10),"
      " (3, 'ask', NULL, NULL, NULL, 'T', 1, NULL, 30),"
      " (4, 'listen', NULL, '/a.wav', 'deepgram', 'T', 1, NULL, 20),"
      " (5, 'listen', NULL, NULL, NULL, 'T', 1, NULL, 5),"
      " (6, 'ask', NULL, NULL, NULL, 'T', 1, NULL, 4)");
  app_.exec("INSERT INTO messages (session_id, role, content, ts) VALUES (2, 'assistant', 'a', 1), (2, 'user', '" +
            sixty_one + "', 2), (2, 'user', 'later', 3), (3, 'user', '', 1)");
  app_.exec(
      "INSERT INTO summaries (session_id, tldr, bullets, follow_ups, topic, created_at, updated_at) VALUES"
      " (4, 't', '[]', '[]', 'Budget', 1, 1), (5, 't', '[]', '[]', NULL, 1, 1)");
  auto list = app_.invoke("session_list").value();
  ASSERT_EQ(list.size(), 6u);
  std::vector<int> ids;
  for (auto& item : list) ids.push_back(item["id"].get<int>());
  EXPECT_EQ(ids, (std::vector<int>{3, 4, 2, 1, 5, 6}));
  EXPECT_EQ(list[0]["title"], "");
  EXPECT_EQ(list[1]["title"], "Budget");
  EXPECT_EQ(list[1]["audio_file"], "/a.wav");
  EXPECT_EQ(list[1]["stt"], "deepgram");
  EXPECT_EQ(list[1]["kind"], "listen");
  EXPECT_EQ(list[2]["title"], std::string(60, 'q'));
  EXPECT_EQ(list[2]["ended_at"], 5);
  EXPECT_EQ(list[3]["title"], "Kept");
  EXPECT_EQ(list[3]["ended_at"], nullptr);
  EXPECT_EQ(list[4]["title"], nullptr);
  EXPECT_EQ(list[5]["title"], nullptr);
}

TEST_F(CommandsSessions, ReadersAndTheirArgumentErrors) {
  app_.exec("INSERT INTO sessions (id, type, session_token, started_at, last_active_at) VALUES (1, 'listen', 'T', 1, 1)");
  for (int i = 0; i < 7; ++i) {
    app_.exec("INSERT INTO transcripts (session_id, speaker, content, ts) VALUES (1, 'me', 'line" + std::to_string(i) +
              "', " + std::to_string(i) + ")");
  }
  EXPECT_EQ(app_.invoke("transcripts_for", {{"id", 1}}).value().size(), 7u);
  EXPECT_EQ(app_.invoke("transcripts_for", {{"id", 1}, {"limit", nullptr}}).value().size(), 7u);
  EXPECT_EQ(app_.invoke("transcripts_for", {{"id", 1}, {"limit", 0}}).value(), json::array());
  auto five = app_.invoke("transcripts_for", {{"id", 1}, {"limit", 5}}).value();
  ASSERT_EQ(five.size(), 5u);
  EXPECT_EQ(five[0]["content"], "line0");
  auto bad = app_.invoke("transcripts_for", {{"id", 1}, {"limit", -1}});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("invalid args `limit` for command `transcripts_for`: ")) << bad.error();

  EXPECT_EQ(app_.invoke("summary_latest", {{"id", 1}}).value(), nullptr);
  // Bytes that are not UTF-8 reach the page replaced, not as a failed reply.
  app_.exec("INSERT INTO messages (session_id, role, content, ts) VALUES (1, 'user', CAST(X'41C328' AS TEXT), 1)");
  auto messages = app_.invoke("session_get", {{"id", 1}}).value();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0]["content"], "A\xEF\xBF\xBD(");
  EXPECT_EQ(messages[0]["attachments"], json::array());
  EXPECT_EQ(app_.invoke("session_get", {{"id", 99}}).value(), json::array());
  auto missing = app_.invoke("session_get");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "invalid args `id` for command `session_get`: command session_get missing required key id");
  EXPECT_FALSE(app_.invoke("session_get", {{"id", "1"}}));
  EXPECT_FALSE(app_.invoke("session_end_active", {{"kind", 1}}));
}

TEST_F(CommandsSessions, EndActiveEndsOnlyTheNewestOpenSession) {
  EXPECT_EQ(app_.invoke("session_end_active", {{"kind", "ask"}}).value(), false);
  app_.exec(
      "INSERT INTO sessions (id, type, session_token, started_at, last_active_at) VALUES"
      " (1, 'listen', 'T', 1, 1), (2, 'listen', 'T', 1, 2)");
  EXPECT_EQ(app_.invoke("session_end_active", {{"kind", "listen"}}).value(), true);
  EXPECT_EQ(app_.int_of("SELECT COUNT(*) FROM sessions WHERE ended_at IS NULL"), 1);
  EXPECT_EQ(app_.int_of("SELECT id FROM sessions WHERE ended_at IS NULL"), 1);
  EXPECT_EQ(app_.invoke("session_end_active", {{"kind", "nonsense"}}).value(), false);
}

TEST_F(CommandsSessions, ResumeReopensAnAskSessionAlone) {
  app_.exec(
      "INSERT INTO sessions (id, type, session_token, started_at, ended_at, last_active_at) VALUES"
      " (1, 'ask', 'T', 1, 5, 7), (2, 'ask', 'T', 1, NULL, 8), (3, 'listen', 'T', 1, 4, 9)");
  EXPECT_EQ(app_.invoke("session_resume", {{"id", 3}}).value(), false);
  EXPECT_EQ(app_.invoke("session_resume", {{"id", 42}}).value(), false);
  EXPECT_EQ(app_.int_of("SELECT ended_at FROM sessions WHERE id = 3"), 4);
  EXPECT_EQ(app_.int_of("SELECT COUNT(*) FROM sessions WHERE ended_at IS NULL"), 1);

  EXPECT_EQ(app_.invoke("session_resume", {{"id", 1}}).value(), true);
  EXPECT_EQ(app_.int_of("SELECT ended_at IS NULL FROM sessions WHERE id = 1"), 1);
  EXPECT_EQ(app_.int_of("SELECT last_active_at FROM sessions WHERE id = 1"), 7);
  EXPECT_EQ(app_.int_of("SELECT ended_at IS NOT NULL FROM sessions WHERE id = 2"), 1);
  EXPECT_EQ(app_.invoke("session_resume", {{"id", 1}}).value(), true);
}

class CommandsSessionDelete : public CommandsSessions {
 protected:
  fs::path make_file(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "data";
    return p;
  }
  // Session 1 with a recording and two messages with an attachment each.
  void seed(const fs::path& audio, const fs::path& a1, const fs::path& a2) {
    app_.exec("INSERT INTO sessions (id, type, audio_file, session_token, started_at, last_active_at) VALUES (1, "
              "'listen', '" + audio.string() + "', 'T', 1, 1)");
    app_.exec("INSERT INTO messages (id, session_id, role, content, ts) VALUES (1, 1, 'user', 'q', 1), (2, 1, "
              "'assistant', 'a', 2)");
    app_.exec("INSERT INTO message_attachments (message_id, name, path, mime, bytes, position) VALUES (1, 'a', '" +
              a1.string() + "', 'image/jpeg', 4, 0), (2, 'b', '" + a2.string() + "', 'image/jpeg', 4, 0)");
    app_.exec(
        "INSERT INTO memories (category, attribute, value, confidence, basis, source, source_session_id, "
        "source_message_id, created_at, updated_at) VALUES ('c', 'a', 'v', 1, 'b', 'automatic', 1, 1, 1, 1)");
  }
  fs::path root() const { return s_->account_dir; }
};

TEST_F(CommandsSessionDelete, RemovesRowsByCascadeAndOnlyFilesInsideTheAccountFolders) {
  auto audio = make_file(root() / "audios" / "s1.wav");
  auto a1 = make_file(root() / "attachments" / "one.jpg");
  testing::TempDir elsewhere;
  auto outside = make_file(fs::path(elsewhere.path()) / "precious.txt");
  // A link inside the folder that leads outside is not followed either.
  fs::create_symlink(outside, root() / "attachments" / "link.jpg");
  seed(audio, a1, outside);
  app_.exec("INSERT INTO message_attachments (message_id, name, path, mime, bytes, position) VALUES (1, 'l', '" +
            (root() / "attachments" / "link.jpg").string() + "', 'image/jpeg', 4, 1), (1, 'm', '" +
            (root() / "attachments" / "missing.jpg").string() + "', 'image/jpeg', 4, 2)");

  EXPECT_EQ(app_.invoke("session_delete", {{"id", 1}}).value(), nullptr);
  EXPECT_EQ(app_.int_of("SELECT COUNT(*) FROM sessions"), 0);
  EXPECT_EQ(app_.int_of("SELECT COUNT(*) FROM messages"), 0);
  EXPECT_EQ(app_.int_of("SELECT COUNT(*) FROM message_attachments"), 0);
  EXPECT_EQ(app_.int_of("SELECT COUNT(*) FROM memories WHERE source_session_id IS NULL AND source_message_id IS NULL"),
            1);
  EXPECT_FALSE(fs::exists(audio));
  EXPECT_FALSE(fs::exists(a1));
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(app_.services.called("ask::cancel_session_run 1"));
  EXPECT_FALSE(s_->session_lifecycle->registered(1));

  // An id with no row succeeds and emits nothing.
  EXPECT_EQ(app_.invoke("session_delete", {{"id", 77}}).value(), nullptr);
  EXPECT_TRUE(app_.shell.events().empty());
  EXPECT_FALSE(app_.invoke("session_delete", {{"id", 1.5}}));
}

TEST_F(CommandsSessionDelete, WaitsForAHeldGuardAndSharesTheOutcomeWithADuplicate) {
  seed(root() / "audios" / "none.wav", root() / "attachments" / "x", root() / "attachments" / "y");
  auto guard = s_->session_lifecycle->begin_operation(1);
  ASSERT_TRUE(guard);

  std::promise<void> cancelled;
  app_.services.on_cancel_run = [&](int64_t) { cancelled.set_value(); };
  auto first = std::async(std::launch::async, [&] { return app_.invoke("session_delete", {{"id", 1}}); });
  // Registered and the run cancelled: new operations are refused while the guard is held.
  ASSERT_EQ(cancelled.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(s_->session_lifecycle->registered(1));
  EXPECT_FALSE(s_->session_lifecycle->begin_operation(1));
  auto second = std::async(std::launch::async, [&] { return app_.invoke("session_delete", {{"id", 1}}); });
  EXPECT_EQ(first.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_EQ(app_.int_of("SELECT COUNT(*) FROM sessions"), 1);

  guard->release();
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(app_.int_of("SELECT COUNT(*) FROM sessions"), 0);
  // The deletion is over: the session id takes operations again.
  EXPECT_TRUE(s_->session_lifecycle->begin_operation(1));
}

TEST_F(CommandsSessionDelete, AFailedDeletionIsSharedAndUnregistered) {
  app_.exec("INSERT INTO sessions (id, type, session_token, started_at, last_active_at) VALUES (1, 'ask', 'T', 1, 1)");
  app_.exec("DROP TABLE message_attachments");
  auto r = app_.invoke("session_delete", {{"id", 1}});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("message_attachments"), std::string::npos) << r.error();
  EXPECT_EQ(app_.int_of("SELECT COUNT(*) FROM sessions"), 1);
  EXPECT_FALSE(s_->session_lifecycle->registered(1));
  EXPECT_TRUE(s_->session_lifecycle->begin_operation(1));
}

}  // namespace
}  // namespace nelvo::commands::sessions

namespace nelvo::commands::sessions {
namespace {

TEST_F(CommandsSessionDelete, AnAskRacingTheDeletionWritesNothingIntoIt) {
  auto id = storage::session_get_or_create_active(*s_->db, "ask").value();
  // The run holds its guard and the incarnation it started with.
  auto guard = s_->session_lifecycle->begin_operation(id);
  ASSERT_TRUE(guard);
  auto incarnation = storage::load_session_incarnation(*s_->db, id).value().value();
  std::promise<void> cancelled;
  app_.services.on_cancel_run = [&](int64_t) { cancelled.set_value(); };
  auto deletion = std::async(std::launch::async, [&] { return app_.invoke("session_delete", {{"id", id}}); });
  ASSERT_EQ(cancelled.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // A new send is refused while the deletion waits; the running one finishes and lets go.
  EXPECT_FALSE(s_->session_lifecycle->begin_operation(id));
  guard->release();
  ASSERT_TRUE(deletion.get());
  // A new session may even take the same id: the old incarnation still writes nothing.
  app_.exec("INSERT INTO sessions (id, type, session_token, started_at, last_active_at) VALUES (" + std::to_string(id) +
            ", 'ask', 'NEW', 1, 1)");
  auto written = storage::verify_and_touch_session(*s_->db, id, incarnation.session_token, "assistant", "late", {});
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(*written, std::nullopt);
  EXPECT_EQ(app_.int_of("SELECT COUNT(*) FROM messages"), 0);
}

}  // namespace
}  // namespace nelvo::commands::sessions
