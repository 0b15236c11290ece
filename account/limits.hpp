#pragma once
// Attempt limits: at most `max` counted attempts per key (an e-mail address, a
// client address, an account) within a sliding window. Kept in memory: a
// restart forgets them, which costs an attacker a restart per window.
#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

namespace nelvo::account {

class AttemptLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  AttemptLimiter(size_t max, Clock::duration window) : max_(max), window_(window) {}

  // Whether the key has used up its attempts.
  bool blocked(const std::string& key);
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

// The limits the account routes apply.
inline constexpr std::chrono::minutes kLimitWindow{15};
inline constexpr size_t kSignInFailuresPerEmail = 10;
inline constexpr size_t kSignInFailuresPerClient = 50;
inline constexpr size_t kResetRequestsPerEmail = 5;
inline constexpr size_t kResetRequestsPerClient = 20;
inline constexpr size_t kResetFailuresPerClient = 20;
inline constexpr size_t kRedeemFailuresPerAccount = 10;
inline constexpr size_t kRedeemFailuresPerClient = 30;

}  // namespace nelvo::account
