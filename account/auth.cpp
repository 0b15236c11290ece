// Accounts: registration, sign-in and sign-out, the account record, and
// password resets by a code sent to the registered address.
#include <algorithm>

#include "account/codes.hpp"
#include "account/json_body.hpp"
#include "account/limits.hpp"
#include "account/mail.hpp"
#include "account/passwords.hpp"
#include "account/service.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace nelvo::account {
namespace {
using base::sqlite::Database;
using base::sqlite::Transaction;

constexpr const char* kLog = "nelvo_lib::account::auth";
constexpr int64_t kResetCodeSeconds = 15 * 60;
constexpr size_t kResetCodeCharacters = 12;

constexpr const char* kEmailInvalid = "邮箱格式不正确";
constexpr const char* kEmailTooLong = "邮箱地址不能超过 254 个字符";
constexpr const char* kEmailTaken = "该邮箱已注册，请直接登录";
constexpr const char* kWrongCredentials = "邮箱或密码错误";
constexpr const char* kTooManySignIns = "登录尝试次数过多，请 15 分钟后再试";
constexpr const char* kTooManyResetRequests = "重置码请求过于频繁，请 15 分钟后再试";
constexpr const char* kTooManyResets = "重置尝试次数过多，请 15 分钟后再试";
constexpr const char* kResetCodeMissing = "请输入邮件中的重置码";
constexpr const char* kResetCodeInvalid = "重置码无效或已过期，请重新获取";

struct Email {
  std::string text;  // as registered (trimmed)
  std::string key;   // what makes it unique: fully lower-cased
};

Email email_of(const std::string& typed) {
  Email e{base::text::trim(typed), ""};
  e.key = base::text::to_lower(e.text);
  return e;
}

// One "@" with text on both sides, at most 254 characters, nothing that
// would break a mail header or an address line.
std::expected<Email, HttpResponse> new_email(const std::string& typed) {
  Email e = email_of(typed);
  if (base::text::code_point_count(e.text) > 254) return std::unexpected(message_reply(400, kEmailTooLong));
  auto at = e.text.rfind('@');
  bool plain = std::none_of(e.text.begin(), e.text.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u <= ' ' || u == 0x7f || std::string_view("<>()[],;:\\\"").find(c) != std::string_view::npos;
  });
  if (at == std::string::npos || at == 0 || at + 1 == e.text.size() || !plain) {
    return std::unexpected(message_reply(400, kEmailInvalid));
  }
  return e;
}

struct AccountRow {
  std::string id;
  std::string email;
  std::string password_hash;
};

HttpResponse unavailable(const std::string& error) {
  LOG_ERROR(kLog, "account: database: {}", error);
  return message_reply(503, kUnavailable);
}

HttpResponse hash_failed(Passwords::Failure failure) {
  if (failure == Passwords::Failure::Busy) {
    HttpResponse busy = message_reply(503, kBusy);
    busy.headers.emplace_back("Retry-After", kBusyRetryAfter);
    return busy;
  }
  LOG_ERROR(kLog, "account: a password could not be hashed (memory)");
  return message_reply(503, kUnavailable);
}

