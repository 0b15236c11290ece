#include "storage/sessions.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "shell/headless/headless_shell.hpp"
#include "support/child.hpp"

namespace nelvo::storage {
namespace {

class Sessions : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_at(dir_.path());
    ASSERT_TRUE(opened) << opened.error();
    db_ = *opened;
  }
  void exec(const std::string& sql) {
    auto r = db_->lock()->exec(sql);
    ASSERT_TRUE(r) << r.error();
  }
  std::optional<int64_t> int_of(const std::string& sql) {
    auto conn = db_->lock();
    auto stmt = conn->prepare(sql);
    EXPECT_TRUE(stmt) << stmt.error();
    if (!stmt || !stmt->step().value_or(false)) return std::nullopt;
    return stmt->get<std::optional<int64_t>>(0).value_or(std::nullopt);
  }
  testing::TempDir dir_;
  testing::ScopedEnv env_{"ORLENDO_DATA_DIR", dir_.path()};
  DatabaseHandle db_;
};

TEST_F(Sessions, ActiveSessionIsTheOpenOneWithLatestActivityThenHighestId) {
  exec(
      "INSERT INTO sessions (id, type, session_token, started_at, ended_at, last_active_at) VALUES"
      " (1, 'ask', 'A', 1, NULL, 50), (2, 'ask', 'B', 1, NULL, 40), (3, 'ask', 'C', 1, 9, 99),"
      " (4, 'listen', 'D', 1, NULL, 10)");
  EXPECT_EQ(active_session_id(*db_, "ask").value(), std::optional<int64_t>{1});
  exec("UPDATE sessions SET last_active_at = 50 WHERE id = 2");
  EXPECT_EQ(active_session_id(*db_, "ask").value(), std::optional<int64_t>{2});
  EXPECT_EQ(active_session_id(*db_, "listen").value(), std::optional<int64_t>{4});
  EXPECT_EQ(active_session_id(*db_, "other").value(), std::nullopt);
  // An existing open session is returned untouched.
  EXPECT_EQ(session_get_or_create_active(*db_, "ask").value(), 2);
  EXPECT_EQ(int_of("SELECT last_active_at FROM sessions WHERE id = 2"), 50);
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM sessions"), 4);
}

TEST_F(Sessions, CreatedSessionHasAFreshIncarnation) {
  int64_t before = unix_now();
  auto id = session_get_or_create_active(*db_, "listen");
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM sessions WHERE started_at = last_active_at AND title IS NULL AND "
                   "ended_at IS NULL AND type = 'listen' AND started_at >= " +
                   std::to_string(before)),
            1);
  auto inc = load_session_incarnation(*db_, *id);
  ASSERT_TRUE(inc && *inc);
  const auto& token = (*inc)->session_token;
  EXPECT_EQ(token.size(), 32u);
  EXPECT_EQ(token.find_first_not_of("0123456789ABCDEF"), std::string::npos) << token;
  EXPECT_EQ((*inc)->compact, std::nullopt);
  EXPECT_EQ((*inc)->compact_through, std::nullopt);
  EXPECT_EQ(load_session_incarnation(*db_, *id + 1).value(), std::nullopt);
  // A row without a token cannot give an incarnation.
  exec("INSERT INTO sessions (id, type, started_at, last_active_at) VALUES (50, 'ask', 1, 1)");
  EXPECT_FALSE(load_session_incarnation(*db_, 50));
}

TEST_F(Sessions, GuardedWriteStoresOnlyWhileTheIncarnationHolds) {
  exec("INSERT INTO sessions (id, type, session_token, started_at, last_active_at) VALUES (7, 'ask', 'T1', 1, 1)");
  MessageMeta meta{.provider = "openai", .model = "m", .tokens_in = 3, .tokens_out = std::nullopt, .preset = "p"};
  auto stored = verify_and_touch_session(*db_, 7, "T1", "assistant", "hello", meta);
  ASSERT_TRUE(stored && *stored) << (stored ? "nothing" : stored.error());
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM messages WHERE id = " + std::to_string(**stored) +
                   " AND provider = 'openai' AND model = 'm' AND tokens_in = 3 AND tokens_out IS NULL AND preset = 'p' "
                   "AND role = 'assistant' AND content = 'hello'"),
            1);
  EXPECT_EQ(int_of("SELECT last_active_at = (SELECT ts FROM messages) FROM sessions WHERE id = 7"), 1);
  EXPECT_EQ(verify_and_touch_session(*db_, 7, "wrong", "user", "x", {}).value(), std::nullopt);
  // Deleted, then the id handed to a new incarnation: the old writer stores nothing.
  exec("DELETE FROM sessions WHERE id = 7");
  EXPECT_EQ(verify_and_touch_session(*db_, 7, "T1", "user", "x", {}).value(), std::nullopt);
  exec("INSERT INTO sessions (id, type, session_token, started_at, last_active_at) VALUES (7, 'ask', 'T2', 1, 1)");
  EXPECT_EQ(verify_and_touch_session(*db_, 7, "T1", "user", "x", {}).value(), std::nullopt);
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM messages"), 0);
  EXPECT_EQ(int_of("SELECT last_active_at FROM sessions WHERE id = 7"), 1);
}

