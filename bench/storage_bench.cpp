// Storing and reading a 200-turn session through storage (guarded writes,
// history reader) against raw sqlite3 calls doing the same statements in the
// same run; the "ratio" counter is storage time over raw time. With no_sync:1
// both skip the disk flushes, which otherwise dominate.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "ask/history.hpp"
#include "storage/database.hpp"
#include "storage/sessions.hpp"

namespace {

namespace fs = std::filesystem;
using nelvo::ask::history::StoredMessage;
constexpr int kTurns = 200;

std::string turn_text(int i) { return "turn " + std::to_string(i) + ": " + std::string(200, 'x'); }

fs::path temp_dir() {
  std::string tmpl = (fs::temp_directory_path() / "nelvo-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) abort();
  return tmpl;
}

// One session of kTurns messages through the storage module, then read back.
size_t with_storage(nelvo::storage::Database& db) {
  (void)nelvo::storage::session_end_open(db);
  auto id = nelvo::storage::session_get_or_create_active(db, "listen").value();
  auto token = nelvo::storage::load_session_incarnation(db, id).value()->session_token;
  for (int i = 0; i < kTurns; ++i) {
    nelvo::storage::MessageMeta meta;
    if (i % 2) meta = {.provider = "openai", .model = "gpt-4o", .tokens_in = 100, .tokens_out = 50, .preset = {}};
    (void)nelvo::storage::verify_and_touch_session(db, id, token, i % 2 ? "assistant" : "user", turn_text(i), meta);
  }
  return nelvo::ask::history::load_messages(db, id).value().size();
}

void exec(sqlite3* db, const char* sql) { sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

sqlite3_stmt* prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
  return stmt;
}

std::string text_at(sqlite3_stmt* s, int i) {
  return std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, i)), sqlite3_column_bytes(s, i));
}

std::optional<std::string> opt_text(sqlite3_stmt* s, int i) {
  if (sqlite3_column_type(s, i) == SQLITE_NULL) return std::nullopt;
  return text_at(s, i);
}

std::optional<int64_t> opt_int(sqlite3_stmt* s, int i) {
  if (sqlite3_column_type(s, i) == SQLITE_NULL) return std::nullopt;
  return sqlite3_column_int64(s, i);
}

