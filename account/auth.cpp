// Accounts: registration (confirmed by a mailed code on a team host),
// sign-in and sign-out, the account record, and password resets by a code
// sent to the registered address. Nothing a stranger can send tells whether
// an address has an account: not the answer, nor its time.
#include <algorithm>

#include "account/codes.hpp"
#include "account/json_body.hpp"
#include "account/limits.hpp"
#include "account/mail.hpp"
#include "account/passwords.hpp"
#include "account/service.hpp"
#include "account/users.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace nelvo::account {
namespace {
using namespace std::chrono_literals;
using base::sqlite::Database;
using base::sqlite::Transaction;

constexpr const char* kLog = "nelvo_lib::account::auth";
constexpr int64_t kResetCodeSeconds = 15 * 60;
constexpr size_t kResetCodeCharacters = 12;
// A registration whose code was never used is forgotten after this.
constexpr int64_t kPendingSeconds = 7 * 86400;

constexpr const char* kEmailTaken = "该邮箱已注册，请直接登录";
constexpr const char* kConfirmSent = "确认邮件已发送：请在“忘记密码”中用本邮箱获取重置码并设置密码，完成注册";
constexpr const char* kClosed = "注册未开放，请联系管理员邀请";
constexpr const char* kTooManyRegistrations = "注册请求过于频繁，请稍后再试";
constexpr const char* kWrongCredentials = "邮箱或密码错误";
constexpr const char* kDisabled = "该账号已停用，请联系管理员";
constexpr const char* kTooManySignIns = "登录尝试次数过多，请 15 分钟后再试";
constexpr const char* kTooManyResetRequests = "重置码请求过于频繁，请 15 分钟后再试";
constexpr const char* kTooManyResets = "重置尝试次数过多，请 15 分钟后再试";
constexpr const char* kResetCodeMissing = "请输入邮件中的重置码";
constexpr const char* kResetCodeInvalid = "重置码无效或已过期，请重新获取";

HttpResponse unavailable(const std::string& error) {
  LOG_ERROR(kLog, "account: database: {}", error);
  return message_reply(503, kUnavailable);
}

// A full hash gate, or background work too far behind: come back shortly.
HttpResponse busy() {
  HttpResponse r = message_reply(503, kBusy);
  r.headers.emplace_back("Retry-After", kBusyRetryAfter);
  return r;
}

struct ResetOwner {
  std::string account_id;
  std::string email_key;
  bool pending = false;
};

// The account of an unused, unexpired reset code.
base::Result<std::optional<ResetOwner>> reset_owner(Database& db, const std::string& hash, int64_t now) {
  auto stmt = db.prepare(
      "SELECT reset_codes.account_id, accounts.email_key, accounts.pending FROM reset_codes JOIN accounts ON "
      "accounts.id = reset_codes.account_id WHERE hash = ?1 AND used_at IS NULL AND expires_at > ?2 AND "
      "accounts.deleted_at IS NULL");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind_all(hash, now);
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<ResetOwner>();
  ResetOwner o;
  int64_t pending = 0;
  auto read = base::sqlite::ColumnReader(*stmt)(o.account_id)(o.email_key)(pending).finish(0);
  if (!read) return std::unexpected(read.error());
  o.pending = pending != 0;
  return std::optional<ResetOwner>(std::move(o));
}

struct IssuedCode {
  std::string code;
  int64_t expires_at = 0;
};

class AuthModule final : public Module {
 public:
  explicit AuthModule(ServiceContext& context)
      : c_(context),
        mail_(context.data_dir, context.settings->smtp, [this](const std::string& code) { return code_is_live(code); }),
        registrations_by_client_(registrations_per_client(), 1h) {
    prune();
    c_.chores->repeat(1h, [this] { prune(); });
  }

