#pragma once
// Waits for a condition another thread makes true where there is no event to
// wait on (a row a service writes, a log line), checking it often.
#include <chrono>
#include <functional>
#include <thread>

namespace nelvo::testing {

inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace nelvo::testing
