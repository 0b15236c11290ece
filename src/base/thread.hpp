#pragma once
// A joinable thread with a chosen stack size and an optional name, for the
// dedicated threads of devices and workers (2 MiB stacks).
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "base/result.hpp"

namespace nelvo::base {

inline constexpr size_t kWorkerStack = 2 * 1024 * 1024;

class Thread {
 public:
  Thread() = default;
  // Fails with the system's text when the thread cannot be created. An
  // exception escaping `body` is reported like a panic and ends the thread.
  static Result<Thread> spawn(std::move_only_function<void()> body, size_t stack_bytes = kWorkerStack,
                              const std::string& name = "");
  Thread(Thread&& other) noexcept;
  Thread& operator=(Thread&& other) noexcept;
  // A thread still running is detached and finishes alone.
  ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  bool joinable() const { return state_ != nullptr; }
  bool finished() const;
  // Waits for the end; false when the body ended by an exception.
  bool join();
  // Lets the thread finish alone.
  void detach();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace nelvo::base
