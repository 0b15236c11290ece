#include "account/users.hpp"

#include <map>

#include "account/limits.hpp"
#include "account/tokens.hpp"
#include "base/log.hpp"

namespace nelvo::account {
namespace {
using base::sqlite::Database;
using base::sqlite::Transaction;

constexpr const char* kLog = "nelvo_lib::account::users";

template <class T>
base::Result<std::optional<T>> one_value(Database& db, std::string_view sql, const auto&... args) {
  auto stmt = db.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind_all(args...);
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<T>();
  auto v = stmt->template get<T>(0);
  if (!v) return std::unexpected(v.error());
  return std::optional<T>(std::move(*v));
}
}  // namespace

base::Result<std::optional<AccountRow>> find_account(Database& db, const Address& address) {
  // A settled key first; a row that kept its older key only when none has it.
  auto stmt = db.prepare(
      "SELECT id, email, password_hash, pending, disabled_at IS NOT NULL FROM accounts WHERE deleted_at IS NULL AND "
      "((email_key = ?1 AND key_conflict IS NULL) OR (email_key = ?2 AND key_conflict IS NOT NULL)) "
      "ORDER BY key_conflict IS NOT NULL LIMIT 1");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind_all(address.key, legacy_row_key(address.text));
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<AccountRow>();
  AccountRow a;
  int64_t pending = 0, disabled = 0;
  auto read = base::sqlite::ColumnReader(*stmt)(a.id)(a.email)(a.password_hash)(pending)(disabled).finish(0);
  if (!read) return std::unexpected(read.error());
  a.pending = pending != 0;
  a.disabled = disabled != 0;
  return std::optional<AccountRow>(std::move(a));
}

base::Result<bool> is_invited(Database& db, const Address& address) {
  auto found = one_value<int64_t>(db, "SELECT 1 FROM invites WHERE email_key = ?1 AND (expires_at IS NULL OR expires_at > ?2)",
                                  address.key, now_seconds());
  if (!found) return std::unexpected(found.error());
  return found->has_value();
}

base::Result<std::vector<UserLine>> list_users(Store& store) {
  return store.with([](Database& db) -> base::Result<std::vector<UserLine>> {
    auto stmt = db.prepare(
        "SELECT a.id, a.email, CASE WHEN a.pending THEN 'pending' WHEN a.disabled_at IS NOT NULL THEN 'disabled' "
        "ELSE 'active' END, a.available, a.held, a.created_at, a.last_seen_day, COALESCE(u.answers, 0), "
        "COALESCE(u.speech_seconds, 0) FROM accounts a LEFT JOIN usage u ON u.account_id = a.id AND u.day = ?1 "
        "WHERE a.deleted_at IS NULL ORDER BY a.created_at, a.id");
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind_all(utc_day(now_seconds()));
    return stmt->collect([](const base::sqlite::Statement& row) {
      UserLine u;
      return base::sqlite::ColumnReader(row)(u.id)(u.email)(u.status)(u.available)(u.held)(u.created_at)(
                 u.last_seen_day)(u.answers_today)(u.speech_seconds_today)
          .finish(u);
    });
  });
}

base::Result<std::vector<KeyConflict>> list_conflicts(Store& store) {
  return store.with([](Database& db) -> base::Result<std::vector<KeyConflict>> {
    auto stmt = db.prepare(
        "SELECT id, email, key_conflict FROM accounts WHERE key_conflict IS NOT NULL AND deleted_at IS NULL "
        "ORDER BY created_at, id");
    if (!stmt) return std::unexpected(stmt.error());
    return stmt->collect([](const base::sqlite::Statement& row) {
      KeyConflict c;
      return base::sqlite::ColumnReader(row)(c.id)(c.email)(c.reason).finish(c);
    });
  });
}

base::Result<std::optional<std::string>> resolve_user(Store& store, std::string_view id_or_address) {
  return store.with([&](Database& db) -> base::Result<std::optional<std::string>> {
    auto by_id = one_value<std::string>(db, "SELECT id FROM accounts WHERE id = ?1 AND deleted_at IS NULL",
                                        std::string(id_or_address));
    if (!by_id || *by_id) return by_id;
    auto found = find_account(db, address_of(id_or_address));
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::optional<std::string>();
    return std::optional<std::string>((*found)->id);
  });
}

base::Result<void> set_disabled(Store& store, const std::string& id, bool disabled) {
  return store.with([&](Database& db) {
    if (disabled) return db.run("UPDATE accounts SET disabled_at = ?2 WHERE id = ?1 AND disabled_at IS NULL", id, now_seconds());
    return db.run("UPDATE accounts SET disabled_at = NULL WHERE id = ?1", id);
  });
}

base::Result<void> sign_out_everywhere(Store& store, const std::string& id) {
  return store.with([&](Database& db) { return Tokens::revoke_all(db, id); });
}

std::expected<void, CreditError> add_credits(Store& store, const std::string& id, int64_t credits) {
  return store.with([&](Database& db) -> std::expected<void, CreditError> {
    auto tx = Transaction::begin(db);
    if (!tx) return std::unexpected(CreditError{CreditError::Kind::Store, tx.error()});
    if (auto g = Credits::grant(db, id, "adjustment", credits); !g) return g;
    if (auto c = tx->commit(); !c) return std::unexpected(CreditError{CreditError::Kind::Store, c.error()});
    return {};
  });
}

base::Result<int64_t> running_holds(Store& store, const std::string& id) {
  return store.with([&](Database& db) -> base::Result<int64_t> {
    auto n = one_value<int64_t>(db, "SELECT COUNT(*) FROM holds WHERE account_id = ?1", id);
    if (!n) return std::unexpected(n.error());
    return n->value_or(0);
  });
}

base::Result<bool> delete_user(Store& store, const std::string& id) {
  return store.with([&](Database& db) -> base::Result<bool> {
    auto tx = Transaction::begin(db);
    if (!tx) return std::unexpected(tx.error());
    auto holds = one_value<int64_t>(db, "SELECT COUNT(*) FROM holds WHERE account_id = ?1", id);
    if (!holds) return std::unexpected(holds.error());
    if (holds->value_or(0) > 0) return false;
    for (const char* sql : {"DELETE FROM tokens WHERE account_id = ?1", "DELETE FROM reset_codes WHERE account_id = ?1",
                            "DELETE FROM codes WHERE redeemed_by = ?1", "DELETE FROM idempotency WHERE account_id = ?1",
                            "DELETE FROM usage WHERE account_id = ?1"}) {
      if (auto r = db.run(sql, id); !r) return std::unexpected(r.error());
    }
    // The ledger keeps its rows: they point at what is left of the account.
    if (auto r = db.run("UPDATE accounts SET email = '', email_key = 'deleted:' || id, password_hash = '', "
                        "key_conflict = NULL, deleted_at = ?2 WHERE id = ?1",
                        id, now_seconds());
        !r) {
      return std::unexpected(r.error());
    }
    if (auto r = tx->commit(); !r) return std::unexpected(r.error());
    return true;
  });
}

base::Result<void> add_invite(Store& store, const Address& address, const std::string& label,
                              std::optional<int64_t> expires_at) {
  return store.with([&](Database& db) {
    return db.run(
        "INSERT INTO invites (email_key, email, label, created_at, expires_at) VALUES (?1, ?2, ?3, ?4, ?5) "
        "ON CONFLICT (email_key) DO UPDATE SET email = ?2, label = ?3, created_at = ?4, expires_at = ?5",
        address.key, address.text, label, now_seconds(), expires_at);
  });
}

base::Result<std::vector<Invite>> list_invites(Store& store) {
  return store.with([](Database& db) -> base::Result<std::vector<Invite>> {
    auto stmt = db.prepare("SELECT email, label, created_at, expires_at FROM invites ORDER BY created_at, email_key");
    if (!stmt) return std::unexpected(stmt.error());
    return stmt->collect([](const base::sqlite::Statement& row) {
      Invite i;
      return base::sqlite::ColumnReader(row)(i.email)(i.label)(i.created_at)(i.expires_at).finish(i);
    });
  });
}

base::Result<bool> revoke_invite(Store& store, const Address& address) {
  return store.with([&](Database& db) -> base::Result<bool> {
    auto tx = Transaction::begin(db);
    if (!tx) return std::unexpected(tx.error());
    if (auto r = db.run("DELETE FROM invites WHERE email_key = ?1", address.key); !r) return std::unexpected(r.error());
    const bool revoked = db.changes() > 0;
    auto found = find_account(db, address);
    if (!found) return std::unexpected(found.error());
    if (*found && (*found)->pending) {
      if (auto r = db.run("DELETE FROM reset_codes WHERE account_id = ?1", (*found)->id); !r) return std::unexpected(r.error());
      if (auto r = db.run("DELETE FROM accounts WHERE id = ?1 AND pending", (*found)->id); !r) return std::unexpected(r.error());
    }
    if (auto r = tx->commit(); !r) return std::unexpected(r.error());
    return revoked;
  });
}

base::Result<void> rekey_addresses(Database& db) {
  struct Row {
    std::string id, email, old_key, new_key;
    bool normal = true;
  };
  std::vector<Row> rows;
  {
    auto stmt = db.prepare("SELECT id, email, email_key FROM accounts");
    if (!stmt) return std::unexpected(stmt.error());
    auto read = stmt->collect([](const base::sqlite::Statement& row) {
      Row r;
      return base::sqlite::ColumnReader(row)(r.id)(r.email)(r.old_key).finish(r);
    });
    if (!read) return std::unexpected(read.error());
    rows = std::move(*read);
  }
  std::map<std::string, int> holders;
  for (auto& r : rows) {
    const Address a = address_of(r.email);
    r.new_key = a.key;
    r.normal = is_nfkc(a.text);
    ++holders[r.new_key];
  }
  // Out of the way first, so that no row meets another's old key.
  if (auto r = db.exec("UPDATE accounts SET email_key = 'rekey:' || id"); !r) return r;
  for (const auto& r : rows) {
    std::optional<std::string> reason;
    if (!r.normal) reason = "its address is not in NFKC form";
    if (holders[r.new_key] > 1) reason = "another account's address has the same key";
    base::Result<void> done = reason ? db.run("UPDATE accounts SET email_key = ?2, key_conflict = ?3 WHERE id = ?1",
                                              r.id, "legacy:" + r.old_key, *reason)
                                     : db.run("UPDATE accounts SET email_key = ?2 WHERE id = ?1", r.id, r.new_key);
    if (!done) return done;
    if (reason) {
      LOG_WARN(kLog, "account: account {} keeps signing in by its old address key: {} (orlendo-account users list --conflicts)",
               r.id, *reason);
    }
  }
  return {};
}

}  // namespace nelvo::account
