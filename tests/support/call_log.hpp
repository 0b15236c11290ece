#pragma once
// The calls a recording fake received, in order; safe from any thread.
#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace nelvo::testing {

class CallLog {
 public:
  void record(std::string call) {
    std::lock_guard lock(calls_mutex_);
    calls_.push_back(std::move(call));
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(calls_mutex_);
    return calls_;
  }
  void clear_calls() {
    std::lock_guard lock(calls_mutex_);
    calls_.clear();
  }
  bool called(const std::string& call) const {
    std::lock_guard lock(calls_mutex_);
    return std::find(calls_.begin(), calls_.end(), call) != calls_.end();
  }

 private:
  mutable std::mutex calls_mutex_;
  std::vector<std::string> calls_;
};

}  // namespace nelvo::testing