// The same statements, transactions and row mapping through the C API.
size_t with_raw(sqlite3* db) {
  auto now = [] { return std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                     .count(); };
  sqlite3_stmt* s = prepare(db, "UPDATE sessions SET ended_at = ?1 WHERE type = 'listen' AND ended_at IS NULL");
  sqlite3_bind_int64(s, 1, now());
  sqlite3_step(s);
  sqlite3_finalize(s);
  exec(db, "BEGIN DEFERRED");
  s = prepare(db,
              "INSERT INTO sessions (type, title, session_token, started_at, ended_at, last_active_at)"
              " VALUES ('listen', NULL, hex(randomblob(16)), ?1, NULL, ?1)");
  sqlite3_bind_int64(s, 1, now());
  sqlite3_step(s);
  sqlite3_finalize(s);
  int64_t id = sqlite3_last_insert_rowid(db);
  exec(db, "COMMIT");
  s = prepare(db, "SELECT session_token FROM sessions WHERE id = ?1");
  sqlite3_bind_int64(s, 1, id);
  sqlite3_step(s);
  std::string token = text_at(s, 0);
  sqlite3_finalize(s);
  for (int i = 0; i < kTurns; ++i) {
    exec(db, "BEGIN DEFERRED");
    s = prepare(db, "SELECT 1 FROM sessions WHERE id = ?1 AND session_token = ?2");
    sqlite3_bind_int64(s, 1, id);
    sqlite3_bind_text(s, 2, token.data(), static_cast<int>(token.size()), SQLITE_TRANSIENT);
    bool found = sqlite3_step(s) == SQLITE_ROW;
    sqlite3_finalize(s);
    if (!found) {
      exec(db, "ROLLBACK");
      continue;
    }
    int64_t ts = now();
    std::string content = turn_text(i);
    s = prepare(db,
                "INSERT INTO messages (session_id, role, content, provider, model, tokens_in, tokens_out, preset, ts)"
                " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
    sqlite3_bind_int64(s, 1, id);
    sqlite3_bind_text(s, 2, i % 2 ? "assistant" : "user", -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(s, 3, content.data(), static_cast<int>(content.size()), SQLITE_TRANSIENT);
    if (i % 2) {
      sqlite3_bind_text(s, 4, "openai", -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(s, 5, "gpt-4o", -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(s, 6, 100);
      sqlite3_bind_int64(s, 7, 50);
    }
    sqlite3_bind_int64(s, 9, ts);
    sqlite3_step(s);
    sqlite3_finalize(s);
    s = prepare(db, "UPDATE sessions SET last_active_at = ?1 WHERE id = ?2");
    sqlite3_bind_int64(s, 1, ts);
    sqlite3_bind_int64(s, 2, id);
    sqlite3_step(s);
    sqlite3_finalize(s);
    exec(db, "COMMIT");
  }
  std::vector<StoredMessage> messages;
  s = prepare(db,
              "SELECT id, session_id, role, content, provider, model, tokens_in, tokens_out, preset, ts"
              " FROM messages WHERE session_id = ?1 ORDER BY ts ASC, id ASC");
  sqlite3_bind_int64(s, 1, id);
  while (sqlite3_step(s) == SQLITE_ROW) {
    messages.push_back({sqlite3_column_int64(s, 0), sqlite3_column_int64(s, 1), text_at(s, 2), text_at(s, 3), {},
                        opt_text(s, 4), opt_text(s, 5), opt_int(s, 6), opt_int(s, 7), opt_text(s, 8),
                        sqlite3_column_int64(s, 9)});
  }
  sqlite3_finalize(s);
  s = prepare(db,
              "SELECT a.id, a.message_id, a.name, a.path, a.mime, a.bytes, a.position FROM message_attachments a"
              " JOIN messages m ON m.id = a.message_id WHERE m.session_id = ?1 ORDER BY a.position ASC, a.id ASC");
  sqlite3_bind_int64(s, 1, id);
  while (sqlite3_step(s) == SQLITE_ROW) {
  }
  sqlite3_finalize(s);
  return messages.size();
}

void BM_Session200StoreAndRead(benchmark::State& state) {
  fs::path ours_dir = temp_dir();
  fs::path raw_dir = temp_dir();
  auto ours = nelvo::storage::open_at(ours_dir).value();
  // The raw side gets the same schema and settings, then runs on its own connection.
  (void)nelvo::storage::open_at(raw_dir).value();
  sqlite3* raw = nullptr;
  sqlite3_open_v2((raw_dir / "nelvo.db").c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  exec(raw, "PRAGMA foreign_keys = ON");
  sqlite3_busy_timeout(raw, 5000);
  // Arg 1 leaves out the disk flushes, so the wrapper's own cost shows.
  if (state.range(0) == 1) {
    exec(raw, "PRAGMA synchronous = OFF");
    (void)ours->lock()->exec("PRAGMA synchronous = OFF");
  }

  using Clock = std::chrono::steady_clock;
  Clock::duration ours_total{}, raw_total{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    benchmark::DoNotOptimize(with_storage(*ours));
    auto t1 = Clock::now();
    benchmark::DoNotOptimize(with_raw(raw));
    auto t2 = Clock::now();
    ours_total += t1 - t0;
    raw_total += t2 - t1;
  }
  auto ms = [&](Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count() / static_cast<double>(state.iterations());
  };
  state.counters["storage_ms"] = ms(ours_total);
  state.counters["raw_ms"] = ms(raw_total);
  state.counters["ratio"] = ms(ours_total) / ms(raw_total);
  sqlite3_close(raw);
  ours.reset();
  fs::remove_all(ours_dir);
  fs::remove_all(raw_dir);
}
BENCHMARK(BM_Session200StoreAndRead)->ArgName("no_sync")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
