#include "account/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string_view>

#include "account/users.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"

namespace nelvo::account {
namespace {
constexpr const char* kLog = "nelvo_lib::account::store";

struct Migration {
  int version;
  std::string_view sql;
  // Run after `sql`, in the same transaction, for what SQL cannot say.
  base::Result<void> (*step)(base::sqlite::Database&) = nullptr;
};

// Append only: a released version is never edited.
constexpr Migration kMigrations[] = {
    {1, R"sql(
CREATE TABLE accounts (
  id TEXT PRIMARY KEY,
  email TEXT NOT NULL,
  email_key TEXT NOT NULL UNIQUE,
  password_hash TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  available INTEGER NOT NULL DEFAULT 0 CHECK (available >= 0),
  held INTEGER NOT NULL DEFAULT 0 CHECK (held >= 0)
);
CREATE TABLE tokens (
  hash TEXT PRIMARY KEY,
  account_id TEXT NOT NULL REFERENCES accounts(id),
  created_at INTEGER NOT NULL,
  revoked_at INTEGER
);
CREATE INDEX tokens_by_account ON tokens(account_id);
CREATE TABLE reset_codes (
  hash TEXT PRIMARY KEY,
  account_id TEXT NOT NULL REFERENCES accounts(id),
  expires_at INTEGER NOT NULL,
  used_at INTEGER
);
CREATE TABLE ledger (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  id TEXT NOT NULL UNIQUE,
  account_id TEXT NOT NULL REFERENCES accounts(id),
  kind TEXT NOT NULL,
  balance_delta INTEGER NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE INDEX ledger_by_account ON ledger(account_id, seq);
CREATE TABLE holds (
  id TEXT PRIMARY KEY,
  account_id TEXT NOT NULL REFERENCES accounts(id),
  kind TEXT NOT NULL,
  credits INTEGER NOT NULL CHECK (credits >= 0),
  created_at INTEGER NOT NULL
);
CREATE TABLE codes (
  hash TEXT PRIMARY KEY,
  credits INTEGER NOT NULL CHECK (credits > 0),
  created_at INTEGER NOT NULL,
  redeemed_by TEXT REFERENCES accounts(id),
  redeemed_at INTEGER
);
CREATE TABLE idempotency (
  account_id TEXT NOT NULL,
  route TEXT NOT NULL,
  key TEXT NOT NULL,
  body_hash TEXT NOT NULL,
  status INTEGER NOT NULL,
  content_type TEXT NOT NULL,
  headers TEXT NOT NULL,
  body BLOB NOT NULL,
  created_at INTEGER NOT NULL,
  PRIMARY KEY (account_id, route, key)
);
)sql"},
    {3, R"sql(
ALTER TABLE codes ADD COLUMN batch TEXT NOT NULL DEFAULT 'earlier';
ALTER TABLE codes ADD COLUMN label TEXT NOT NULL DEFAULT '';
ALTER TABLE codes ADD COLUMN expires_at INTEGER;
ALTER TABLE codes ADD COLUMN revoked_at INTEGER;
CREATE INDEX codes_by_batch ON codes(batch);
CREATE TABLE health (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  at INTEGER NOT NULL,
  pad BLOB
);
INSERT INTO health (id, at) VALUES (1, 0);
)sql"},
    {2, R"sql(
ALTER TABLE accounts ADD COLUMN pending INTEGER NOT NULL DEFAULT 0;
ALTER TABLE accounts ADD COLUMN disabled_at INTEGER;
ALTER TABLE accounts ADD COLUMN deleted_at INTEGER;
ALTER TABLE accounts ADD COLUMN last_seen_day INTEGER;
ALTER TABLE accounts ADD COLUMN key_conflict TEXT;
ALTER TABLE tokens ADD COLUMN last_used_day INTEGER;
UPDATE tokens SET last_used_day = CAST(strftime('%s', 'now') AS INTEGER) / 86400;
CREATE INDEX reset_codes_by_account ON reset_codes(account_id);
CREATE TABLE invites (
  email_key TEXT PRIMARY KEY,
  email TEXT NOT NULL,
  label TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  expires_at INTEGER
);
CREATE TABLE usage (
  account_id TEXT NOT NULL,
  day INTEGER NOT NULL,
  answers INTEGER NOT NULL DEFAULT 0,
  speech_seconds INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (account_id, day)
);
)sql", rekey_addresses},
};

base::Result<void> migrate(base::sqlite::Database& db) {
  if (auto r = db.exec("CREATE TABLE IF NOT EXISTS migrations (version INTEGER PRIMARY KEY, applied_at INTEGER NOT NULL)");
      !r) {
    return r;
  }
  for (const auto& m : kMigrations) {
    auto stmt = db.prepare("SELECT 1 FROM migrations WHERE version = ?1");
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind_all(static_cast<int64_t>(m.version));
    auto found = stmt->step();
    if (!found) return std::unexpected(found.error());
    if (*found) continue;
    auto tx = base::sqlite::Transaction::begin(db);
    if (!tx) return std::unexpected(tx.error());
    if (auto r = db.exec(m.sql); !r) return r;
    if (m.step) {
      if (auto r = m.step(db); !r) return r;
    }
    if (auto r = db.run("INSERT INTO migrations (version, applied_at) VALUES (?1, ?2)", static_cast<int64_t>(m.version),
                        now_seconds());
        !r) {
      return r;
    }
    if (auto r = tx->commit(); !r) return r;
    LOG_INFO(kLog, "account: database migrated to version {}", m.version);
  }
  return {};
}

// No answer survives its process: what it held goes back to its account.
base::Result<void> release_stale_holds(base::sqlite::Database& db) {
  auto tx = base::sqlite::Transaction::begin(db);
  if (!tx) return std::unexpected(tx.error());
  if (auto r = db.exec("UPDATE accounts SET available = available + (SELECT COALESCE(SUM(credits), 0) FROM holds "
                       "WHERE holds.account_id = accounts.id), held = held - (SELECT COALESCE(SUM(credits), 0) "
                       "FROM holds WHERE holds.account_id = accounts.id) WHERE id IN (SELECT account_id FROM holds)");
      !r) {
    return r;
  }
  if (auto r = db.exec("DELETE FROM holds"); !r) return r;
  return tx->commit();
}

// Enough for the reads of every request at once: each is a few microseconds.
constexpr size_t kReaders = 8;

}  // namespace

Store::Reader::Reader(Store& s) : store(s) {
  if (s.file_.empty()) return;
  {
    std::unique_lock lock(s.readers_m_);
    if (s.readers_failed_) return;
    s.reader_free_.wait(lock, [&] { return !s.idle_readers_.empty() || s.readers_ < kReaders; });
    if (!s.idle_readers_.empty()) {
      db = std::move(s.idle_readers_.back());
      s.idle_readers_.pop_back();
      return;
    }
    ++s.readers_;
  }
  // Opened outside the lock; the file was checked when the writer opened it.
  auto opened = base::sqlite::Database::open(s.file_, base::sqlite::Database::Links::Refuse);
  base::Result<void> ready = opened ? opened->exec("PRAGMA query_only = ON") : std::unexpected(opened.error());
  if (ready) ready = opened->set_busy_timeout(std::chrono::seconds(5));
  if (ready) {
    db = std::make_unique<base::sqlite::Database>(std::move(*opened));
    return;
  }
  LOG_WARN(kLog, "account: a read-only connection could not be opened; reads share the writer: {}", ready.error());
  std::lock_guard lock(s.readers_m_);
  --s.readers_;
  s.readers_failed_ = true;
  s.reader_free_.notify_all();
}

Store::Reader::~Reader() {
  if (!db) return;
  std::lock_guard lock(store.readers_m_);
  store.idle_readers_.push_back(std::move(db));
  store.reader_free_.notify_one();
}

int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

base::Result<std::shared_ptr<Store>> Store::open(const std::filesystem::path& file, bool beside_a_service, uid_t owner) {
  // The file checked is the file SQLite opens: it refuses a link in its place.
  if (auto checked = base::open_trusted(file, O_RDWR | O_CREAT, base::private_file(owner)); !checked) {
    return std::unexpected(checked.error());
  }
  auto failed = [&](const std::string& why) { return std::unexpected(file.string() + ": " + why); };
  auto db = base::sqlite::Database::open(file, base::sqlite::Database::Links::Refuse);
  if (!db) return failed(db.error());
  for (const char* pragma : {"PRAGMA journal_mode = WAL", "PRAGMA synchronous = FULL", "PRAGMA foreign_keys = ON"}) {
    if (auto r = db->exec(pragma); !r) return failed(r.error());
  }
  if (auto r = db->set_busy_timeout(std::chrono::seconds(5)); !r) return failed(r.error());
  if (auto r = migrate(*db); !r) return failed("database migration failed: " + r.error());
  if (!beside_a_service) {
    if (auto r = release_stale_holds(*db); !r) return failed(r.error());
  }
  return std::make_shared<Store>(std::move(*db), file);
}

}  // namespace nelvo::account
