#include "base/sqlite.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

namespace nelvo::base::sqlite {

namespace {

const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

}  // namespace

Result<Database> Database::open(const std::filesystem::path& path, Links links) {
  sqlite3* db = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  if (links == Links::Refuse) flags |= SQLITE_OPEN_NOFOLLOW;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return err(std::move(message));
  }
  sqlite3_extended_result_codes(db, 0);
  return Database(db);
}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

Database::~Database() { close(); }

void Database::close() {
  if (cache_) {
    for (auto& [sql, stmt] : *cache_) sqlite3_finalize(stmt);
    cache_.reset();
  }
  sqlite3_close(db_);
}

std::string Database::error_message() const { return sqlite3_errmsg(db_); }

Result<void> Database::exec(std::string_view sql) {
  std::string text(sql);
  char* message = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  std::string out = message ? message : sqlite3_errstr(rc);
  sqlite3_free(message);
  return err(std::move(out));
}

Result<Statement> Database::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return err(error_message());
  }
  return Statement(stmt, db_);
}

Result<Statement> Database::prepare_cached(std::string_view sql) {
  if (!cache_) cache_ = std::make_unique<std::unordered_map<std::string, sqlite3_stmt*>>();
  auto [slot, fresh] = cache_->try_emplace(std::string(sql), nullptr);
  // Taken already (two at once with the same SQL): the second is its own.
  if (!fresh && !slot->second) return prepare(sql);
  if (slot->second) return Statement(std::exchange(slot->second, nullptr), db_, &slot->second);
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    cache_->erase(slot);
    return err(error_message());
  }
  return Statement(stmt, db_, &slot->second);
}

Result<void> Database::set_busy_timeout(std::chrono::milliseconds timeout) {
  if (sqlite3_busy_timeout(db_, static_cast<int>(timeout.count())) != SQLITE_OK) return err(error_message());
  return {};
}

int64_t Database::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

int Database::changes() const { return sqlite3_changes(db_); }

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    release();
    stmt_ = std::exchange(other.stmt_, nullptr);
    db_ = other.db_;
    home_ = std::exchange(other.home_, nullptr);
    bind_error_ = std::move(other.bind_error_);
  }
  return *this;
}

Statement::~Statement() { release(); }

// A cached statement goes back to its slot, reset (which also ends the read
// it may hold open); any other is finalized.
void Statement::release() {
  if (home_ && stmt_ && !*home_) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    *home_ = std::exchange(stmt_, nullptr);
  } else {
    sqlite3_finalize(std::exchange(stmt_, nullptr));
  }
  home_ = nullptr;
}

void Statement::keep_bind_error(int rc) {
  if (rc != SQLITE_OK && bind_error_.empty()) bind_error_ = sqlite3_errmsg(db_);
}

Statement& Statement::bind(int index, int64_t value) {
  keep_bind_error(sqlite3_bind_int64(stmt_, index, value));
  return *this;
}

Statement& Statement::bind(int index, double value) {
  keep_bind_error(sqlite3_bind_double(stmt_, index, value));
  return *this;
}

Statement& Statement::bind(int index, std::string_view value) {
  keep_bind_error(sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

Statement& Statement::bind(int index, std::nullptr_t) {
  keep_bind_error(sqlite3_bind_null(stmt_, index));
  return *this;
}

Result<bool> Statement::step() {
  if (!bind_error_.empty()) return err(bind_error_);
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return err(sqlite3_errmsg(db_));
}

Result<void> Statement::run() {
  while (true) {
    auto row = step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
  }
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

bool Statement::is_null(int index) const { return sqlite3_column_type(stmt_, index) == SQLITE_NULL; }

Result<void> Statement::type_error(int index, int expected) const {
  if (index < 0 || index >= column_count()) return err(fmt::format("invalid column index: {}", index));
  int actual = sqlite3_column_type(stmt_, index);
  if (actual == expected || (expected == SQLITE_FLOAT && actual == SQLITE_INTEGER)) return {};
  const char* name = sqlite3_column_name(stmt_, index);
  return err(fmt::format("Invalid column type {} at index: {}, name: {}", type_name(actual), index, name ? name : ""));
}

Result<int64_t> Statement::get_int64(int index) const {
  if (auto bad = type_error(index, SQLITE_INTEGER); !bad) return std::unexpected(bad.error());
  return static_cast<int64_t>(sqlite3_column_int64(stmt_, index));
}

Result<double> Statement::get_double(int index) const {
  if (auto bad = type_error(index, SQLITE_FLOAT); !bad) return std::unexpected(bad.error());
  return sqlite3_column_double(stmt_, index);
}

Result<std::string> Statement::get_text(int index) const {
  if (auto bad = type_error(index, SQLITE_TEXT); !bad) return std::unexpected(bad.error());
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  return std::string(text, static_cast<size_t>(sqlite3_column_bytes(stmt_, index)));
}

Result<Transaction> Transaction::begin(Database& db) {
  if (auto r = db.exec("BEGIN DEFERRED"); !r) return std::unexpected(r.error());
  return Transaction(&db);
}

Transaction::~Transaction() { rollback(); }

Result<void> Transaction::commit() {
  if (!db_) return err("transaction already ended");
  auto r = db_->exec("COMMIT");
  if (!r) {
    rollback();
    return r;
  }
  db_ = nullptr;
  return {};
}

void Transaction::rollback() {
  if (!db_) return;
  // Only when SQLite still has the transaction open (an error may have ended it).
  if (!sqlite3_get_autocommit(db_->raw())) (void)db_->exec("ROLLBACK");
  db_ = nullptr;
}

}  // namespace nelvo::base::sqlite
