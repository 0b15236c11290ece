#pragma once
// The account's database: one SQLite connection behind one mutex, opened,
// migrated and brought to the current schema by `open`.
// Where its mutex stands among the others: state.hpp.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/sqlite.hpp"
#include "sys/folders.hpp"

namespace nelvo::storage {

class Database {
 public:
  explicit Database(base::sqlite::Database conn) : conn_(std::move(conn)) {}

  // The connection, held for one statement or one transaction.
  class Locked {
   public:
    base::sqlite::Database& operator*() { return *conn_; }
    base::sqlite::Database* operator->() { return conn_; }

   private:
    friend class Database;
    Locked(std::mutex& m, base::sqlite::Database& conn) : lock_(m), conn_(&conn) {}
    std::unique_lock<std::mutex> lock_;
    base::sqlite::Database* conn_;
  };
  Locked lock() { return Locked(mutex_, conn_); }

 private:
  std::mutex mutex_;
  base::sqlite::Database conn_;
};

using DatabaseHandle = std::shared_ptr<Database>;

// Opens `nelvo.db` in `account_dir` (created when missing), migrates an older
// layout and applies the schema. The error is SQLite's or the file system's text.
base::Result<DatabaseHandle> open_at(const std::filesystem::path& account_dir);
// The same in the current account directory.
base::Result<DatabaseHandle> open(const sys::KnownFolders& folders);

base::Result<bool> table_exists(base::sqlite::Database& conn, std::string_view table);
base::Result<std::vector<std::string>> table_columns(base::sqlite::Database& conn, std::string_view table);

// Whole seconds since the Unix epoch; panics on a clock before 1970.
int64_t unix_now();

}  // namespace nelvo::storage
