#pragma once
// openbox on the current DISPLAY, for tests where the window manager's
// behaviour matters (focus, keep-above, stacking), with a connection of the
// test's own that waits on the root window's properties and makes windows
// that belong to this process. Ended by its pid.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "sys/process.hpp"

namespace nelvo::testing {

class WindowManager {
 public:
  WindowManager();
  ~WindowManager();
  WindowManager(const WindowManager&) = delete;
  WindowManager& operator=(const WindowManager&) = delete;
  // Empty once the window manager runs.
  const std::string& error() const { return error_; }

  // Waits until `holds` is true, checking again whenever a property of the
  // root window changes (the managed and stacked windows, the active one)
  // and every few milliseconds for what changes elsewhere.
  bool wait_for(const std::function<bool()>& holds, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The window is on the window manager's client list.
  bool manages(uint32_t window);
  // A plain, mapped window that says it belongs to this process.
  uint32_t open_own_window(const std::string& title);
  // Asks the window manager to keep the window above the others.
  void keep_above(uint32_t window);

 private:
  bool wait_until_answering(std::chrono::milliseconds timeout);
  struct Connection;
  std::unique_ptr<Connection> conn_;
  std::optional<sys::Process> process_;
  std::string error_;
};

}  // namespace nelvo::testing
