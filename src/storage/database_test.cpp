#include "storage/database.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>

#include "base/text.hpp"
#include "sys/fake/fake_folders.hpp"
#include "support/child.hpp"

namespace nelvo::storage {
namespace {

namespace fs = std::filesystem;
using base::sqlite::Statement;

// Every table's definition and rows, for "the second open changed nothing".
std::string dump(const fs::path& file) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  std::string out;
  auto collect = [](void* arg, int n, char** values, char**) {
    auto& s = *static_cast<std::string*>(arg);
    for (int i = 0; i < n; ++i) s += (values[i] ? values[i] : "NULL") + std::string("|");
    s += "\n";
    return 0;
  };
  sqlite3_exec(db, "SELECT type, name, sql FROM sqlite_master ORDER BY name", collect, &out, nullptr);
  std::vector<std::string> tables;
  sqlite3_exec(
      db, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name",
      [](void* arg, int, char** values, char**) {
        static_cast<std::vector<std::string>*>(arg)->push_back(values[0]);
        return 0;
      },
      &tables, nullptr);
  for (const auto& t : tables) sqlite3_exec(db, ("SELECT * FROM \"" + t + "\" ORDER BY rowid").c_str(), collect, &out, nullptr);
  sqlite3_close(db);
  return out;
}

void build(const fs::path& dir, const std::string& sql) {
  fs::create_directories(dir);
  auto db = base::sqlite::Database::open(dir / "nelvo.db");
  ASSERT_TRUE(db) << db.error();
  auto r = db->exec(sql);
  ASSERT_TRUE(r) << r.error();
}

class Storage : public ::testing::Test {
 protected:
  DatabaseHandle open_ok() {
    auto db = open_at(account_);
    EXPECT_TRUE(db) << db.error();
    return db ? *db : nullptr;
  }
  // The text values of a one-column query.
  std::vector<std::string> texts(Database& db, const std::string& sql) {
    auto conn = db.lock();
    auto stmt = conn->prepare(sql);
    EXPECT_TRUE(stmt) << stmt.error();
    auto rows = stmt->collect([](const Statement& row) {
      auto v = row.get<std::optional<std::string>>(0);
      return v ? base::Result<std::string>(v->value_or("NULL")) : std::unexpected(v.error());
    });
    EXPECT_TRUE(rows) << rows.error();
    return rows.value_or(std::vector<std::string>{});
  }
  testing::TempDir dir_;
  testing::ScopedEnv env_{"ORLENDO_DATA_DIR", dir_.path()};
  fs::path account_ = dir_ / "accounts" / "nested";
};

TEST_F(Storage, FreshFileGetsTheWholeSchemaAndASecondOpenChangesNothing) {
  auto db = open_ok();
  ASSERT_TRUE(db);
  EXPECT_EQ(texts(*db, "SELECT name FROM sqlite_master WHERE type IN ('table', 'index') AND name NOT LIKE 'sqlite_%' "
                       "ORDER BY name"),
            (std::vector<std::string>{"memories", "memories_key", "memories_updated_at", "memory_history",
                                      "memory_history_memory", "message_attachments", "messages", "migrations",
                                      "sessions", "summaries", "transcripts"}));
  EXPECT_EQ(texts(*db, "SELECT name FROM migrations"), std::vector<std::string>{"ask_title_backfill"});
  EXPECT_EQ(texts(*db, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  EXPECT_EQ(texts(*db, "SELECT CAST(foreign_keys AS TEXT) FROM pragma_foreign_keys"), std::vector<std::string>{"1"});
  db.reset();
  std::string before = dump(account_ / "nelvo.db");
  ASSERT_TRUE(open_ok());
  EXPECT_EQ(dump(account_ / "nelvo.db"), before);
}

// Conversations are private from the first byte, whatever the umask: the
// database, its -wal and -shm files, and the folder made for them; a file
// an older run left readable to others is narrowed.
TEST_F(Storage, DatabaseFilesArePrivate) {
  testing::ScopedUmask umask(0);
  auto mode = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };
  const auto rw = fs::perms::owner_read | fs::perms::owner_write;
  auto db = open_ok();
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->lock()->exec("INSERT INTO sessions (type, session_token, started_at, last_active_at) "
                               "VALUES ('ask', 'T', 1, 1)"));
  EXPECT_EQ(mode(account_), fs::perms::owner_all);
  for (const char* name : {"nelvo.db", "nelvo.db-wal", "nelvo.db-shm"}) {
    ASSERT_TRUE(fs::exists(account_ / name)) << name;
    EXPECT_EQ(mode(account_ / name), rw) << name;
  }
  db.reset();

  fs::path older = dir_ / "older";
  build(older, "CREATE TABLE t (x)");
  ASSERT_NE(mode(older / "nelvo.db"), rw);
  auto again = open_at(older);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(mode(older / "nelvo.db"), rw);
}

TEST_F(Storage, ForeignKeysActOnDeletes) {
  auto db = open_ok();
  ASSERT_TRUE(db);
  auto conn = db->lock();
  ASSERT_TRUE(conn->exec(
      "INSERT INTO sessions (id, type, started_at, last_active_at) VALUES (1, 'ask', 1, 1);"
      "INSERT INTO messages (id, session_id, role, content, ts) VALUES (1, 1, 'user', 'hi', 1);"
      "INSERT INTO message_attachments (message_id, name, path, mime, bytes, position) VALUES (1, 'a', '/a', 'x', 1, 0);"
      "INSERT INTO memories (category, attribute, value, confidence, basis, source, source_session_id,"
      " source_message_id, created_at, updated_at) VALUES ('c', 'a', 'v', 1, 'b', 'manual', 1, 1, 1, 1);"
      "DELETE FROM sessions WHERE id = 1;"));
  auto stmt = conn->prepare(
      "SELECT (SELECT COUNT(*) FROM messages) + (SELECT COUNT(*) FROM message_attachments),"
      " (SELECT COUNT(*) FROM memories WHERE source_session_id IS NULL AND source_message_id IS NULL)");
  ASSERT_TRUE(stmt && stmt->step().value_or(false));
  EXPECT_EQ(stmt->get<int64_t>(0).value_or(-1), 0);
  EXPECT_EQ(stmt->get<int64_t>(1).value_or(-1), 1);
  EXPECT_FALSE(conn->exec("INSERT INTO messages (session_id, role, content, ts) VALUES (99, 'user', 'x', 1)"));
}

// The oldest layouts this program ever wrote, all in one file.
constexpr const char* kOldest = R"sql(
CREATE TABLE sessions (id INTEGER PRIMARY KEY, type TEXT NOT NULL, title TEXT,
  started_at INTEGER NOT NULL, ended_at INTEGER, last_active_at INTEGER NOT NULL);
CREATE TABLE ai_messages (id INTEGER PRIMARY KEY, session_id INTEGER NOT NULL, role TEXT NOT NULL,
  content TEXT NOT NULL, ts INTEGER NOT NULL);
CREATE TABLE transcripts (id INTEGER PRIMARY KEY, session_id INTEGER NOT NULL, speaker TEXT NOT NULL,
  text TEXT NOT NULL, audio_file TEXT, ts INTEGER NOT NULL);
CREATE TABLE summaries (id INTEGER PRIMARY KEY, session_id INTEGER NOT NULL, tldr TEXT NOT NULL,
  bullets TEXT NOT NULL, follow_ups TEXT NOT NULL, topic TEXT, ts INTEGER NOT NULL);
CREATE TABLE memories (id INTEGER PRIMARY KEY, category TEXT NOT NULL, attribute TEXT NOT NULL,
  value TEXT NOT NULL, confidence REAL NOT NULL, basis TEXT NOT NULL, source TEXT NOT NULL,
  source_session_id INTEGER, source_message_id INTEGER, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);
INSERT INTO sessions VALUES (1, 'ask', NULL, 10, NULL, 10), (2, 'ask', 'kept', 10, NULL, 10),
  (3, 'listen', NULL, 10, 20, 20), (4, 'listen', NULL, 10, 20, 20), (5, 'ask', NULL, 10, NULL, 10);
INSERT INTO ai_messages VALUES
  (1, 1, 'user', 'first: ' || 'ééééééééééééééééééééééééééééééééééééééééééééééééééééééééééééé', 5),
  (2, 1, 'assistant', 'reply', 1),
  (3, 1, 'user', 'same ts, later id', 5),
  (4, 2, 'user', 'ignored', 1);
INSERT INTO transcripts VALUES (1, 3, 'me', 'hello', '/a.wav', 11);
INSERT INTO summaries VALUES (1, 3, 'old', '[]', '[]', 'Old topic', 50), (2, 3, 'new', '[]', '[]', 'New topic', 40),
  (3, 4, 'none', '[]', '[]', NULL, 40);
INSERT INTO memories VALUES (1, 'c', 'a', 'manual old', 1, 'explicit', 'manual', NULL, NULL, 1, 1),
  (2, 'c', 'a', 'auto new', 1, 'inferred', 'automatic', NULL, NULL, 1, 9),
  (3, 'c', 'b', 'older', 1, 'inferred', 'automatic', NULL, NULL, 1, 1),
  (4, 'c', 'b', 'newer', 1, 'inferred', 'automatic', NULL, NULL, 1, 2);
)sql";

