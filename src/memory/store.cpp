#include "memory/store.hpp"

#include "base/sqlite.hpp"

namespace nelvo::memory {
namespace {

using base::sqlite::Statement;
using base::sqlite::Transaction;
using Json = nlohmann::ordered_json;

constexpr const char* kColumns =
    "id, category, attribute, value, confidence, basis, source, source_session_id, source_message_id, created_at, "
    "updated_at";

template <class T>
Json or_null(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// Reads the row that `where` selects into `out`; false when there is none.
template <class... Args>
base::Result<bool> find(base::sqlite::Database& conn, storage::MemoryRow& out, std::string_view where,
                        const Args&... args) {
  auto stmt = conn.prepare(std::string("SELECT ") + kColumns + " FROM memories WHERE " + std::string(where));
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind_all(args...);
  auto row = stmt->step();
  if (!row || !*row) return row;
  auto read = storage::read_memory_row(*stmt);
  if (!read) return std::unexpected(read.error());
  out = std::move(*read);
  return true;
}

// The id while `sql` still finds its row, else none: a source that is gone by
// now would fail the foreign key.
base::Result<std::optional<int64_t>> still_there(base::sqlite::Database& conn, std::string_view sql,
                                                 std::optional<int64_t> id) {
  if (!id) return std::nullopt;
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, *id);
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::nullopt;
  return id;
}

// One extracted fact inside the caller's transaction; true when it changed a row.
base::Result<bool> store_one(base::sqlite::Database& conn, const Fact& fact, std::optional<int64_t> session_id,
                             std::optional<int64_t> message_id) {
  storage::MemoryRow row;
  auto existing = find(conn, row, "category = ?1 AND attribute = ?2", fact.category, fact.attribute);
  if (!existing) return std::unexpected(existing.error());
  const int64_t now = storage::unix_now();
  if (*existing) {
    if (row.source == "manual" || row.value == fact.value) return false;
    if (auto r = conn.run("UPDATE memories SET value = ?1, confidence = ?2, basis = ?3, source = 'automatic',\n"
                          "             source_session_id = ?4, source_message_id = ?5, updated_at = ?6 WHERE id = ?7",
                          fact.value, fact.confidence, fact.basis, session_id, message_id, now, row.id);
        !r) {
      return std::unexpected(r.error());
    }
    if (auto r = storage::insert_memory_history(conn, row.id, row.category, row.attribute, "update", row.value,
                                                fact.value, "automatic");
        !r) {
      return std::unexpected(r.error());
    }
    return true;
  }
  if (auto r = conn.run("INSERT INTO memories (category, attribute, value, confidence, basis, source,\n"
                        "             source_session_id, source_message_id, created_at, updated_at)\n"
                        "             VALUES (?1, ?2, ?3, ?4, ?5, 'automatic', ?6, ?7, ?8, ?8)",
                        fact.category, fact.attribute, fact.value, fact.confidence, fact.basis, session_id,
                        message_id, now);
      !r) {
    return std::unexpected(r.error());
  }
  if (auto r = storage::insert_memory_history(conn, conn.last_insert_rowid(), fact.category, fact.attribute, "add",
                                              std::nullopt, fact.value, "automatic");
      !r) {
    return std::unexpected(r.error());
  }
  return true;
}

}  // namespace

void to_json(Json& j, const MemoryHistoryRow& row) {
  j = Json{{"id", row.id},
           {"memory_id", row.memory_id},
           {"category", row.category},
           {"attribute", row.attribute},
           {"event", row.event},
           {"old_value", or_null(row.old_value)},
           {"new_value", or_null(row.new_value)},
           {"source", row.source},
           {"created_at", row.created_at}};
}

base::Result<std::vector<storage::MemoryRow>> list_facts(storage::Database& db, std::optional<int64_t> limit) {
  auto conn = db.lock();
  auto stmt = conn->prepare(std::string("SELECT ") + kColumns +
                            " FROM memories ORDER BY updated_at DESC, id DESC LIMIT ?1");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, limit.value_or(-1));
  return stmt->collect(storage::read_memory_row);
}

base::Result<storage::MemoryRow> update_fact(storage::Database& db, int64_t id, const std::string& value) {
  auto conn = db.lock();
  auto tx = Transaction::begin(*conn);
  if (!tx) return std::unexpected(tx.error());
  storage::MemoryRow fact;
  auto found = find(*conn, fact, "id = ?1", id);
  if (!found) return std::unexpected(found.error());
  if (!*found) return base::err(kNotFound);
  const int64_t now = storage::unix_now();
  if (auto r = conn->run("UPDATE memories SET value = ?1, confidence = 1.0, basis = 'explicit', source = 'manual',\n"
                         "             updated_at = ?2 WHERE id = ?3",
                         value, now, id);
      !r) {
    return std::unexpected(r.error());
  }
  if (auto r = storage::insert_memory_history(*conn, id, fact.category, fact.attribute, "update", fact.value, value,
                                              "manual");
      !r) {
    return std::unexpected(r.error());
  }
  if (auto r = tx->commit(); !r) return std::unexpected(r.error());
  fact.value = value;
  fact.confidence = 1.0;
  fact.basis = "explicit";
  fact.source = "manual";
  fact.updated_at = now;
  return fact;
}

base::Result<void> delete_fact(storage::Database& db, int64_t id) {
  auto conn = db.lock();
  auto tx = Transaction::begin(*conn);
  if (!tx) return std::unexpected(tx.error());
  storage::MemoryRow fact;
  auto found = find(*conn, fact, "id = ?1", id);
  if (!found) return std::unexpected(found.error());
  if (!*found) return base::err(kNotFound);
  if (auto r = conn->run("DELETE FROM memories WHERE id = ?1", id); !r) return std::unexpected(r.error());
  if (auto r = storage::insert_memory_history(*conn, id, fact.category, fact.attribute, "delete", fact.value,
                                              std::nullopt, "manual");
      !r) {
    return std::unexpected(r.error());
  }
  return tx->commit();
}

base::Result<std::vector<MemoryHistoryRow>> fact_history(storage::Database& db, int64_t id) {
  auto conn = db.lock();
  auto stmt = conn->prepare(
      "SELECT id, memory_id, category, attribute, event, old_value, new_value, source, created_at\n"
      "             FROM memory_history WHERE memory_id = ?1 ORDER BY id DESC");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, id);
  return stmt->collect([](const Statement& row) -> base::Result<MemoryHistoryRow> {
    MemoryHistoryRow h;
    return base::sqlite::ColumnReader(row)(h.id)(h.memory_id)(h.category)(h.attribute)(h.event)(h.old_value)(
               h.new_value)(h.source)(h.created_at)
        .finish(std::move(h));
  });
}

base::Result<size_t> store_extracted(storage::Database& db, const std::vector<Fact>& facts,
                                     std::optional<int64_t> session_id, std::optional<int64_t> message_id) {
  auto conn = db.lock();
  auto tx = Transaction::begin(*conn);
  if (!tx) return std::unexpected(tx.error());
  auto session = still_there(*conn, "SELECT 1 FROM sessions WHERE id = ?1", session_id);
  if (!session) return std::unexpected(session.error());
  auto message = still_there(*conn, "SELECT 1 FROM messages WHERE id = ?1", message_id);
  if (!message) return std::unexpected(message.error());
  size_t changed = 0;
  for (const auto& fact : facts) {
    auto r = store_one(*conn, fact, *session, *message);
    if (!r) return std::unexpected(r.error());
    changed += *r ? 1 : 0;
  }
  if (auto r = tx->commit(); !r) return std::unexpected(r.error());
  return changed;
}

}  // namespace nelvo::memory
