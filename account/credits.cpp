#include "account/credits.hpp"

#include <algorithm>

#include "account/secrets.hpp"

namespace nelvo::account {
namespace {

using base::sqlite::Database;
using base::sqlite::Transaction;

base::Result<void> add_entry(Database& db, const std::string& account_id, const std::string& kind, int64_t delta) {
  return db.run("INSERT INTO ledger (id, account_id, kind, balance_delta, created_at) VALUES (?1, ?2, ?3, ?4, ?5)",
                random_token(16), account_id, kind, delta, now_seconds());
}

struct HoldRow {
  std::string account_id;
  std::string kind;
  int64_t credits = 0;
};

base::Result<std::optional<HoldRow>> find_hold(Database& db, const std::string& id) {
  auto stmt = db.prepare("SELECT account_id, kind, credits FROM holds WHERE id = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind_all(id);
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<HoldRow>();
  HoldRow h;
  return base::sqlite::ColumnReader(*stmt)(h.account_id)(h.kind)(h.credits).finish(std::optional<HoldRow>(h));
}

// Ends a hold, booking `charged` of it; a hold already ended changes nothing.
base::Result<void> end_hold(Store& store, const std::string& id, int64_t charged) {
  if (id.empty()) return {};
  return store.with([&](Database& db) -> base::Result<void> {
    auto tx = Transaction::begin(db);
    if (!tx) return std::unexpected(tx.error());
    auto hold = find_hold(db, id);
    if (!hold) return std::unexpected(hold.error());
    if (!*hold) return {};
    int64_t booked = std::clamp<int64_t>(charged, 0, (*hold)->credits);
    if (auto r = db.run("UPDATE accounts SET held = held - ?2, available = available + ?3 WHERE id = ?1",
                        (*hold)->account_id, (*hold)->credits, (*hold)->credits - booked);
        !r) {
      return r;
    }
    if (booked > 0) {
      if (auto r = add_entry(db, (*hold)->account_id, (*hold)->kind, -booked); !r) return r;
    }
    if (auto r = db.run("DELETE FROM holds WHERE id = ?1", id); !r) return r;
    return tx->commit();
  });
}

}  // namespace

base::Result<Balance> Credits::balance(const std::string& account_id) const {
  return store_->with([&](Database& db) -> base::Result<Balance> {
    auto stmt = db.prepare("SELECT available, held FROM accounts WHERE id = ?1");
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind_all(account_id);
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return base::err("no such account");
    Balance b;
    return base::sqlite::ColumnReader(*stmt)(b.available)(b.held).finish(b);
  });
}

base::Result<std::vector<LedgerEntry>> Credits::ledger(const std::string& account_id, size_t limit) const {
  return store_->with([&](Database& db) -> base::Result<std::vector<LedgerEntry>> {
    auto stmt = db.prepare(
        "SELECT id, kind, balance_delta, created_at FROM ledger WHERE account_id = ?1 ORDER BY seq DESC LIMIT ?2");
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind_all(account_id, static_cast<int64_t>(limit));
    return stmt->collect([](const base::sqlite::Statement& row) {
      LedgerEntry e;
      return base::sqlite::ColumnReader(row)(e.id)(e.kind)(e.balance_delta)(e.created_at).finish(e);
    });
  });
}

std::expected<std::string, CreditError> Credits::hold(const std::string& account_id, const std::string& kind,
                                                      int64_t credits) const {
  if (credits <= 0) return std::string();
  std::string id = random_token(16);
  std::optional<CreditError> failure;
  auto r = store_->with([&](Database& db) -> base::Result<void> {
    auto tx = Transaction::begin(db);
    if (!tx) return std::unexpected(tx.error());
    if (auto u = db.run("UPDATE accounts SET available = available - ?2, held = held + ?2 WHERE id = ?1 AND available >= ?2",
                        account_id, credits);
        !u) {
      return u;
    }
    if (db.changes() == 0) {
      failure = CreditError{CreditError::Kind::Insufficient, kNotEnoughCredits};
      return {};
    }
    if (auto u = db.run("INSERT INTO holds (id, account_id, kind, credits, created_at) VALUES (?1, ?2, ?3, ?4, ?5)", id,
                        account_id, kind, credits, now_seconds());
        !u) {
      return u;
    }
    return tx->commit();
  });
  if (!r) return std::unexpected(CreditError{CreditError::Kind::Store, r.error()});
  if (failure) return std::unexpected(*failure);
  return id;
}

std::expected<void, CreditError> Credits::extend(const std::string& hold_id, int64_t credits) const {
  if (credits <= 0) return {};
  std::optional<CreditError> failure;
  auto r = store_->with([&](Database& db) -> base::Result<void> {
    auto tx = Transaction::begin(db);
    if (!tx) return std::unexpected(tx.error());
    auto hold = find_hold(db, hold_id);
    if (!hold) return std::unexpected(hold.error());
    if (!*hold) return base::err("no such hold");
    if (auto u = db.run("UPDATE accounts SET available = available - ?2, held = held + ?2 WHERE id = ?1 AND available >= ?2",
                        (*hold)->account_id, credits);
        !u) {
      return u;
    }
    if (db.changes() == 0) {
      failure = CreditError{CreditError::Kind::Insufficient, kNotEnoughCredits};
      return {};
    }
    if (auto u = db.run("UPDATE holds SET credits = credits + ?2 WHERE id = ?1", hold_id, credits); !u) return u;
    return tx->commit();
  });
  if (!r) return std::unexpected(CreditError{CreditError::Kind::Store, r.error()});
  if (failure) return std::unexpected(*failure);
  return {};
}

base::Result<void> Credits::settle(const std::string& hold_id, int64_t charged) const {
  return end_hold(*store_, hold_id, charged);
}

base::Result<void> Credits::release(const std::string& hold_id) const { return end_hold(*store_, hold_id, 0); }

std::expected<void, CreditError> Credits::grant(Database& db, const std::string& account_id, const std::string& kind,
                                                int64_t credits) {
  auto store_error = [](std::string e) { return std::unexpected(CreditError{CreditError::Kind::Store, std::move(e)}); };
  if (credits <= 0 || credits > kMaxCredits) return std::unexpected(CreditError{CreditError::Kind::Full, kBalanceFull});
  // Written so that the sum is never computed past the cap.
  if (auto r = db.run("UPDATE accounts SET available = available + ?2 WHERE id = ?1 AND available + held <= ?3 - ?2",
                      account_id, credits, kMaxCredits);
      !r) {
    return store_error(r.error());
  }
  if (db.changes() == 0) {
    auto stmt = db.prepare("SELECT 1 FROM accounts WHERE id = ?1");
    if (!stmt) return store_error(stmt.error());
    stmt->bind_all(account_id);
    auto found = stmt->step();
    if (!found) return store_error(found.error());
    if (!*found) return store_error("no such account");
    return std::unexpected(CreditError{CreditError::Kind::Full, kBalanceFull});
  }
  if (auto r = add_entry(db, account_id, kind, credits); !r) return store_error(r.error());
  return {};
}

}  // namespace nelvo::account
