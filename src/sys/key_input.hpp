#pragma once
// Typing text into the window that has the keyboard focus, as a keyboard would.
#include <string_view>

#include "base/result.hpp"
#include "base/runtime.hpp"

namespace nelvo::sys {

inline constexpr const char* kTypingStopped = "the typing was stopped";

class KeyInput {
 public:
  virtual ~KeyInput() = default;
  // Types UTF-8 text; line feeds become Return and tabs Tab. Held modifiers
  // are released first and Caps Lock is off while typing. A cancelled token
  // stops it between two characters with kTypingStopped, the keyboard put
  // back as after any other end.
  virtual base::Result<void> type_text(std::string_view text, const base::CancellationToken& token) = 0;
};

// XTest on the X display of $DISPLAY. Characters the keymap lacks are typed
// through a spare keycode, mapped for that one key press.
KeyInput& system_key_input();

}  // namespace nelvo::sys
