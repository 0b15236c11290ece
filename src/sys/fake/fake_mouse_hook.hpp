#pragma once
// A side-button hook driven by the test: presses go to the hook thread's
// decision and the verdict comes back; installing can be refused.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "sys/mouse_hook.hpp"

namespace nelvo::sys::fake {

class FakeMouseHook : public MouseHook {
 public:
  std::string fail_install;  // the refusal's text; empty: installs
  bool fail_quit = false;

  base::Result<void> install() override {
    if (!fail_install.empty()) return base::err(fail_install);
    return {};
  }

  void run(const std::function<SideButtonVerdict(const SideButtonEvent&)>& decide) override {
    std::unique_lock lock(m_);
    running_ = true;
    cv_.notify_all();
    for (;;) {
      cv_.wait(lock, [&] { return quit_ || !queue_.empty(); });
      if (quit_) break;
      auto event = queue_.front();
      queue_.pop_front();
      lock.unlock();
      auto verdict = decide(event);
      lock.lock();
      verdicts_.push_back(verdict);
      cv_.notify_all();
    }
    running_ = false;
  }

  bool quit() override {
    if (fail_quit) return false;
    std::lock_guard lock(m_);
    quit_ = true;
    cv_.notify_all();
    return true;
  }

  // Hands one event to the running hook; its verdict, or nothing on timeout.
  std::optional<SideButtonVerdict> send(SideButtonEvent event,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(m_);
    size_t before = verdicts_.size();
    queue_.push_back(event);
    cv_.notify_all();
    if (!cv_.wait_for(lock, timeout, [&] { return verdicts_.size() > before; })) return std::nullopt;
    return verdicts_.back();
  }
  std::optional<SideButtonVerdict> press(SideButton b) { return send({b, true}); }
  std::optional<SideButtonVerdict> release(SideButton b) { return send({b, false}); }

  bool running() {
    std::lock_guard lock(m_);
    return running_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<SideButtonEvent> queue_;
  std::deque<SideButtonVerdict> verdicts_;
  bool quit_ = false;
  bool running_ = false;
};

}  // namespace nelvo::sys::fake
