#include "account/limits.hpp"

#include <iterator>

namespace nelvo::account {
namespace {
// Keys whose attempts all lie outside the window are dropped this often, so
// a stream of made-up addresses cannot grow the table without end.
constexpr size_t kSweepEvery = 1024;
}  // namespace

void AttemptLimiter::forget_old(std::deque<Clock::time_point>& times, Clock::time_point now) const {
  while (!times.empty() && now - times.front() >= window_) times.pop_front();
}

bool AttemptLimiter::blocked(const std::string& key) {
  std::lock_guard lock(m_);
  auto it = attempts_.find(key);
  if (it == attempts_.end()) return false;
  forget_old(it->second, Clock::now());
  return it->second.size() >= max_;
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

}  // namespace nelvo::account