base::Result<std::optional<AccountRow>> account_by_email(Database& db, const std::string& email_key) {
  auto stmt = db.prepare("SELECT id, email, password_hash FROM accounts WHERE email_key = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind_all(email_key);
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<AccountRow>();
  AccountRow a;
  return base::sqlite::ColumnReader(*stmt)(a.id)(a.email)(a.password_hash).finish(std::optional<AccountRow>(a));
}

struct ResetOwner {
  std::string account_id;
  std::string email_key;
};

// The account of an unused, unexpired reset code.
base::Result<std::optional<ResetOwner>> reset_owner(Database& db, const std::string& hash, int64_t now) {
  auto stmt = db.prepare(
      "SELECT reset_codes.account_id, accounts.email_key FROM reset_codes JOIN accounts ON accounts.id = "
      "reset_codes.account_id WHERE hash = ?1 AND used_at IS NULL AND expires_at > ?2");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind_all(hash, now);
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<ResetOwner>();
  ResetOwner o;
  return base::sqlite::ColumnReader(*stmt)(o.account_id)(o.email_key).finish(std::optional<ResetOwner>(o));
}

class AuthModule final : public Module {
 public:
  explicit AuthModule(ServiceContext& context) : c_(context), mail_(context.data_dir, context.settings->smtp) {}

  void add_routes(Router& router) override {
    // Routes of a signed-in account read no body: what they need is the token.
    auto add = [&](const char* method, const char* path, HttpResponse (AuthModule::*handle)(const HttpRequest&),
                   bool reads_body) {
      router.add({method, path, kAccountBodyLimit, [this, handle, reads_body](Exchange& ex) {
                    if (reads_body && !ex.read_body()) return;
                    ex.reply((this->*handle)(ex.request()));
                  }});
    };
    add("POST", "/v1/auth/register", &AuthModule::register_account, true);
    add("POST", "/v1/auth/login", &AuthModule::login, true);
    add("GET", "/v1/me", &AuthModule::me, false);
    add("POST", "/v1/auth/logout", &AuthModule::logout, false);
    add("POST", "/v1/auth/password-reset-requests", &AuthModule::request_reset, true);
    add("POST", "/v1/auth/password-resets", &AuthModule::reset_password, true);
  }

  void stop() override { mail_.stop(); }

 private:
  // Limits per client address apply on a team host only: every request to
  // the personal service comes from its user.
  std::string client(const HttpRequest& request) const { return c_.personal ? std::string() : request.client_key; }

  base::Result<std::optional<AccountRow>> find_account(const std::string& email_key) {
    return c_.store->with([&](Database& db) { return account_by_email(db, email_key); });
  }

  HttpResponse register_account(const HttpRequest& request) {
    auto body = json_object_body(request);
    if (!body) return body.error();
    auto typed = string_member(*body, "email");
    if (!typed) return typed.error();
    auto password = string_member(*body, "password");
    if (!password) return password.error();
    auto email = new_email(*typed);
    if (!email) return email.error();
    if (!acceptable_new_password(*password)) return message_reply(400, kPasswordLength);
    // Checked before the costly hash, and again where it counts.
    auto known = find_account(email->key);
    if (!known) return unavailable(known.error());
    if (*known) return message_reply(409, kEmailTaken);
    auto hash = passwords_.hash(*password);
    if (!hash) return hash_failed(hash.error());

    const std::string id = random_token(16);
    const int64_t gift = c_.settings->prices.signup_credits;
    bool taken = false;
    auto stored = c_.store->with([&](Database& db) -> base::Result<void> {
      auto tx = Transaction::begin(db);
      if (!tx) return std::unexpected(tx.error());
      auto existing = account_by_email(db, email->key);
      if (!existing) return std::unexpected(existing.error());
      if (*existing) {
        taken = true;
        return {};
      }
      if (auto r = db.run("INSERT INTO accounts (id, email, email_key, password_hash, created_at) VALUES (?1, ?2, ?3, ?4, ?5)",
                          id, email->text, email->key, *hash, now_seconds());
          !r) {
        return r;
      }
      if (gift > 0) {
        if (auto r = Credits::grant(db, id, "adjustment", gift); !r) return r;
      }
      return tx->commit();
    });
    if (!stored) return unavailable(stored.error());
    if (taken) return message_reply(409, kEmailTaken);
    LOG_INFO(kLog, "account: account {} registered", id);
    return json_reply(201, {{"id", id}, {"email", email->text}});
  }

  HttpResponse login(const HttpRequest& request) {
    auto body = json_object_body(request);
    if (!body) return body.error();
    auto typed = string_member(*body, "email");
    if (!typed) return typed.error();
    auto password = string_member(*body, "password");
    if (!password) return password.error();
    Email email = email_of(*typed);
    // No such address can be registered; not worth a counter.
    if (base::text::code_point_count(email.text) > 254) return message_reply(401, kWrongCredentials);
    const std::string from = client(request);
    if (sign_ins_by_email_.blocked(email.key) || (!from.empty() && sign_ins_by_client_.blocked(from))) {
      return message_reply(429, kTooManySignIns);
    }
    auto account = find_account(email.key);
    if (!account) return unavailable(account.error());
    bool matches = false;
    if (*account) {
      auto ok = passwords_.verify((*account)->password_hash, *password);
      if (!ok) return hash_failed(ok.error());
      matches = *ok;
    } else {
      passwords_.verify_nothing(*password);
    }
    if (!matches) {
      sign_ins_by_email_.count(email.key);
      if (!from.empty()) sign_ins_by_client_.count(from);
      return message_reply(401, kWrongCredentials);
    }
    sign_ins_by_email_.clear(email.key);
    auto token = c_.tokens->issue((*account)->id);
    if (!token) return unavailable(token.error());
    LOG_INFO(kLog, "account: account {} signed in", (*account)->id);
    return json_reply(200, {{"access_token", *token},
                            {"token_type", "Bearer"},
                            {"user", {{"id", (*account)->id}, {"email", (*account)->email}}}});
  }

  HttpResponse me(const HttpRequest& request) {
    auto id = require_account(*c_.tokens, request);
    if (!id) return id.error();
    auto email = c_.store->with([&](Database& db) -> base::Result<std::optional<std::string>> {
      auto stmt = db.prepare("SELECT email FROM accounts WHERE id = ?1");
      if (!stmt) return std::unexpected(stmt.error());
      stmt->bind_all(*id);
      auto row = stmt->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) return std::optional<std::string>();
      return stmt->get<std::optional<std::string>>(0);
    });
    if (!email) return unavailable(email.error());
    if (!*email) return message_reply(401, kSignedOut);
    return json_reply(200, {{"id", *id}, {"email", **email}});
  }

  HttpResponse logout(const HttpRequest& request) {
    auto id = require_account(*c_.tokens, request);
    if (!id) return id.error();
    if (auto r = c_.tokens->revoke(*request.bearer()); !r) return unavailable(r.error());
    LOG_INFO(kLog, "account: account {} signed out", *id);
    return no_content();
  }

  // 204 whether or not the address is registered.
  HttpResponse request_reset(const HttpRequest& request) {
    auto body = json_object_body(request);
    if (!body) return body.error();
    auto typed = string_member(*body, "email");
    if (!typed) return typed.error();
    auto email = new_email(*typed);
    if (!email) return email.error();
    const std::string from = client(request);
    if (resets_by_email_.blocked(email->key) || (!from.empty() && resets_by_client_.blocked(from))) {
      return message_reply(429, kTooManyResetRequests);
    }
    resets_by_email_.count(email->key);
    if (!from.empty()) resets_by_client_.count(from);
    auto account = find_account(email->key);
    if (!account) return unavailable(account.error());
    if (!*account) return no_content();

    const std::string code = new_readable_code(kResetCodeCharacters);
    const int64_t expires_at = now_seconds() + kResetCodeSeconds;
    // One code alive per account: a newer request replaces an unused older one.
    auto stored = c_.store->with([&](Database& db) -> base::Result<void> {
      auto tx = Transaction::begin(db);
      if (!tx) return std::unexpected(tx.error());
      if (auto r = db.run("DELETE FROM reset_codes WHERE account_id = ?1 AND used_at IS NULL", (*account)->id); !r) return r;
      if (auto r = db.run("INSERT INTO reset_codes (hash, account_id, expires_at) VALUES (?1, ?2, ?3)", reset_hash(code),
                          (*account)->id, expires_at);
          !r) {
        return r;
      }
      return tx->commit();
    });
    if (!stored) return unavailable(stored.error());
    if (auto sent = mail_.send((*account)->email, code, expires_at); !sent) {
      LOG_ERROR(kLog, "account: a reset code for account {} could not be delivered: {}", (*account)->id, sent.error());
      return message_reply(503, kUnavailable);
    }
    LOG_INFO(kLog, "account: a reset code was issued for account {}", (*account)->id);
    return no_content();
  }

  HttpResponse reset_password(const HttpRequest& request) {
    auto body = json_object_body(request);
    if (!body) return body.error();
    auto typed = string_member(*body, "token");
    if (!typed) return typed.error();
    auto password = string_member(*body, "new_password");
    if (!password) return password.error();
    const std::string from = client(request);
    if (!from.empty() && reset_failures_by_client_.blocked(from)) return message_reply(429, kTooManyResets);
    const std::string code = normalized_code(*typed);
    if (code.empty()) return message_reply(400, kResetCodeMissing);
    if (!acceptable_new_password(*password)) return message_reply(400, kPasswordLength);
    const std::string hash = reset_hash(code);
    auto refused = [&] {
      if (!from.empty()) reset_failures_by_client_.count(from);
      return message_reply(400, kResetCodeInvalid);
    };
    // A cheap look before the costly hash; the transaction below decides.
    auto live = c_.store->with([&](Database& db) { return reset_owner(db, hash, now_seconds()); });
    if (!live) return unavailable(live.error());
    if (!*live) return refused();
    auto password_hash = passwords_.hash(*password);
    if (!password_hash) return hash_failed(password_hash.error());

    std::optional<ResetOwner> reset;
    auto done = c_.store->with([&](Database& db) -> base::Result<void> {
      auto tx = Transaction::begin(db);
      if (!tx) return std::unexpected(tx.error());
      const int64_t now = now_seconds();
      auto found = reset_owner(db, hash, now);
      if (!found) return std::unexpected(found.error());
      if (!*found) return {};
      if (auto r = db.run("UPDATE reset_codes SET used_at = ?2 WHERE hash = ?1", hash, now); !r) return r;
      if (auto r = db.run("UPDATE accounts SET password_hash = ?2 WHERE id = ?1", (*found)->account_id, *password_hash); !r) {
        return r;
      }
      if (auto r = Tokens::revoke_all(db, (*found)->account_id); !r) return r;
      if (auto r = tx->commit(); !r) return r;
      reset = std::move(*found);
      return {};
    });
    if (!done) return unavailable(done.error());
    if (!reset) return refused();
    // The owner proved the address: earlier wrong passwords no longer hold them back.
    sign_ins_by_email_.clear(reset->email_key);
    LOG_INFO(kLog, "account: account {} has a new password; its sign-ins were ended", reset->account_id);
    return no_content();
  }

  std::string reset_hash(const std::string& code) const { return c_.secrets->keyed_hash("reset:" + code); }

  ServiceContext& c_;
  ResetMail mail_;
  Passwords passwords_;
  AttemptLimiter sign_ins_by_email_{kSignInFailuresPerEmail, kLimitWindow};
  AttemptLimiter sign_ins_by_client_{kSignInFailuresPerClient, kLimitWindow};
  AttemptLimiter resets_by_email_{kResetRequestsPerEmail, kLimitWindow};
  AttemptLimiter resets_by_client_{kResetRequestsPerClient, kLimitWindow};
  AttemptLimiter reset_failures_by_client_{kResetFailuresPerClient, kLimitWindow};
};

}  // namespace

std::unique_ptr<Module> make_auth_module(ServiceContext& context) { return std::make_unique<AuthModule>(context); }

}  // namespace nelvo::account
