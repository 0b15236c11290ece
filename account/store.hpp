#pragma once
// The service's one SQLite database (WAL, foreign keys on) behind one lock:
// accounts, tokens, reset codes, credits and their ledger, holds, redemption
// codes and the outcomes of idempotent requests. Every statement or
// transaction holds the lock; nothing waits on the network while holding it.
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <mutex>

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

  explicit Store(base::sqlite::Database db) : db_(std::move(db)) {}

 private:
  std::mutex m_;
  base::sqlite::Database db_;
};

// The database's name in the data folder.
inline constexpr const char* kDatabaseFile = "service.db";

// Unix seconds now.
int64_t now_seconds();

}  // namespace nelvo::account
