#pragma once
// Bearer tokens: 32 random bytes in hexadecimal, kept only as keyed hashes.
// A token is valid until its sign-out, a password reset or sign-out of its
// account by the operator, 365 days after it was issued, or once it went
// unused for the idle limit ([server] token_idle_days); never for an
// account that is disabled, deleted or not yet confirmed. The day a token
// was last used is written at most once a day, off the request's road.
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "account/chores.hpp"
#include "account/http_server.hpp"
#include "account/secrets.hpp"
#include "account/store.hpp"

namespace nelvo::account {

struct TokenRules {
  int64_t idle_days = 90;
  int64_t life_days = 365;
};

class Tokens {
 public:
  using Rules = TokenRules;
  Tokens(std::shared_ptr<Store> store, std::shared_ptr<const Secrets> secrets, std::shared_ptr<Chores> chores = nullptr,
         Rules rules = {})
      : store_(std::move(store)), secrets_(std::move(secrets)), chores_(std::move(chores)), rules_(rules) {}

  base::Result<std::string> issue(const std::string& account_id) const;
  // The account of a valid token; nothing for an unknown, revoked, expired
  // or idle one, or one whose account may not sign in; an error when the
  // database fails.
  base::Result<std::optional<std::string>> verify(std::string_view token) const;
  base::Result<void> revoke(std::string_view token) const;
  // Inside the caller's transaction (the store's lock is held).
  static base::Result<void> revoke_all(base::sqlite::Database& db, const std::string& account_id);
  // Forgets revoked tokens and those too old or idle to be used again.
  base::Result<void> prune() const;

 private:
  void note_use(const std::string& hash, const std::string& account_id, int64_t today) const;
  std::shared_ptr<Store> store_;
  std::shared_ptr<const Secrets> secrets_;
  std::shared_ptr<Chores> chores_;
  Rules rules_;
  // Tokens whose day of use is queued to be written.
  mutable std::mutex m_;
  mutable std::unordered_set<std::string> noting_;
};

// The account the request's bearer token names; otherwise the refusal to
// send: 401 with a message for a missing, unknown or revoked token, 503 when
// the database fails.
std::expected<std::string, HttpResponse> require_account(const Tokens& tokens, const HttpRequest& request);

inline constexpr const char* kSignedOut = "登录已失效，请重新登录";
inline constexpr const char* kUnavailable = "服务暂时不可用，请稍后重试";

}  // namespace nelvo::account
