#include "storage/schema.hpp"

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/database.hpp"

namespace nelvo::storage {

namespace {

using base::Result;
using base::sqlite::Database;
using base::sqlite::Transaction;
using Columns = std::vector<std::string>;

constexpr std::string_view kSchema = R"sql(PRAGMA journal_mode = WAL;
PRAGMA foreign_keys = ON;
CREATE TABLE IF NOT EXISTS sessions (
  id INTEGER PRIMARY KEY,
  type TEXT NOT NULL,
  title TEXT,
  audio_file TEXT,
  stt TEXT,
  listen_id INTEGER,
  session_token TEXT,
  compact TEXT,
  compact_through INTEGER,
  started_at INTEGER NOT NULL,
  ended_at INTEGER,
  last_active_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS messages (
  id INTEGER PRIMARY KEY,
  session_id INTEGER NOT NULL,
  role TEXT NOT NULL,
  content TEXT NOT NULL,
  provider TEXT,
  model TEXT,
  tokens_in INTEGER,
  tokens_out INTEGER,
  preset TEXT,
  ts INTEGER NOT NULL,
  FOREIGN KEY (session_id) REFERENCES sessions(id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS transcripts (
  id INTEGER PRIMARY KEY,
  session_id INTEGER NOT NULL,
  speaker TEXT NOT NULL,
  speaker_idx INTEGER,
  audio_start_ms INTEGER,
  content TEXT NOT NULL,
  ts INTEGER NOT NULL,
  FOREIGN KEY (session_id) REFERENCES sessions(id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS summaries (
  id INTEGER PRIMARY KEY,
  session_id INTEGER NOT NULL UNIQUE,
  tldr TEXT NOT NULL,
  bullets TEXT NOT NULL,
  follow_ups TEXT NOT NULL,
  topic TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  FOREIGN KEY (session_id) REFERENCES sessions(id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS message_attachments (
  id INTEGER PRIMARY KEY,
  message_id INTEGER NOT NULL,
  name TEXT NOT NULL,
  path TEXT NOT NULL,
  mime TEXT NOT NULL,
  bytes INTEGER NOT NULL,
  position INTEGER NOT NULL,
  FOREIGN KEY (message_id) REFERENCES messages(id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS memories (
  id INTEGER PRIMARY KEY,
  category TEXT NOT NULL,
  attribute TEXT NOT NULL,
  value TEXT NOT NULL,
  confidence REAL NOT NULL,
  basis TEXT NOT NULL,
  source TEXT NOT NULL,
  source_session_id INTEGER,
  source_message_id INTEGER,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  FOREIGN KEY (source_session_id) REFERENCES sessions(id) ON DELETE SET NULL,
  FOREIGN KEY (source_message_id) REFERENCES messages(id) ON DELETE SET NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS memories_key ON memories(category, attribute);
CREATE INDEX IF NOT EXISTS memories_updated_at ON memories(updated_at DESC, id DESC);
CREATE TABLE IF NOT EXISTS memory_history (
  id INTEGER PRIMARY KEY,
  memory_id INTEGER NOT NULL,
  category TEXT NOT NULL,
  attribute TEXT NOT NULL,
  event TEXT NOT NULL,
  old_value TEXT,
  new_value TEXT,
  source TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS memory_history_memory ON memory_history(memory_id, id);
)sql";

bool has(const Columns& columns, std::string_view name) {
  return std::find(columns.begin(), columns.end(), name) != columns.end();
}

// A step of several statements is applied whole or not at all, so a failure
// between them cannot leave the file half-changed with the probe already
// satisfied (the next opening would then skip the rest for good).
Result<void> exec_atomic(Database& db, std::string_view batch) {
  auto tx = Transaction::begin(db);
  if (!tx) return std::unexpected(tx.error());
  if (auto r = db.exec(batch); !r) return r;
  return tx->commit();
}

// True when one index of the table is unique; an unreadable row counts as not unique.
Result<bool> has_unique_index(Database& db, std::string_view index_list_pragma) {
  auto stmt = db.prepare(index_list_pragma);
  if (!stmt) return std::unexpected(stmt.error());
  while (true) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return false;
    if (auto unique = stmt->get<int64_t>(2); unique && *unique != 0) return true;
  }
}

Result<void> migrate_ai_messages(Database& db) {
  auto legacy = table_exists(db, "ai_messages");
  if (!legacy || !*legacy) return legacy ? Result<void>{} : std::unexpected(legacy.error());
  auto messages = table_exists(db, "messages");
  if (!messages) return std::unexpected(messages.error());
  if (*messages) {
    return exec_atomic(db,
                       "INSERT INTO messages (session_id, role, content, ts)\n"
                       "                 SELECT session_id, role, content, ts FROM ai_messages;\n"
                       "                 DROP TABLE ai_messages;");
  }
  return db.exec("ALTER TABLE ai_messages RENAME TO messages");
}

// Reads the table's columns once when it exists; nothing when it does not.
Result<std::optional<Columns>> columns_if_exists(Database& db, std::string_view table) {
  auto exists = table_exists(db, table);
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) return std::optional<Columns>{};
  auto columns = table_columns(db, table);
  if (!columns) return std::unexpected(columns.error());
  return std::optional<Columns>{std::move(*columns)};
}

Result<void> add_missing(Database& db, std::string_view table, const Columns& columns,
                         std::initializer_list<std::pair<std::string_view, std::string_view>> wanted) {
  for (auto [name, type] : wanted) {
    if (has(columns, name)) continue;
    if (auto r = db.exec(std::string("ALTER TABLE ") + std::string(table) + " ADD COLUMN " + std::string(name) + " " +
                         std::string(type));
        !r)
      return r;
  }
  return {};
}

Result<void> migrate_messages_preset(Database& db) {
  auto columns = columns_if_exists(db, "messages");
  if (!columns) return std::unexpected(columns.error());
  if (!*columns) return {};
  return add_missing(db, "messages", **columns, {{"preset", "TEXT"}});
}

Result<void> migrate_transcripts(Database& db) {
  auto found = columns_if_exists(db, "transcripts");
  if (!found) return std::unexpected(found.error());
  if (!*found) return {};
  const Columns& columns = **found;
  if (has(columns, "text") && !has(columns, "content")) {
    if (auto r = db.exec("ALTER TABLE transcripts RENAME COLUMN text TO content"); !r) return r;
  }
  if (has(columns, "audio_file")) {
    if (auto r = db.exec("ALTER TABLE transcripts DROP COLUMN audio_file"); !r) return r;
  }
  return add_missing(db, "transcripts", columns, {{"audio_start_ms", "INTEGER"}, {"speaker_idx", "INTEGER"}});
}

Result<void> migrate_sessions(Database& db) {
  auto found = columns_if_exists(db, "sessions");
  if (!found) return std::unexpected(found.error());
  if (!*found) return {};
  if (auto r = add_missing(db, "sessions", **found,
                           {{"audio_file", "TEXT"},
                            {"stt", "TEXT"},
                            {"listen_id", "INTEGER"},
                            {"session_token", "TEXT"},
                            {"compact", "TEXT"},
                            {"compact_through", "INTEGER"}});
      !r)
    return r;
  return db.exec(
      "UPDATE sessions\n             SET session_token = hex(randomblob(16))\n             WHERE session_token IS NULL");
}

Result<void> migrate_summaries(Database& db) {
  auto found = columns_if_exists(db, "summaries");
  if (!found) return std::unexpected(found.error());
  if (!*found) return {};
  const Columns& columns = **found;
  if (has(columns, "ts") && !has(columns, "created_at")) {
    if (auto r = db.exec("ALTER TABLE summaries RENAME COLUMN ts TO created_at"); !r) return r;
  }
  if (!has(columns, "updated_at")) {
    if (auto r = exec_atomic(db,
                             "ALTER TABLE summaries ADD COLUMN updated_at INTEGER;\n"
                             "                 UPDATE summaries SET updated_at = created_at WHERE updated_at IS NULL;");
        !r)
      return r;
  }
  if (auto r = db.exec(
          "DELETE FROM summaries WHERE id NOT IN\n"
          "               (SELECT MAX(id) FROM summaries GROUP BY session_id);");
      !r)
    return r;
  auto unique = has_unique_index(db, "PRAGMA index_list(summaries)");
  if (!unique) return std::unexpected(unique.error());
  if (!*unique) {
    if (auto r = db.exec("CREATE UNIQUE INDEX summaries_session_id ON summaries(session_id)"); !r) return r;
  }
  return db.exec(
      "UPDATE sessions SET title = (\n"
      "               SELECT sm.topic FROM summaries sm\n"
      "               WHERE sm.session_id = sessions.id AND sm.topic IS NOT NULL\n"
      "               ORDER BY sm.updated_at DESC, sm.id DESC LIMIT 1)\n"
      "             WHERE sessions.type = 'listen' AND sessions.title IS NULL;");
}

Result<int64_t> query_int(Database& db, std::string_view sql) {
  auto stmt = db.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto row = stmt->step(); !row) return std::unexpected(row.error());
  return stmt->get<int64_t>(0);
}

Result<void> backfill_ask_titles(Database& db) {
  auto tx = Transaction::begin(db);
  if (!tx) return std::unexpected(tx.error());
  auto done = query_int(db, "SELECT EXISTS(SELECT 1 FROM migrations WHERE name = 'ask_title_backfill')");
  if (!done) return std::unexpected(done.error());
  if (*done == 0) {
    if (auto r = db.exec(
            "UPDATE sessions SET title = (\n"
            "                   SELECT substr(m.content, 1, 60) FROM messages m\n"
            "                   WHERE m.session_id = sessions.id AND m.role = 'user'\n"
            "                   ORDER BY m.ts ASC, m.id ASC LIMIT 1)\n"
            "                 WHERE sessions.type = 'ask' AND sessions.title IS NULL;\n"
            "                 INSERT INTO migrations (name) VALUES ('ask_title_backfill');");
        !r)
      return r;
  }
  return tx->commit();
}

Result<void> migrate_messages(Database& db) {
  auto found = columns_if_exists(db, "messages");
  if (!found) return std::unexpected(found.error());
  if (!*found) return {};
  if (auto r = add_missing(db, "messages", **found,
                           {{"provider", "TEXT"}, {"model", "TEXT"}, {"tokens_in", "INTEGER"}, {"tokens_out", "INTEGER"}});
      !r)
    return r;
  return backfill_ask_titles(db);
}

Result<void> migrate_memories(Database& db) {
  auto exists = table_exists(db, "memories");
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) return {};
  if (auto r = db.exec(
          "DELETE FROM memories WHERE id NOT IN (\n"
          "               SELECT id FROM (\n"
          "                 SELECT id, ROW_NUMBER() OVER (\n"
          "                   PARTITION BY category, attribute\n"
          "                   ORDER BY (source = 'manual') DESC, updated_at DESC, id DESC) AS rn\n"
          "                 FROM memories\n"
          "               ) WHERE rn = 1);");
      !r)
    return r;
  auto unique = has_unique_index(db, "PRAGMA index_list(memories)");
  if (!unique) return std::unexpected(unique.error());
  if (*unique) return {};
  return db.exec("CREATE UNIQUE INDEX memories_key ON memories(category, attribute)");
}

}  // namespace

Result<void> migrate(base::sqlite::Database& db) {
  if (auto r = db.exec("CREATE TABLE IF NOT EXISTS migrations (name TEXT PRIMARY KEY)"); !r) return r;
  for (auto step : {migrate_ai_messages, migrate_messages_preset, migrate_transcripts, migrate_sessions,
                    migrate_summaries, migrate_messages, migrate_memories}) {
    if (auto r = step(db); !r) return r;
  }
  if (auto r = db.exec(kSchema); !r) return r;
  return db.exec("INSERT OR IGNORE INTO migrations (name) VALUES ('ask_title_backfill')");
}

}  // namespace nelvo::storage