  void add_routes(Router& router) override {
    // Routes of a signed-in account read no body: what they need is the token.
    auto add = [&](const char* method, const char* path, HttpResponse (AuthModule::*handle)(const HttpRequest&),
                   bool reads_body, bool quick = false) {
      router.add({method, path, kAccountBodyLimit,
                  [this, handle, reads_body](Exchange& ex) {
                    if (reads_body && !ex.read_body()) return;
                    ex.reply((this->*handle)(ex.request()));
                  },
                  HandlerKind::Account, false, quick});
    };
    add("POST", "/v1/auth/register", &AuthModule::register_account, true);
    add("POST", "/v1/auth/login", &AuthModule::login, true);
    // Two reads: the token's row and the account's.
    add("GET", "/v1/me", &AuthModule::me, false, true);
    add("POST", "/v1/auth/logout", &AuthModule::logout, false);
    add("POST", "/v1/auth/password-reset-requests", &AuthModule::request_reset, true);
    add("POST", "/v1/auth/password-resets", &AuthModule::reset_password, true);
  }

  void stop() override { mail_.stop(); }

  void settings_changed() override {
    mail_.set_smtp(c_.settings->smtp);
    registrations_by_client_.set_max(registrations_per_client());
  }

 private:
  std::string client(const HttpRequest& request) const { return client_key(request, c_.personal); }

  // 0 counts nothing (register_account does not ask then).
  size_t registrations_per_client() const {
    return static_cast<size_t>(std::max<int64_t>(1, c_.settings->registration.per_client_per_hour));
  }

  std::string typed(const Address& address) const { return Audit::typed_address(*c_.secrets, address.key); }

  base::Result<std::optional<AccountRow>> find(const Address& address) {
    return c_.store->with([&](Database& db) { return find_account(db, address); });
  }

  // Invited, of an allowed domain, or registration is open.
  base::Result<bool> may_register(Database& db, const Address& address) const {
    auto invited = is_invited(db, address);
    if (!invited || *invited) return invited;
    const auto& domains = c_.settings->registration.allowed_domains;
    if (!domains.empty()) {
      auto domain = domain_of(address);
      return domain && std::find(domains.begin(), domains.end(), *domain) != domains.end();
    }
    return c_.settings->registration_open();
  }

  // A full hash gate is answered alike for every address, and counts
  // against the client that keeps it full.
  HttpResponse gate_refusal(Passwords::Failure failure, const std::string& from, std::string_view kind,
                            const std::string& subject) {
    if (failure == Passwords::Failure::Busy) {
      if (!from.empty()) sign_ins_by_client_.count(from);
      c_.audit->record(kind, from, subject + ": the service was busy");
      return busy();
    }
    LOG_ERROR(kLog, "account: a password could not be hashed (memory)");
    return message_reply(503, kUnavailable);
  }

  HttpResponse register_account(const HttpRequest& request) {
    auto body = json_object_body(request);
    if (!body) return body.error();
    auto typed_email = string_member(*body, "email");
    if (!typed_email) return typed_email.error();
    auto password = string_member(*body, "password");
    if (!password) return password.error();
    auto email = new_address(*typed_email);
    if (!email) return message_reply(400, email.error());
    if (!acceptable_new_password(*password)) return message_reply(400, kPasswordLength);
    const std::string from = client(request);
    if (c_.settings->registration.per_client_per_hour > 0 && !from.empty()) {
      if (auto wait = registrations_by_client_.blocked(from)) {
        c_.audit->record("lock-out", from, "registrations from this client are held back");
        return with_retry_after(message_reply(429, kTooManyRegistrations), *wait);
      }
      registrations_by_client_.count(from);
    }
    if (c_.settings->confirm_registrations()) return register_with_confirmation(*email, *password, from);

    auto allowed = c_.store->with([&](Database& db) { return may_register(db, *email); });
    if (!allowed) return unavailable(allowed.error());
    if (!*allowed) {
      c_.audit->record("registration", from, typed(*email) + ": refused, registration is closed");
      return message_reply(403, kClosed);
    }
    // Checked before the costly hash, and again where it counts.
    auto known = find(*email);
    if (!known) return unavailable(known.error());
    if (*known) return message_reply(409, kEmailTaken);
    auto hash = passwords_.hash(*password);
    if (!hash) return gate_refusal(hash.error(), from, "registration", typed(*email));

    const std::string id = random_token(16);
    bool taken = false;
    auto stored = c_.store->with([&](Database& db) -> base::Result<void> {
      auto tx = Transaction::begin(db);
      if (!tx) return std::unexpected(tx.error());
      auto existing = find_account(db, *email);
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
      if (auto r = welcome(db, id, email->key); !r) return r;
      return tx->commit();
    });
    if (!stored) return unavailable(stored.error());
    if (taken) return message_reply(409, kEmailTaken);
    c_.audit->record("registration", from, "account=" + id + ": registered");
    return json_reply(201, {{"id", id}, {"email", email->text}});
  }

