#pragma once
// Where the user was: _NET_ACTIVE_WINDOW on the root window, followed on a
// thread of its own over a connection of its own. Each change is read, and
// the newest window that is not one of this process's (by _NET_WM_PID) is
// kept, so that it is known after one of our windows took the focus.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "base/thread.hpp"
#include "sys/linux/xcb.hpp"

namespace nelvo::sys::linux_impl {

class ActiveWindowFollower {
 public:
  // Follows the display of $DISPLAY; nothing when it cannot be opened.
  static std::unique_ptr<ActiveWindowFollower> start();
  ~ActiveWindowFollower();
  ActiveWindowFollower(const ActiveWindowFollower&) = delete;
  ActiveWindowFollower& operator=(const ActiveWindowFollower&) = delete;

  std::optional<uint32_t> last_foreign() const;
  // False once the connection broke or $DISPLAY names another display.
  bool follows_current_display() const;

 private:
  explicit ActiveWindowFollower(std::unique_ptr<x11::Connection> x) : x_(std::move(x)) {}
  void run();
  void note_active();

  std::unique_ptr<x11::Connection> x_;
  xcb_atom_t active_ = XCB_ATOM_NONE;
  xcb_atom_t pid_ = XCB_ATOM_NONE;
  int wake_ = -1;  // an eventfd that ends the thread
  base::Thread thread_;
  std::atomic<bool> ended_{false};
  mutable std::mutex m_;
  std::optional<uint32_t> last_;
};

}  // namespace nelvo::sys::linux_impl
