#pragma once
// Thin RAII wrapper over the SQLite C API. Values only ever reach SQL through
// bound parameters; errors carry SQLite's own message unchanged.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace nelvo::base::sqlite {

class Statement;

class Database {
 public:
  enum class Links { Follow, Refuse };
  // Read-write, created when missing, with SQLite's connection mutex off:
  // the owner serialises every use. With Links::Refuse a database file that
  // is a symbolic link is not opened.
  static Result<Database> open(const std::filesystem::path& path, Links links = Links::Follow);

  Database(Database&& other) noexcept
      : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {}
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  // Runs a batch of statements without parameters.
  Result<void> exec(std::string_view sql);
  Result<Statement> prepare(std::string_view sql);
  // The same, compiled once per connection: the statement goes back, reset,
  // when it is destroyed, and the next call with the same SQL takes it again.
  // For a connection's frequent queries, whose parsing would cost more than
  // their run; never for SQL built at run time.
  Result<Statement> prepare_cached(std::string_view sql);
  // Prepares, binds `args` to ?1, ?2, ... and steps to the end.
  template <class... Args>
  Result<void> run(std::string_view sql, const Args&... args);

  Result<void> set_busy_timeout(std::chrono::milliseconds timeout);
  int64_t last_insert_rowid() const;
  int changes() const;
  std::string error_message() const;
  sqlite3* raw() const { return db_; }

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  void close();
  sqlite3* db_ = nullptr;
  // SQL -> its statement while not in use (null while a Statement has it).
  // On the heap: a statement in use points at its slot across moves.
  std::unique_ptr<std::unordered_map<std::string, sqlite3_stmt*>> cache_;
};

class Statement {
 public:
  Statement(Statement&& other) noexcept
      : stmt_(std::exchange(other.stmt_, nullptr)),
        db_(other.db_),
        home_(std::exchange(other.home_, nullptr)),
        bind_error_(std::move(other.bind_error_)) {}
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Binds by 1-based index. A failed bind is kept and reported by the next step.
  Statement& bind(int index, int64_t value);
  Statement& bind(int index, int value) { return bind(index, static_cast<int64_t>(value)); }
  Statement& bind(int index, double value);
  Statement& bind(int index, std::string_view value);
  Statement& bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
  Statement& bind(int index, const char* value) { return bind(index, std::string_view(value)); }
  Statement& bind(int index, std::nullptr_t);
  template <class T>
  Statement& bind(int index, const std::optional<T>& value) {
    return value ? bind(index, *value) : bind(index, nullptr);
  }
  // Binds every argument in order, starting at ?1.
  template <class... Args>
  Statement& bind_all(const Args&... args) {
    int index = 0;
    (bind(++index, args), ...);
    return *this;
  }

  // True when a row is ready, false when the statement is done.
  Result<bool> step();
  // Steps until done, ignoring rows.
  Result<void> run();
  // Collects every row through `map(const Statement&) -> Result<T>`; the first
  // failure fails the whole call.
  template <class F>
  auto collect(F&& map) -> Result<std::vector<typename std::invoke_result_t<F&, const Statement&>::value_type>>;

  // Typed column reads by 0-based index. The storage type must match (a real
  // also accepts a stored integer); optional<T> also accepts NULL.
  template <class T>
  Result<T> get(int index) const;
  int column_count() const;

 private:
  friend class Database;
  Statement(sqlite3_stmt* stmt, sqlite3* db, sqlite3_stmt** home = nullptr) : stmt_(stmt), db_(db), home_(home) {}
  void release();
  Result<void> type_error(int index, int expected) const;
  Result<int64_t> get_int64(int index) const;
  Result<double> get_double(int index) const;
  Result<std::string> get_text(int index) const;
  bool is_null(int index) const;
  void keep_bind_error(int rc);

  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
  sqlite3_stmt** home_ = nullptr;  // its cache slot, when it came from one
  std::string bind_error_;  // empty: no failed bind
};

// Reads columns left to right into fields: `read(row.id)(row.name)`. The
// first failure is kept and later reads are skipped.
class ColumnReader {
 public:
  explicit ColumnReader(const Statement& row, int first = 0) : row_(row), index_(first) {}
  template <class T>
  ColumnReader& operator()(T& out) {
    if (error_) return *this;
    auto v = row_.get<T>(index_++);
    if (v) {
      out = std::move(*v);
    } else {
      error_ = std::move(v.error());
    }
    return *this;
  }
  // The value when every read succeeded, else the first error.
  template <class T>
  Result<T> finish(T value) {
    if (error_) return err(*error_);
    return value;
  }

 private:
  const Statement& row_;
  int index_;
  std::optional<std::string> error_;
};

// "BEGIN DEFERRED" ... "COMMIT"; a transaction not committed when it goes out
// of scope (an error, a failed commit, a read-only use) is rolled back.
class Transaction {
 public:
  static Result<Transaction> begin(Database& db);
  Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();
  Result<void> commit();
  void rollback();

 private:
  explicit Transaction(Database* db) : db_(db) {}
  Database* db_ = nullptr;
};

template <class T>
Result<T> Statement::get(int index) const {
  if constexpr (std::is_same_v<T, int64_t>) {
    return get_int64(index);
  } else if constexpr (std::is_same_v<T, bool>) {
    auto v = get_int64(index);
    if (!v) return std::unexpected(v.error());
    return *v != 0;
  } else if constexpr (std::is_same_v<T, double>) {
    return get_double(index);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return get_text(index);
  } else {
    using Inner = typename T::value_type;
    if (is_null(index)) return T{};
    auto v = get<Inner>(index);
    if (!v) return std::unexpected(v.error());
    return T{std::move(*v)};
  }
}

template <class F>
auto Statement::collect(F&& map)
    -> Result<std::vector<typename std::invoke_result_t<F&, const Statement&>::value_type>> {
  std::vector<typename std::invoke_result_t<F&, const Statement&>::value_type> out;
  while (true) {
    auto row = step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return out;
    auto item = map(static_cast<const Statement&>(*this));
    if (!item) return std::unexpected(item.error());
    out.push_back(std::move(*item));
  }
}

template <class... Args>
Result<void> Database::run(std::string_view sql, const Args&... args) {
  auto stmt = prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind_all(args...);
  return stmt->run();
}

}  // namespace nelvo::base::sqlite