TEST_F(Storage, OldestLayoutIsMigratedAndASecondOpenChangesNothing) {
  build(account_, kOldest);
  auto db = open_ok();
  ASSERT_TRUE(db);
  EXPECT_EQ(texts(*db, "SELECT name FROM pragma_table_info('messages')"),
            (std::vector<std::string>{"id", "session_id", "role", "content", "ts", "preset", "provider", "model",
                                      "tokens_in", "tokens_out"}));
  EXPECT_EQ(texts(*db, "SELECT name FROM pragma_table_info('transcripts')"),
            (std::vector<std::string>{"id", "session_id", "speaker", "content", "ts", "audio_start_ms", "speaker_idx"}));
  EXPECT_EQ(texts(*db, "SELECT content FROM transcripts"), std::vector<std::string>{"hello"});
  EXPECT_EQ(texts(*db, "SELECT name FROM pragma_table_info('summaries')"),
            (std::vector<std::string>{"id", "session_id", "tldr", "bullets", "follow_ups", "topic", "created_at",
                                      "updated_at"}));
  // One summary per session, the highest id, even though the other was newer.
  EXPECT_EQ(texts(*db, "SELECT tldr || ':' || updated_at FROM summaries ORDER BY id"),
            (std::vector<std::string>{"new:40", "none:40"}));
  EXPECT_EQ(texts(*db, "SELECT name FROM pragma_index_list('summaries') WHERE \"unique\""),
            std::vector<std::string>{"summaries_session_id"});
  // Ask titles: first user message by ts then id, 60 characters; listen titles from the topic.
  auto titles = texts(*db, "SELECT title FROM sessions ORDER BY id");
  ASSERT_EQ(titles.size(), 5u);
  EXPECT_EQ(base::text::code_point_count(titles[0]), 60u);
  EXPECT_EQ(titles[0].rfind("first: é", 0), 0u);
  EXPECT_EQ(titles[1], "kept");
  EXPECT_EQ(titles[2], "New topic");
  EXPECT_EQ(titles[3], "NULL");
  EXPECT_EQ(titles[4], "NULL");
  // Every old row got its own token.
  auto tokens = texts(*db, "SELECT session_token FROM sessions");
  std::sort(tokens.begin(), tokens.end());
  EXPECT_EQ(std::unique(tokens.begin(), tokens.end()), tokens.end());
  for (const auto& t : tokens) EXPECT_EQ(t.find_first_not_of("0123456789ABCDEF"), std::string::npos) << t;
  EXPECT_EQ(tokens[0].size(), 32u);
  EXPECT_EQ(texts(*db, "SELECT value FROM memories ORDER BY id"), (std::vector<std::string>{"manual old", "newer"}));
  EXPECT_EQ(texts(*db, "SELECT name FROM pragma_index_list('memories') WHERE \"unique\""),
            std::vector<std::string>{"memories_key"});
  EXPECT_EQ(texts(*db, "SELECT name FROM migrations"), std::vector<std::string>{"ask_title_backfill"});
  db.reset();
  std::string before = dump(account_ / "nelvo.db");
  ASSERT_TRUE(open_ok());
  EXPECT_EQ(dump(account_ / "nelvo.db"), before);
}

