#pragma once
// Bearer tokens: 32 random bytes in hexadecimal, kept only as keyed hashes.
// A token is valid until its sign-out, a password reset of its account, or
// nothing else: the program keeps one session per user.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "account/http_server.hpp"
#include "account/secrets.hpp"
#include "account/store.hpp"

namespace nelvo::account {

class Tokens {
 public:
  Tokens(std::shared_ptr<Store> store, std::shared_ptr<const Secrets> secrets)
      : store_(std::move(store)), secrets_(std::move(secrets)) {}

  base::Result<std::string> issue(const std::string& account_id) const;
  // The account of a valid token; nothing for an unknown or revoked one; an
  // error when the database fails.
  base::Result<std::optional<std::string>> verify(std::string_view token) const;
  base::Result<void> revoke(std::string_view token) const;
  // Inside the caller's transaction (the store's lock is held).
  static base::Result<void> revoke_all(base::sqlite::Database& db, const std::string& account_id);

 private:
  std::shared_ptr<Store> store_;
  std::shared_ptr<const Secrets> secrets_;
};

// The account the request's bearer token names; otherwise the refusal to
// send: 401 with a message for a missing, unknown or revoked token, 503 when
// the database fails.
std::expected<std::string, HttpResponse> require_account(const Tokens& tokens, const HttpRequest& request);

inline constexpr const char* kSignedOut = "登录已失效，请重新登录";
inline constexpr const char* kUnavailable = "服务暂时不可用，请稍后重试";

}  // namespace nelvo::account
