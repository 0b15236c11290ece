#pragma once
// The mouse's two side buttons, caught before any application sees them:
// each press is decided on the hook's own thread, swallowed or passed on.
#include <cstdint>
#include <functional>
#include <memory>

#include "base/result.hpp"

namespace nelvo::sys {

enum class SideButton : uint8_t { X1 = 1, X2 = 2 };  // back (button 8), forward (button 9)

struct SideButtonEvent {
  SideButton button = SideButton::X1;
  bool press = true;  // false: the release
};

enum class SideButtonVerdict { Swallow, Pass };

class MouseHook {
 public:
  virtual ~MouseHook() = default;
  // On the hook thread: catches both buttons; the error text when refused.
  virtual base::Result<void> install() = 0;
  // On the hook thread, after install: hands every press and release to
  // `decide` until quit(), then lets the buttons go.
  virtual void run(const std::function<SideButtonVerdict(const SideButtonEvent&)>& decide) = 0;
  // From any thread: ends run(); false when the hook thread cannot be told.
  virtual bool quit() = 0;
};

// A passive XInput2 grab of buttons 8 and 9 on the root window, on a display
// connection of its own.
std::unique_ptr<MouseHook> system_mouse_hook();

}  // namespace nelvo::sys