TEST_F(Storage, AiMessagesBesideMessagesAreAppendedAndDropped) {
  build(account_, R"sql(
    CREATE TABLE sessions (id INTEGER PRIMARY KEY, type TEXT NOT NULL, title TEXT, started_at INTEGER NOT NULL,
      ended_at INTEGER, last_active_at INTEGER NOT NULL);
    CREATE TABLE messages (id INTEGER PRIMARY KEY, session_id INTEGER NOT NULL, role TEXT NOT NULL,
      content TEXT NOT NULL, ts INTEGER NOT NULL);
    CREATE TABLE ai_messages (id INTEGER PRIMARY KEY, session_id INTEGER NOT NULL, role TEXT NOT NULL,
      content TEXT NOT NULL, ts INTEGER NOT NULL);
    INSERT INTO sessions VALUES (1, 'ask', 'T', 1, NULL, 1);
    INSERT INTO messages VALUES (1, 1, 'user', 'new', 2);
    INSERT INTO ai_messages VALUES (1, 1, 'user', 'old', 1);)sql");
  auto db = open_ok();
  ASSERT_TRUE(db);
  EXPECT_EQ(texts(*db, "SELECT content FROM messages ORDER BY id"), (std::vector<std::string>{"new", "old"}));
  EXPECT_EQ(texts(*db, "SELECT name FROM sqlite_master WHERE name = 'ai_messages'"), std::vector<std::string>{});
}

