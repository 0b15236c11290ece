#include "account/limits.hpp"

#include <iterator>

#include "base/log.hpp"

namespace nelvo::account {
namespace {
constexpr const char* kLog = "nelvo_lib::account::limits";
// Keys whose attempts all lie outside the window are dropped this often, so
// a stream of made-up addresses cannot grow the table without end.
constexpr size_t kSweepEvery = 1024;
constexpr int64_t kDay = 86400;
}  // namespace

void AttemptLimiter::forget_old(std::deque<Clock::time_point>& times, Clock::time_point now) const {
  while (!times.empty() && now - times.front() >= window_) times.pop_front();
}

std::optional<std::chrono::seconds> AttemptLimiter::blocked(const std::string& key) {
  std::lock_guard lock(m_);
  auto it = attempts_.find(key);
  if (it == attempts_.end()) return std::nullopt;
  const auto now = Clock::now();
  forget_old(it->second, now);
  if (max_ == 0 || it->second.size() < max_) return std::nullopt;
  // Free again once the oldest of the last `max` leaves the window (a
  // lowered limit may leave more behind them).
  auto left = it->second[it->second.size() - max_] + window_ - now;
  return std::chrono::ceil<std::chrono::seconds>(left);
}

void AttemptLimiter::set_max(size_t max) {
  std::lock_guard lock(m_);
  max_ = max;
}

void AttemptLimiter::count(const std::string& key) {
  std::lock_guard lock(m_);
  const auto now = Clock::now();
  if (++counted_since_sweep_ >= kSweepEvery) {
    counted_since_sweep_ = 0;
    for (auto it = attempts_.begin(); it != attempts_.end();) {
      forget_old(it->second, now);
      it = it->second.empty() ? attempts_.erase(it) : std::next(it);
    }
  }
  auto& times = attempts_[key];
  forget_old(times, now);
  times.push_back(now);
  // Only the newest `max` matter.
  while (times.size() > max_) times.pop_front();
}

void AttemptLimiter::clear(const std::string& key) {
  std::lock_guard lock(m_);
  attempts_.erase(key);
}

std::string client_key(const HttpRequest& request, bool personal) { return personal ? std::string() : request.client_key; }

HttpResponse with_retry_after(HttpResponse response, std::chrono::seconds wait) {
  response.headers.emplace_back("Retry-After", std::to_string(std::max<int64_t>(1, wait.count())));
  return response;
}

int64_t utc_day(int64_t unix_seconds) { return unix_seconds / kDay; }

std::chrono::seconds until_tomorrow() {
  const int64_t now = now_seconds();
  return std::chrono::seconds((utc_day(now) + 1) * kDay - now);
}

std::expected<void, std::chrono::seconds> DailyUse::take_answer(const std::string& account_id) const {
  const int64_t limit = answers_;
  if (limit <= 0) return {};
  bool counted = true;
  auto r = store_->with([&](base::sqlite::Database& db) -> base::Result<void> {
    auto up = db.run(
        "INSERT INTO usage (account_id, day, answers) VALUES (?1, ?2, 1) ON CONFLICT (account_id, day) "
        "DO UPDATE SET answers = answers + 1 WHERE answers < ?3",
        account_id, utc_day(now_seconds()), limit);
    if (!up) return up;
    counted = db.changes() > 0;
    return {};
  });
  // A database that fails here fails the answer's own writes next; the
  // answer is not refused for the count.
  if (!r) LOG_ERROR(kLog, "account: counting an answer failed: {}", r.error());
  if (!counted) return std::unexpected(until_tomorrow());
  return {};
}

std::expected<void, std::chrono::seconds> DailyUse::speech_left(const std::string& account_id) const {
  const int64_t limit = speech_seconds_;
  if (limit <= 0) return {};
  auto day = store_->with([&](base::sqlite::Database& db) { return today(db, account_id); });
  if (!day) {
    LOG_ERROR(kLog, "account: reading the day's speech failed: {}", day.error());
    return {};
  }
  if (day->speech_seconds >= limit) return std::unexpected(until_tomorrow());
  return {};
}

base::Result<void> DailyUse::add_speech(const std::string& account_id, int64_t seconds) const {
  if (speech_seconds_ <= 0 || seconds == 0) return {};
  return store_->with([&](base::sqlite::Database& db) {
    return db.run(
        "INSERT INTO usage (account_id, day, speech_seconds) VALUES (?1, ?2, MAX(?3, 0)) ON CONFLICT (account_id, day) "
        "DO UPDATE SET speech_seconds = MAX(speech_seconds + ?3, 0)",
        account_id, utc_day(now_seconds()), seconds);
  });
}

base::Result<DailyUse::Day> DailyUse::today(base::sqlite::Database& db, const std::string& account_id) {
  auto stmt = db.prepare("SELECT answers, speech_seconds FROM usage WHERE account_id = ?1 AND day = ?2");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind_all(account_id, utc_day(now_seconds()));
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  Day d;
  if (!*row) return d;
  return base::sqlite::ColumnReader(*stmt)(d.answers)(d.speech_seconds).finish(d);
}

}  // namespace nelvo::account
