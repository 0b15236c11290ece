#include "shell/gtk/accelerator.hpp"

#include <gtest/gtest.h>

namespace nelvo::shell::gtk {
namespace {

TEST(ShellAccelerator, ReadsThePagesSyntax) {
  struct Case {
    const char* text;
    unsigned modifiers;
    const char* keysym;
  } cases[] = {
      {"CmdOrCtrl+Shift+L", kCtrl | kShift, "l"},
      {"CommandOrControl+Space", kCtrl, "space"},
      {"Alt+Enter", kAlt, "Return"},
      {"Super+Slash", kSuper, "slash"},
      {"ctrl + alt + F12", kCtrl | kAlt, "F12"},
      {"Ctrl+KeyK", kCtrl, "k"},
      {"Shift+Digit3", kShift, "3"},
      {"Ctrl++", kCtrl, "plus"},
      {"F5", 0, "F5"},
      {"Alt+Up", kAlt, "Up"},
  };
  for (const auto& c : cases) {
    auto acc = parse_accelerator(c.text);
    ASSERT_TRUE(acc) << c.text << ": " << acc.error();
    EXPECT_EQ(acc->modifiers, c.modifiers) << c.text;
    EXPECT_EQ(acc->keysym, c.keysym) << c.text;
  }
}

TEST(ShellAccelerator, RefusesWhatCannotBeGrabbed) {
  for (const char* text : {"", "Ctrl+", "Ctrl", "Ctrl+Shift", "Ctrl+Nope", "A+B", "F25", "Ctrl++Shift"}) {
    auto acc = parse_accelerator(text);
    EXPECT_FALSE(acc) << text;
    if (!acc) {
      EXPECT_TRUE(acc.error().starts_with("invalid accelerator")) << acc.error();
    }
  }
}

}  // namespace
}  // namespace nelvo::shell::gtk