TEST_F(Storage, TranscriptsWithTextAndContentKeepBothButLoseAudioFile) {
  build(account_, R"sql(
    CREATE TABLE transcripts (id INTEGER PRIMARY KEY, session_id INTEGER NOT NULL, speaker TEXT NOT NULL,
      text TEXT, content TEXT NOT NULL, audio_file TEXT, ts INTEGER NOT NULL);)sql");
  auto db = open_ok();
  ASSERT_TRUE(db);
  EXPECT_EQ(texts(*db, "SELECT name FROM pragma_table_info('transcripts')"),
            (std::vector<std::string>{"id", "session_id", "speaker", "text", "content", "ts", "audio_start_ms",
                                      "speaker_idx"}));
}

TEST_F(Storage, SummariesUpdatedAtStepIsAppliedWholeOrNotAtAll) {
  build(account_, R"sql(
    CREATE TABLE sessions (id INTEGER PRIMARY KEY, type TEXT NOT NULL, title TEXT, started_at INTEGER NOT NULL,
      ended_at INTEGER, last_active_at INTEGER NOT NULL);
    CREATE TABLE summaries (id INTEGER PRIMARY KEY, session_id INTEGER NOT NULL UNIQUE, tldr TEXT NOT NULL,
      bullets TEXT NOT NULL, follow_ups TEXT NOT NULL, topic TEXT, created_at INTEGER NOT NULL);
    INSERT INTO summaries VALUES (1, 1, 't', '[]', '[]', NULL, 7);
    CREATE TRIGGER refuse BEFORE UPDATE ON summaries BEGIN SELECT RAISE(ABORT, 'update refused'); END;)sql");
  // The UPDATE after the ALTER fails: the added column must go with it.
  auto failed = open_at(account_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "update refused");
  build(account_, "DROP TRIGGER refuse;");
  auto db = open_ok();
  ASSERT_TRUE(db);
  EXPECT_EQ(texts(*db, "SELECT CAST(updated_at AS TEXT) FROM summaries"), std::vector<std::string>{"7"});
}

TEST_F(Storage, DamagedFileFailsWithSqliteMessage) {
  fs::create_directories(account_);
  std::ofstream(account_ / "nelvo.db") << std::string(4096, 'x');
  auto db = open_at(account_);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error(), "file is not a database");
}

TEST_F(Storage, OpenUsesTheCurrentAccountDirectory) {
  sys::fake::FakeFolders folders;
  auto db = open(folders);
  ASSERT_TRUE(db) << db.error();
  EXPECT_TRUE(fs::exists(dir_ / "nelvo.db"));
}

}  // namespace
}  // namespace nelvo::storage
