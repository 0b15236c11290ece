#include "account/tokens.hpp"

#include "account/limits.hpp"
#include "base/log.hpp"

namespace nelvo::account {
namespace {
constexpr const char* kLog = "nelvo_lib::account::tokens";
// Ours are 64 digits; anything far longer is no token of ours and is not hashed.
constexpr size_t kLongestToken = 512;
constexpr int64_t kDay = 86400;

struct TokenRow {
  std::string account_id;
  int64_t created_at = 0;
  int64_t last_used_day = 0;
  int64_t barred = 0;  // the account may not sign in
};
}  // namespace

base::Result<std::string> Tokens::issue(const std::string& account_id) const {
  std::string token = random_token();
  std::string hash = secrets_->keyed_hash(token);
  const int64_t now = now_seconds();
  auto stored = store_->with([&](base::sqlite::Database& db) -> base::Result<void> {
    auto tx = base::sqlite::Transaction::begin(db);
    if (!tx) return std::unexpected(tx.error());
    if (auto r = db.run("INSERT INTO tokens (hash, account_id, created_at, last_used_day) VALUES (?1, ?2, ?3, ?4)", hash,
                        account_id, now, utc_day(now));
        !r) {
      return r;
    }
    if (auto r = db.run("UPDATE accounts SET last_seen_day = ?2 WHERE id = ?1", account_id, utc_day(now)); !r) return r;
    return tx->commit();
  });
  if (!stored) return std::unexpected(stored.error());
  return token;
}

base::Result<std::optional<std::string>> Tokens::verify(std::string_view token) const {
  if (token.empty() || token.size() > kLongestToken) return std::optional<std::string>();
  std::string hash = secrets_->keyed_hash(token);
  auto found = store_->read([&](base::sqlite::Database& db) -> base::Result<std::optional<TokenRow>> {
    auto stmt = db.prepare_cached(
        "SELECT t.account_id, t.created_at, COALESCE(t.last_used_day, t.created_at / 86400), "
        "a.pending OR a.disabled_at IS NOT NULL OR a.deleted_at IS NOT NULL FROM tokens t "
        "JOIN accounts a ON a.id = t.account_id WHERE t.hash = ?1 AND t.revoked_at IS NULL");
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind_all(hash);
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<TokenRow>();
    TokenRow t;
    return base::sqlite::ColumnReader(*stmt)(t.account_id)(t.created_at)(t.last_used_day)(t.barred).finish(
        std::optional<TokenRow>(t));
  });
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::optional<std::string>();
  const TokenRow& t = **found;
  const int64_t now = now_seconds();
  const int64_t today = utc_day(now);
  if (t.barred || now - t.created_at >= rules_.life_days * kDay || today - t.last_used_day > rules_.idle_days) {
    return std::optional<std::string>();
  }
  if (t.last_used_day < today) note_use(hash, t.account_id, today);
  return std::optional<std::string>(t.account_id);
}

// Queued once per token until written: the request does not wait for it.
void Tokens::note_use(const std::string& hash, const std::string& account_id, int64_t today) const {
  {
    std::lock_guard lock(m_);
    if (!chores_ || !noting_.insert(hash).second) return;
  }
  auto write = [this, hash, account_id, today] {
    auto r = store_->with([&](base::sqlite::Database& db) -> base::Result<void> {
      auto tx = base::sqlite::Transaction::begin(db);
      if (!tx) return std::unexpected(tx.error());
      if (auto u = db.run("UPDATE tokens SET last_used_day = ?2 WHERE hash = ?1 AND COALESCE(last_used_day, 0) < ?2", hash,
                          today);
          !u) {
        return u;
      }
      if (auto u = db.run("UPDATE accounts SET last_seen_day = ?2 WHERE id = ?1 AND COALESCE(last_seen_day, 0) < ?2",
                          account_id, today);
          !u) {
        return u;
      }
      return tx->commit();
    });
    if (!r) LOG_WARN(kLog, "account: a token's day of use could not be written: {}", r.error());
    std::lock_guard lock(m_);
    noting_.erase(hash);
  };
  if (!chores_->post(write)) {
    std::lock_guard lock(m_);
    noting_.erase(hash);
  }
}

base::Result<void> Tokens::revoke(std::string_view token) const {
  if (token.empty() || token.size() > kLongestToken) return {};
  std::string hash = secrets_->keyed_hash(token);
  return store_->with([&](base::sqlite::Database& db) {
    return db.run("UPDATE tokens SET revoked_at = ?2 WHERE hash = ?1 AND revoked_at IS NULL", hash, now_seconds());
  });
}

base::Result<void> Tokens::revoke_all(base::sqlite::Database& db, const std::string& account_id) {
  return db.run("UPDATE tokens SET revoked_at = ?2 WHERE account_id = ?1 AND revoked_at IS NULL", account_id,
                now_seconds());
}

base::Result<void> Tokens::prune() const {
  const int64_t now = now_seconds();
  return store_->with([&](base::sqlite::Database& db) {
    return db.run(
        "DELETE FROM tokens WHERE revoked_at IS NOT NULL OR created_at <= ?1 OR "
        "COALESCE(last_used_day, created_at / 86400) < ?2",
        now - rules_.life_days * kDay, utc_day(now) - rules_.idle_days);
  });
}

std::expected<std::string, HttpResponse> require_account(const Tokens& tokens, const HttpRequest& request) {
  auto token = request.bearer();
  if (!token) return std::unexpected(message_reply(401, kSignedOut));
  auto account = tokens.verify(*token);
  if (!account) {
    LOG_ERROR(kLog, "account: token check failed: {}", account.error());
    return std::unexpected(message_reply(503, kUnavailable));
  }
  if (!*account) return std::unexpected(message_reply(401, kSignedOut));
  return std::move(**account);
}

}  // namespace nelvo::account