  // Every well-formed request is answered alike, after the same work (one
  // hash); whether the address is new, pending, taken or may not register
  // is decided off the request's thread, where the mail goes out.
  HttpResponse register_with_confirmation(const Address& email, const std::string& password, const std::string& from) {
    // The password is set later, with the mailed code; the hash keeps the time alike.
    auto hash = passwords_.hash(password);
    if (!hash) return gate_refusal(hash.error(), from, "registration", typed(email));
    if (!c_.chores->post([this, email, from] { confirm_registration(email, from); })) {
      return busy();
    }
    return message_reply(403, kConfirmSent);
  }

  // Off the request's thread.
  void confirm_registration(const Address& email, const std::string& from) {
    auto found = find(email);
    if (!found) return (void)unavailable(found.error());
    if (*found && !(*found)->pending) {
      if (!take_mail_turn(email, from)) return;
      if (auto sent = mail_.send(MailKind::Taken, (*found)->email, "", 0); !sent) {
        LOG_ERROR(kLog, "account: a notice for account {} could not be sent: {}", (*found)->id, sent.error());
      }
      c_.audit->record("registration", from, "account=" + (*found)->id + ": the address has an account; its owner was told");
      return;
    }
    auto allowed = c_.store->with([&](Database& db) { return may_register(db, email); });
    if (!allowed) return (void)unavailable(allowed.error());
    if (!*allowed) {
      c_.audit->record("registration", from, typed(email) + ": refused, registration is closed");
      return;
    }
    if (!take_mail_turn(email, from)) return;
    auto pending = pending_account(email);
    if (!pending) return (void)unavailable(pending.error());
    send_code(MailKind::Confirm, *pending, email.text, from);
    c_.audit->record("registration", from, "account=" + *pending + ": waiting for its code");
  }

  // The pending account of a new address (made now, or earlier).
  base::Result<std::string> pending_account(const Address& email) {
    return c_.store->with([&](Database& db) -> base::Result<std::string> {
      auto tx = Transaction::begin(db);
      if (!tx) return std::unexpected(tx.error());
      auto existing = find_account(db, email);
      if (!existing) return std::unexpected(existing.error());
      if (*existing) return (*existing)->id;
      const std::string id = random_token(16);
      if (auto r = db.run("INSERT INTO accounts (id, email, email_key, password_hash, created_at, pending) VALUES "
                          "(?1, ?2, ?3, '', ?4, 1)",
                          id, email.text, email.key, now_seconds());
          !r) {
        return std::unexpected(r.error());
      }
      if (auto r = tx->commit(); !r) return std::unexpected(r.error());
      return id;
    });
  }

  // Mail to one address stays within the reset limit per address.
  bool take_mail_turn(const Address& email, const std::string& from) {
    if (resets_by_email_.blocked(email.key)) {
      c_.audit->record("lock-out", from, typed(email) + ": mail to this address is held back");
      return false;
    }
    resets_by_email_.count(email.key);
    return true;
  }

  // What a new account gets once it exists: the operator's gift, and its invite used up.
  base::Result<void> welcome(Database& db, const std::string& id, const std::string& email_key) {
    if (const int64_t gift = c_.settings->prices.signup_credits; gift > 0) {
      if (auto g = Credits::grant(db, id, "adjustment", gift); !g) return base::err(g.error().message);
    }
    return db.run("DELETE FROM invites WHERE email_key = ?1", email_key);
  }

