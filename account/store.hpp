#pragma once
// The service's one SQLite database (WAL, foreign keys on) behind one lock:
// accounts, tokens, reset codes, credits and their ledger, holds, redemption
// codes and the outcomes of idempotent requests. Every statement or
// transaction holds the lock; nothing waits on the network while holding it.
// Single reads that every request makes (the token check) go to a few
// read-only connections beside it instead: WAL lets them read while the
// writer writes, and each read sees every commit made before it began, the
// operator tools' from another process included.
#include <sys/types.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "base/result.hpp"
#include "base/sqlite.hpp"

namespace nelvo::account {

class Store {
 public:
  // Opens (creating, mode 0600) and migrates `file`, which must be `owner`'s
  // alone and no symbolic link; holds left by a process that ended
  // mid-answer are given back, unless `beside_a_service` (an operator's tool
  // that may run while the service answers). Errors name the file.
  static base::Result<std::shared_ptr<Store>> open(const std::filesystem::path& file, bool beside_a_service = false,
                                                   uid_t owner = ::geteuid());

  // Runs `fn(db)` under the lock and returns what it returns.
  template <class F>
  auto with(F&& fn) {
    std::lock_guard lock(m_);
    return fn(db_);
  }

  // Runs `fn(db)` on a read-only connection of its own for the call, without
  // the lock. For statements that only read; on the writer, under the lock,
  // when no reader could be opened.
  template <class F>
  auto read(F&& fn) {
    Reader reader(*this);
    if (!reader.db) return with(std::forward<F>(fn));
    return fn(*reader.db);
  }

  explicit Store(base::sqlite::Database db, std::filesystem::path file = {})
      : db_(std::move(db)), file_(std::move(file)) {}

 private:
  // A reader taken from the idle ones (or opened) and given back.
  struct Reader {
    explicit Reader(Store& s);
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    Store& store;
    std::unique_ptr<base::sqlite::Database> db;
  };
  std::mutex m_;
  base::sqlite::Database db_;
  const std::filesystem::path file_;  // empty: no readers
  std::mutex readers_m_;
  std::condition_variable reader_free_;
  std::vector<std::unique_ptr<base::sqlite::Database>> idle_readers_;
  size_t readers_ = 0;  // open, idle or not
  bool readers_failed_ = false;
};

// The database's name in the data folder.
inline constexpr const char* kDatabaseFile = "service.db";

// Unix seconds now.
int64_t now_seconds();

}  // namespace nelvo::account
