#include "storage/sessions.hpp"

namespace nelvo::storage {

namespace {

using base::Result;
using base::sqlite::Statement;
using base::sqlite::Transaction;

// The first row's first column as an id, or nothing when there is no row.
Result<std::optional<int64_t>> first_id(Statement& stmt) {
  auto row = stmt.step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<int64_t>{};
  auto id = stmt.get<int64_t>(0);
  if (!id) return std::unexpected(id.error());
  return std::optional<int64_t>{*id};
}

// Inside an open transaction: whether the row still has that incarnation.
Result<bool> incarnation_holds(base::sqlite::Database& conn, int64_t session_id, std::string_view session_token) {
  auto stmt = conn.prepare("SELECT 1 FROM sessions WHERE id = ?1 AND session_token = ?2");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind_all(session_id, session_token);
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  return *row;
}

// Inside an open transaction: the message stored and the session's activity moved.
Result<int64_t> insert_and_touch(base::sqlite::Database& conn, int64_t session_id, std::string_view role,
                                 std::string_view content, const MessageMeta& meta) {
  int64_t now = unix_now();
  if (auto r = conn.run(
          "INSERT INTO messages (session_id, role, content, provider, model, tokens_in, tokens_out, preset, ts)\n"
          "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
          session_id, role, content, meta.provider, meta.model, meta.tokens_in, meta.tokens_out, meta.preset, now);
      !r)
    return std::unexpected(r.error());
  int64_t message_id = conn.last_insert_rowid();
  if (auto r = conn.run("UPDATE sessions SET last_active_at = ?1 WHERE id = ?2", now, session_id); !r)
    return std::unexpected(r.error());
  return message_id;
}

// One transaction that writes only while the row still has that incarnation:
// the id `write` answers, or nothing when the session is gone or replaced.
template <class F>
Result<std::optional<int64_t>> write_in_incarnation(Database& db, int64_t session_id, std::string_view session_token,
                                                    F&& write) {
  auto conn = db.lock();
  auto tx = Transaction::begin(*conn);
  if (!tx) return std::unexpected(tx.error());
  auto holds = incarnation_holds(*conn, session_id, session_token);
  if (!holds) return std::unexpected(holds.error());
  if (!*holds) return std::optional<int64_t>{};
  Result<int64_t> id = write(*conn);
  if (!id) return std::unexpected(id.error());
  if (auto r = tx->commit(); !r) return std::unexpected(r.error());
  return std::optional<int64_t>{*id};
}

}  // namespace

Result<std::optional<int64_t>> active_session_id(Database& db, std::string_view kind) {
  auto conn = db.lock();
  auto stmt = conn->prepare(
      "SELECT id FROM sessions\n                 WHERE type = ?1 AND ended_at IS NULL\n"
      "                 ORDER BY last_active_at DESC, id DESC\n                 LIMIT 1");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, kind);
  return first_id(*stmt);
}

Result<int64_t> session_get_or_create_active(Database& db, std::string_view kind) {
  auto conn = db.lock();
  auto tx = Transaction::begin(*conn);
  if (!tx) return std::unexpected(tx.error());
  {
    auto stmt = conn->prepare(
        "SELECT id FROM sessions WHERE type = ?1 AND ended_at IS NULL\n"
        "             ORDER BY last_active_at DESC, id DESC LIMIT 1");
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind(1, kind);
    auto found = first_id(*stmt);
    if (!found) return std::unexpected(found.error());
    if (*found) return **found;  // nothing written; the transaction rolls back
  }
  int64_t now = unix_now();
  if (auto r = conn->run(
          "INSERT INTO sessions\n                (type, title, session_token, started_at, ended_at, last_active_at)\n"
          "             VALUES (?1, NULL, hex(randomblob(16)), ?2, NULL, ?2)",
          kind, now);
      !r)
    return std::unexpected(r.error());
  int64_t id = conn->last_insert_rowid();
  if (auto r = tx->commit(); !r) return std::unexpected(r.error());
  return id;
}

Result<void> session_end(Database& db, int64_t session_id) {
  int64_t now = unix_now();
  auto conn = db.lock();
  return conn->run("UPDATE sessions SET ended_at = ?1 WHERE id = ?2 AND ended_at IS NULL", now, session_id);
}

Result<void> session_end_open(Database& db) {
  int64_t now = unix_now();
  auto conn = db.lock();
  return conn->run("UPDATE sessions SET ended_at = ?1 WHERE type = ?2 AND ended_at IS NULL", now, "listen");
}

Result<std::optional<std::string>> session_audio_file(Database& db, int64_t session_id) {
  auto conn = db.lock();
  auto stmt = conn->prepare("SELECT audio_file FROM sessions WHERE id = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, session_id);
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<std::string>{};
  return stmt->get<std::optional<std::string>>(0);
}

Result<std::optional<SessionIncarnation>> load_session_incarnation(Database& db, int64_t session_id) {
  auto conn = db.lock();
  auto stmt = conn->prepare(
      "SELECT session_token, compact, compact_through\n                 FROM sessions WHERE id = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, session_id);
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<SessionIncarnation>{};
  auto token = stmt->get<std::string>(0);
  if (!token) return std::unexpected(token.error());
  auto compact = stmt->get<std::optional<std::string>>(1);
  if (!compact) return std::unexpected(compact.error());
  auto through = stmt->get<std::optional<int64_t>>(2);
  if (!through) return std::unexpected(through.error());
  return std::optional<SessionIncarnation>{SessionIncarnation{std::move(*token), std::move(*compact), *through}};
}

Result<std::optional<int64_t>> verify_and_touch_session(Database& db, int64_t session_id,
                                                        std::string_view session_token, std::string_view role,
                                                        std::string_view content, const MessageMeta& meta) {
  return write_in_incarnation(db, session_id, session_token, [&](base::sqlite::Database& conn) {
    return insert_and_touch(conn, session_id, role, content, meta);
  });
}

Result<std::optional<int64_t>> replace_answer_and_touch_session(Database& db, int64_t session_id,
                                                                std::string_view session_token, int64_t question_id,
                                                                std::string_view content, const MessageMeta& meta) {
  return write_in_incarnation(db, session_id, session_token, [&](base::sqlite::Database& conn) -> Result<int64_t> {
    if (auto r = conn.run("DELETE FROM messages WHERE session_id = ?1 AND id > ?2 AND role = 'assistant'",
                          session_id, question_id);
        !r)
      return std::unexpected(r.error());
    // A digest that reached past the question took in the answers just removed.
    if (auto r = conn.run(
            "UPDATE sessions\n             SET compact = NULL, compact_through = NULL\n"
            "             WHERE id = ?1 AND compact_through > ?2",
            session_id, question_id);
        !r)
      return std::unexpected(r.error());
    return insert_and_touch(conn, session_id, "assistant", content, meta);
  });
}

void emit_sessions_changed(shell::Shell& shell, int64_t session_id) {
  (void)shell.emit_to("bar", "sessions:changed", nlohmann::json{{"id", session_id}});
}

}  // namespace nelvo::storage