  HttpResponse login(const HttpRequest& request) {
    auto body = json_object_body(request);
    if (!body) return body.error();
    auto typed_email = string_member(*body, "email");
    if (!typed_email) return typed_email.error();
    auto password = string_member(*body, "password");
    if (!password) return password.error();
    Address email = address_of(*typed_email);
    // No such address can be registered; not worth a counter.
    if (base::text::code_point_count(email.text) > 254) return message_reply(401, kWrongCredentials);
    const std::string from = client(request);
    const std::string pair = email.key + '\n' + from;
    auto wait = sign_ins_by_pair_.blocked(pair);
    if (!wait) wait = sign_ins_by_email_.blocked(email.key);
    if (!wait && !from.empty()) wait = sign_ins_by_client_.blocked(from);
    if (wait) {
      c_.audit->record("lock-out", from, typed(email) + ": sign-in held back");
      return with_retry_after(message_reply(429, kTooManySignIns), *wait);
    }
    auto account = find(email);
    if (!account) return unavailable(account.error());
    // A registration still waiting for its code is no account yet.
    if (*account && (*account)->pending) account->reset();
    const std::string subject = *account ? "account=" + (*account)->id : typed(email);
    bool matches = false;
    if (*account) {
      auto ok = passwords_.verify((*account)->password_hash, *password);
      if (!ok) return gate_refusal(ok.error(), from, "sign-in failed", subject);
      matches = *ok;
    } else if (auto done = passwords_.verify_nothing(*password); !done) {
      return gate_refusal(done.error(), from, "sign-in failed", subject);
    }
    if (!matches) {
      sign_ins_by_pair_.count(pair);
      sign_ins_by_email_.count(email.key);
      if (!from.empty()) sign_ins_by_client_.count(from);
      c_.audit->record("sign-in failed", from, subject);
      return message_reply(401, kWrongCredentials);
    }
    if ((*account)->disabled) {
      c_.audit->record("sign-in failed", from, "account=" + (*account)->id + ": disabled");
      return message_reply(403, kDisabled);
    }
    sign_ins_by_pair_.clear(pair);
    auto token = c_.tokens->issue((*account)->id);
    if (!token) return unavailable(token.error());
    c_.audit->record("sign-in", from, "account=" + (*account)->id);
    return json_reply(200, {{"access_token", *token},
                            {"token_type", "Bearer"},
                            {"user", {{"id", (*account)->id}, {"email", (*account)->email}}}});
  }

