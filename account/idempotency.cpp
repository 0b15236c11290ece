#include "account/idempotency.hpp"

#include <algorithm>

#include "base/crypto.hpp"
#include "base/log.hpp"

namespace nelvo::account {
namespace {
constexpr const char* kLog = "nelvo_lib::account::idempotency";
// Old outcomes go at most this often, on the way to keeping a new one.
constexpr int64_t kPruneEverySeconds = 60 * 60;

struct Stored {
  std::string body_hash;
  HttpResponse response;
};

base::Result<std::optional<Stored>> find(Store& store, const std::string& account, const std::string& route,
                                         const std::string& key) {
  return store.with([&](base::sqlite::Database& db) -> base::Result<std::optional<Stored>> {
    auto stmt = db.prepare(
        "SELECT body_hash, status, content_type, headers, body FROM idempotency WHERE account_id = ?1 AND route = ?2 "
        "AND key = ?3 AND created_at > ?4");
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind_all(account, route, key, now_seconds() - Idempotency::kKeepSeconds);
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<Stored>();
    Stored s;
    int64_t status = 0;
    std::string headers;
    auto read = base::sqlite::ColumnReader(*stmt)(s.body_hash)(status)(s.response.content_type)(headers)(s.response.body)
                    .finish(0);
    if (!read) return std::unexpected(read.error());
    s.response.status = static_cast<int>(status);
    auto parsed = Json::parse(headers, nullptr, false);
    if (parsed.is_array()) {
      for (const auto& h : parsed)
        if (h.is_array() && h.size() == 2 && h[0].is_string() && h[1].is_string()) s.response.headers.emplace_back(h[0], h[1]);
    }
    return std::optional<Stored>(std::move(s));
  });
}

base::Result<void> keep(Store& store, const std::string& account, const std::string& route, const std::string& key,
                        const std::string& body_hash, const HttpResponse& r) {
  Json headers = Json::array();
  for (const auto& [name, value] : r.headers) headers.push_back({name, value});
  return store.with([&](base::sqlite::Database& db) {
    return db.run(
        "INSERT OR REPLACE INTO idempotency (account_id, route, key, body_hash, status, content_type, headers, body, "
        "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
        account, route, key, body_hash, static_cast<int64_t>(r.status), r.content_type, headers.dump(), r.body,
        now_seconds());
  });
}

base::Result<void> prune(Store& store, int64_t now) {
  return store.with([&](base::sqlite::Database& db) {
    return db.run("DELETE FROM idempotency WHERE created_at <= ?1", now - Idempotency::kKeepSeconds);
  });
}

bool succeeded(const HttpResponse& r) { return r.status >= 200 && r.status <= 299; }

}  // namespace

HttpResponse Idempotency::run(const std::string& account_id, const std::string& route,
                              const std::optional<std::string>& key, std::string_view body,
                              const std::function<HttpResponse()>& work, const base::CancellationToken& token) {
  if (!key) return work();
  const std::string body_hash = base::crypto::sha256_hex(body);
  const Id id{account_id, route, *key};
  std::shared_ptr<Attempt> mine;
  // Registered before the lock is taken: a cancelled token runs it at once.
  auto reg = token.on_cancel([this] {
    std::lock_guard l(m_);
    done_.notify_all();
  });
  {
    std::unique_lock lock(m_);
    while (true) {
      auto it = running_.find(id);
      if (it == running_.end()) break;
      auto other = it->second;
      if (other->body_hash != body_hash) return message_reply(409, kKeyReused);
      done_.wait(lock, [&] { return other->outcome.has_value() || token.is_cancelled(); });
      if (other->outcome) return *other->outcome;
      return message_reply(503, "服务暂时不可用，请稍后重试");
    }
    // Checked under the lock: a success is stored before its attempt leaves the table.
    auto stored = find(*store_, account_id, route, *key);
    if (!stored) {
      LOG_ERROR(kLog, "account: idempotency lookup failed: {}", stored.error());
      return message_reply(503, "服务暂时不可用，请稍后重试");
    }
    if (*stored) {
      if ((*stored)->body_hash != body_hash) return message_reply(409, kKeyReused);
      return (*stored)->response;
    }
    mine = std::make_shared<Attempt>(Attempt{body_hash, std::nullopt});
    running_.emplace(id, mine);
  }
  HttpResponse outcome;
  try {
    outcome = work();
  } catch (const std::exception& e) {
    LOG_ERROR(kLog, "account: a keyed request failed: {}", e.what());
    outcome = message_reply(500, "服务暂时不可用，请稍后重试");
  }
  if (succeeded(outcome)) {
    if (const int64_t now = now_seconds(); take_prune_turn(now)) {
      if (auto r = prune(*store_, now); !r) LOG_ERROR(kLog, "account: old outcomes could not be removed: {}", r.error());
    }
    if (auto r = keep(*store_, account_id, route, *key, body_hash, outcome); !r) {
      LOG_ERROR(kLog, "account: an outcome could not be kept: {}", r.error());
    }
  }
  std::lock_guard lock(m_);
  mine->outcome = outcome;
  running_.erase(id);
  done_.notify_all();
  return outcome;
}

bool Idempotency::take_prune_turn(int64_t now) {
  std::lock_guard lock(m_);
  if (now < next_prune_) return false;
  next_prune_ = now + kPruneEverySeconds;
  return true;
}

std::expected<std::optional<std::string>, HttpResponse> idempotency_key(const HttpRequest& request) {
  auto key = request.header("idempotency-key");
  if (!key || request.method != "POST") return std::optional<std::string>();
  bool visible = std::all_of(key->begin(), key->end(), [](char c) { return c > ' ' && c < 0x7f; });
  if (key->empty() || key->size() > 255 || !visible) return std::unexpected(message_reply(400, "请求标识无效"));
  return key;
}

}  // namespace nelvo::account
