#pragma once
// Attempt limits: at most `max` counted attempts per key (an e-mail address, a
// client address, an account) within a sliding window. Kept in memory: a
// restart forgets them, which costs an attacker a restart per window.
// Beside them, each account's use of the day (answers, minutes of speech),
// kept in the database so that the operator's tools can show it.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "account/http_server.hpp"
#include "account/store.hpp"

namespace nelvo::account {

class AttemptLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  AttemptLimiter(size_t max, Clock::duration window) : max_(max), window_(window) {}
  // A reload's limit, for the attempts that come next.
  void set_max(size_t max);

  // While the key has used up its attempts, how long until it may try again.
  std::optional<std::chrono::seconds> blocked(const std::string& key);
  // Counts one attempt of the key.
  void count(const std::string& key);
  // Forgets the key's attempts (a sign-in that succeeded).
  void clear(const std::string& key);

 private:
  void forget_old(std::deque<Clock::time_point>& times, Clock::time_point now) const;
  size_t max_;
  Clock::duration window_;
  std::mutex m_;
  std::unordered_map<std::string, std::deque<Clock::time_point>> attempts_;
  size_t counted_since_sweep_ = 0;
};

// The client a request's limits count against: its address on a team host;
// nobody on the personal service, where every request is its user's.
std::string client_key(const HttpRequest& request, bool personal);

// A refusal that says when to come back (Retry-After, whole seconds, at least 1).
HttpResponse with_retry_after(HttpResponse response, std::chrono::seconds wait);

// The limits the account routes apply.
inline constexpr std::chrono::minutes kLimitWindow{15};
// The hard block: one client guessing one address.
inline constexpr size_t kSignInFailuresPerPair = 10;
// Every client together, for one address: a softer limit that only delays.
inline constexpr size_t kSignInFailuresPerEmail = 100;
// One client across many addresses.
inline constexpr size_t kSignInFailuresPerClient = 300;
inline constexpr size_t kResetRequestsPerEmail = 5;
inline constexpr size_t kResetRequestsPerClient = 20;
inline constexpr size_t kResetFailuresPerClient = 20;
inline constexpr size_t kRedeemFailuresPerAccount = 10;
inline constexpr size_t kRedeemFailuresPerClient = 30;

// Days are UTC days: Unix seconds / 86400.
int64_t utc_day(int64_t unix_seconds);
// Until the next UTC midnight.
std::chrono::seconds until_tomorrow();

// An account's answers and seconds of speech today, counted in the
// database; a limit of 0 counts nothing and refuses nothing.
class DailyUse {
 public:
  DailyUse(std::shared_ptr<Store> store, int64_t answers_per_day, int64_t speech_minutes_per_day)
      : store_(std::move(store)), answers_(answers_per_day), speech_seconds_(speech_minutes_per_day * 60) {}

  // A reload's limits, for what is counted next.
  void set_limits(int64_t answers_per_day, int64_t speech_minutes_per_day) {
    answers_ = answers_per_day;
    speech_seconds_ = speech_minutes_per_day * 60;
  }
  bool limits_speech() const { return speech_seconds_ > 0; }
  // Counts one answer of today; when the day's answers are spent, the wait
  // until tomorrow (and nothing is counted).
  std::expected<void, std::chrono::seconds> take_answer(const std::string& account_id) const;
  // Whether any of the day's speech is left; the wait until tomorrow if not.
  std::expected<void, std::chrono::seconds> speech_left(const std::string& account_id) const;
  // Adds seconds of speech to today's use (negative: a reservation given back).
  base::Result<void> add_speech(const std::string& account_id, int64_t seconds) const;

  struct Day {
    int64_t answers = 0;
    int64_t speech_seconds = 0;
  };
  // Inside the caller's lock (the operator's list).
  static base::Result<Day> today(base::sqlite::Database& db, const std::string& account_id);

 private:
  std::shared_ptr<Store> store_;
  std::atomic<int64_t> answers_;
  std::atomic<int64_t> speech_seconds_;
};

inline constexpr const char* kAnswersSpent = "今日回答次数已用完，请明天再试";
inline constexpr const char* kSpeechSpent = "今日语音时长已用完，请明天再试";

}  // namespace nelvo::account