  HttpResponse me(const HttpRequest& request) {
    auto id = require_account(*c_.tokens, request);
    if (!id) return id.error();
    auto email = c_.store->read([&](Database& db) -> base::Result<std::optional<std::string>> {
      auto stmt = db.prepare_cached("SELECT email FROM accounts WHERE id = ?1");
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

  // 204 whether or not the address is registered; the row and the mail are
  // done off the request's thread, so both are answered in the same time.
  HttpResponse request_reset(const HttpRequest& request) {
    auto body = json_object_body(request);
    if (!body) return body.error();
    auto typed_email = string_member(*body, "email");
    if (!typed_email) return typed_email.error();
    // Not only new addresses: one registered before the NFKC rule may reset too.
    auto email = mailable_address(*typed_email);
    if (!email) return message_reply(400, email.error());
    const std::string from = client(request);
    auto wait = resets_by_email_.blocked(email->key);
    if (!wait && !from.empty()) wait = resets_by_client_.blocked(from);
    if (wait) {
      c_.audit->record("lock-out", from, typed(*email) + ": reset requests held back");
      return with_retry_after(message_reply(429, kTooManyResetRequests), *wait);
    }
    resets_by_email_.count(email->key);
    if (!from.empty()) resets_by_client_.count(from);
    if (!c_.chores->post([this, email = *email, from] { reset_requested(email, from); })) {
      return busy();
    }
    return no_content();
  }

  // Off the request's thread.
  void reset_requested(const Address& email, const std::string& from) {
    auto account = find(email);
    if (!account) return (void)unavailable(account.error());
    if (!*account) {
      c_.audit->record("reset", from, typed(email) + ": no account, nothing sent");
      return;
    }
    MailKind kind = MailKind::Reset;
    if ((*account)->pending) {
      // A registration goes on only while the address may still register.
      auto allowed = c_.store->with([&](Database& db) { return may_register(db, email); });
      if (!allowed) return (void)unavailable(allowed.error());
      if (!*allowed) {
        c_.audit->record("registration", from, typed(email) + ": refused, registration is closed");
        return;
      }
      kind = MailKind::Confirm;
    }
    send_code(kind, (*account)->id, (*account)->email, from);
    c_.audit->record("reset", from, "account=" + (*account)->id + ": a code was sent");
  }

  // One code alive per account: a newer one replaces an unused older one.
  void send_code(MailKind kind, const std::string& account_id, const std::string& to, const std::string& from) {
    IssuedCode issued{new_readable_code(kResetCodeCharacters), now_seconds() + kResetCodeSeconds};
    auto stored = c_.store->with([&](Database& db) -> base::Result<void> {
      auto tx = Transaction::begin(db);
      if (!tx) return std::unexpected(tx.error());
      if (auto r = db.run("DELETE FROM reset_codes WHERE account_id = ?1 AND used_at IS NULL", account_id); !r) return r;
      if (auto r = db.run("INSERT INTO reset_codes (hash, account_id, expires_at) VALUES (?1, ?2, ?3)",
                          reset_hash(issued.code), account_id, issued.expires_at);
          !r) {
        return r;
      }
      return tx->commit();
    });
    if (!stored) return (void)unavailable(stored.error());
    if (auto sent = mail_.send(kind, to, issued.code, issued.expires_at); !sent) {
      LOG_ERROR(kLog, "account: a code for account {} (from {}) could not be delivered: {}", account_id, from,
                sent.error());
    }
  }

  HttpResponse reset_password(const HttpRequest& request) {
    auto body = json_object_body(request);
    if (!body) return body.error();
    auto typed_code = string_member(*body, "token");
    if (!typed_code) return typed_code.error();
    auto password = string_member(*body, "new_password");
    if (!password) return password.error();
    const std::string from = client(request);
    if (!from.empty()) {
      if (auto wait = reset_failures_by_client_.blocked(from)) {
        return with_retry_after(message_reply(429, kTooManyResets), *wait);
      }
    }
    const std::string code = normalized_code(*typed_code);
    if (code.empty()) return message_reply(400, kResetCodeMissing);
    if (!acceptable_new_password(*password)) return message_reply(400, kPasswordLength);
    const std::string hash = reset_hash(code);
    auto refused = [&] {
      if (!from.empty()) reset_failures_by_client_.count(from);
      c_.audit->record("reset failed", from, "a wrong or used code");
      return message_reply(400, kResetCodeInvalid);
    };
    // A cheap look before the costly hash; the transaction below decides.
    auto live = c_.store->with([&](Database& db) { return reset_owner(db, hash, now_seconds()); });
    if (!live) return unavailable(live.error());
    if (!*live) return refused();
    auto password_hash = passwords_.hash(*password);
    if (!password_hash) return gate_refusal(password_hash.error(), from, "reset failed", "account=" + (*live)->account_id);

    std::optional<ResetOwner> reset;
    auto done = c_.store->with([&](Database& db) -> base::Result<void> {
      auto tx = Transaction::begin(db);
      if (!tx) return std::unexpected(tx.error());
      const int64_t now = now_seconds();
      auto found = reset_owner(db, hash, now);
      if (!found) return std::unexpected(found.error());
      if (!*found) return {};
      const ResetOwner& owner = **found;
      if (auto r = db.run("UPDATE reset_codes SET used_at = ?2 WHERE hash = ?1", hash, now); !r) return r;
      if (auto r = db.run("UPDATE accounts SET password_hash = ?2 WHERE id = ?1", owner.account_id, *password_hash); !r) {
        return r;
      }
      // The code proved the address: a registration waiting for it is complete.
      if (owner.pending) {
        if (auto r = db.run("UPDATE accounts SET pending = 0, created_at = ?2 WHERE id = ?1", owner.account_id, now); !r) {
          return r;
        }
        if (auto r = welcome(db, owner.account_id, owner.email_key); !r) return r;
      }
      if (auto r = Tokens::revoke_all(db, owner.account_id); !r) return r;
      if (auto r = tx->commit(); !r) return r;
      reset = std::move(*found);
      return {};
    });
    if (!done) return unavailable(done.error());
    if (!reset) return refused();
    // The owner proved the address: earlier wrong passwords no longer hold them back.
    sign_ins_by_email_.clear(reset->email_key);
    sign_ins_by_pair_.clear(reset->email_key + '\n' + from);
    c_.chores->post([this] { (void)mail_.prune_file(); });
    c_.audit->record(reset->pending ? "registration" : "reset", from,
                     "account=" + reset->account_id + (reset->pending ? ": confirmed" : ": a new password; its sign-ins were ended"));
    return no_content();
  }

  std::string reset_hash(const std::string& code) const { return c_.secrets->keyed_hash("reset:" + code); }

  bool code_is_live(const std::string& code) {
    const std::string hash = reset_hash(normalized_code(code));
    auto live = c_.store->with([&](Database& db) -> base::Result<bool> {
      auto stmt = db.prepare("SELECT 1 FROM reset_codes WHERE hash = ?1 AND used_at IS NULL AND expires_at > ?2");
      if (!stmt) return std::unexpected(stmt.error());
      stmt->bind_all(hash, now_seconds());
      return stmt->step();
    });
    return live.value_or(true);
  }

  // What no one can use again: revoked, expired and idle tokens, used and
  // expired codes, registrations never confirmed, past days' use.
  void prune() {
    if (auto r = c_.tokens->prune(); !r) LOG_WARN(kLog, "account: pruning tokens failed: {}", r.error());
    const int64_t now = now_seconds();
    auto r = c_.store->with([&](Database& db) -> base::Result<void> {
      auto tx = Transaction::begin(db);
      if (!tx) return std::unexpected(tx.error());
      if (auto d = db.run("DELETE FROM reset_codes WHERE used_at IS NOT NULL OR expires_at <= ?1 OR account_id IN "
                          "(SELECT id FROM accounts WHERE pending AND created_at <= ?2)",
                          now, now - kPendingSeconds);
          !d) {
        return d;
      }
      if (auto d = db.run("DELETE FROM accounts WHERE pending AND created_at <= ?1", now - kPendingSeconds); !d) return d;
      if (auto d = db.run("DELETE FROM invites WHERE expires_at <= ?1", now); !d) return d;
      if (auto d = db.run("DELETE FROM usage WHERE day < ?1", utc_day(now) - 1); !d) return d;
      return tx->commit();
    });
    if (!r) LOG_WARN(kLog, "account: pruning failed: {}", r.error());
    if (auto f = mail_.prune_file(); !f) LOG_WARN(kLog, "account: pruning the codes file failed: {}", f.error());
  }

  ServiceContext& c_;
  ResetMail mail_;
  Passwords passwords_;
  AttemptLimiter sign_ins_by_pair_{kSignInFailuresPerPair, kLimitWindow};
  AttemptLimiter sign_ins_by_email_{kSignInFailuresPerEmail, kLimitWindow};
  AttemptLimiter sign_ins_by_client_{kSignInFailuresPerClient, kLimitWindow};
  AttemptLimiter resets_by_email_{kResetRequestsPerEmail, kLimitWindow};
  AttemptLimiter resets_by_client_{kResetRequestsPerClient, kLimitWindow};
  AttemptLimiter reset_failures_by_client_{kResetFailuresPerClient, kLimitWindow};
  AttemptLimiter registrations_by_client_;
};

}  // namespace

std::unique_ptr<Module> make_auth_module(ServiceContext& context) { return std::make_unique<AuthModule>(context); }

}  // namespace nelvo::account