TEST_F(Sessions, AReplacedAnswerSwapsTheOldOneInOneTransaction) {
  // Question 1, its answers 2 and 3, then a question 4 that must keep its answer 5.
  const std::string rows =
      "INSERT INTO sessions (id, type, session_token, compact, compact_through, started_at, last_active_at)"
      " VALUES (7, 'ask', 'T1', 'digest', 3, 1, 1);"
      "INSERT INTO messages (id, session_id, role, content, ts) VALUES"
      " (1, 7, 'user', 'q', 1), (2, 7, 'assistant', 'a', 1), (3, 7, 'assistant', 'b', 1);";
  struct Case {
    const char* name;
    const char* token;
    int64_t question;
    bool fail_insert;
    bool replaced;
    bool digest_kept;
  };
  for (const Case& c : {Case{"replaced", "T1", 1, false, true, false},
                        Case{"a digest short of the question stays", "T1", 3, false, true, true},
                        Case{"another incarnation", "T2", 1, false, false, true},
                        Case{"the insert fails", "T1", 1, true, false, true}}) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM messages; DELETE FROM sessions; DROP TRIGGER IF EXISTS no_answers;" + rows);
    if (c.fail_insert) {
      exec("CREATE TRIGGER no_answers BEFORE INSERT ON messages WHEN NEW.role = 'assistant'"
           " BEGIN SELECT RAISE(ABORT, 'disk full'); END");
    }
    MessageMeta meta{.provider = "openai", .model = "m", .tokens_in = 1, .tokens_out = 2, .preset = std::nullopt};
    auto stored = replace_answer_and_touch_session(*db_, 7, c.token, c.question, "new", meta);
    ASSERT_EQ(stored.has_value(), !c.fail_insert);
    if (c.fail_insert) {
      EXPECT_NE(stored.error().find("disk full"), std::string::npos) << stored.error();
    }
    if (c.replaced) {
      ASSERT_TRUE(stored && *stored);
      EXPECT_EQ(int_of("SELECT COUNT(*) FROM messages WHERE role = 'assistant' AND id > " +
                       std::to_string(c.question)),
                1);
      EXPECT_EQ(int_of("SELECT COUNT(*) FROM messages WHERE content = 'new' AND provider = 'openai'"), 1);
      EXPECT_EQ(int_of("SELECT last_active_at = (SELECT ts FROM messages WHERE content = 'new') FROM sessions"), 1);
    } else {
      EXPECT_EQ(int_of("SELECT COUNT(*) FROM messages WHERE role = 'assistant'"), 2);
      EXPECT_EQ(int_of("SELECT COUNT(*) FROM messages WHERE content = 'new'"), 0);
      EXPECT_EQ(int_of("SELECT last_active_at FROM sessions"), 1);
    }
    EXPECT_EQ(int_of("SELECT COUNT(*) FROM sessions WHERE compact = 'digest' AND compact_through = 3"),
              c.digest_kept ? 1 : 0);
  }
}

TEST_F(Sessions, EndingKeepsTheFirstEndAndEndOpenTouchesOnlyListen) {
  exec(
      "INSERT INTO sessions (id, type, session_token, started_at, ended_at, last_active_at) VALUES"
      " (1, 'ask', 'A', 1, 5, 1), (2, 'ask', 'B', 1, NULL, 1), (3, 'listen', 'C', 1, NULL, 1),"
      " (4, 'listen', 'D', 1, NULL, 1)");
  ASSERT_TRUE(session_end(*db_, 1));
  ASSERT_TRUE(session_end(*db_, 99));
  EXPECT_EQ(int_of("SELECT ended_at FROM sessions WHERE id = 1"), 5);
  ASSERT_TRUE(session_end_open(*db_));
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM sessions WHERE ended_at IS NULL"), 1);
  EXPECT_EQ(active_session_id(*db_, "ask").value(), std::optional<int64_t>{2});
  ASSERT_TRUE(session_end(*db_, 2));
  EXPECT_EQ(active_session_id(*db_, "ask").value(), std::nullopt);
}

TEST_F(Sessions, ConcurrentGetOrCreateMakesOneRow) {
  std::vector<int64_t> ids(8);
  std::vector<std::thread> threads;
  for (auto& id : ids) threads.emplace_back([&] { id = session_get_or_create_active(*db_, "ask").value_or(-1); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::count(ids.begin(), ids.end(), ids[0]), 8);
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM sessions"), 1);
}

TEST_F(Sessions, ChangedEventGoesToTheBarWithANumericId) {
  shell::headless::HeadlessShell shell;
  emit_sessions_changed(shell, 42);
  auto events = shell.events_named("sessions:changed");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].label, "bar");
  EXPECT_EQ(events[0].payload.dump(), R"({"id":42})");
}

}  // namespace
}  // namespace nelvo::storage
