#include "account/tokens.hpp"

#include "base/log.hpp"

namespace nelvo::account {
namespace {
constexpr const char* kLog = "nelvo_lib::account::tokens";
// Ours are 64 digits; anything far longer is no token of ours and is not hashed.
constexpr size_t kLongestToken = 512;
}  // namespace

base::Result<std::string> Tokens::issue(const std::string& account_id) const {
  std::string token = random_token();
  std::string hash = secrets_->keyed_hash(token);
  auto stored = store_->with([&](base::sqlite::Database& db) {
    return db.run("INSERT INTO tokens (hash, account_id, created_at) VALUES (?1, ?2, ?3)", hash, account_id,
                  now_seconds());
  });
  if (!stored) return std::unexpected(stored.error());
  return token;
}

base::Result<std::optional<std::string>> Tokens::verify(std::string_view token) const {
  if (token.empty() || token.size() > kLongestToken) return std::optional<std::string>();
  std::string hash = secrets_->keyed_hash(token);
  return store_->with([&](base::sqlite::Database& db) -> base::Result<std::optional<std::string>> {
    auto stmt = db.prepare("SELECT account_id FROM tokens WHERE hash = ?1 AND revoked_at IS NULL");
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind_all(hash);
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<std::string>();
    auto id = stmt->get<std::string>(0);
    if (!id) return std::unexpected(id.error());
    return std::optional<std::string>(std::move(*id));
  });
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
