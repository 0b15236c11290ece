#include "hotkey.hpp"

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/fake_registrar.hpp"

namespace nelvo::hotkey {
namespace {

std::string norm(std::string_view text) {
  auto s = normalize_accelerator(text);
  return s ? s->text : "<none>";
}

TEST(HotkeyNormalize, AliasesKeyNamesAndFailures) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"CmdOrCtrl+Alt+Space", "CmdOrCtrl+Alt+Space"},
      {" ctrl + alt + shift + r ", "Ctrl+Alt+Shift+r"},
      {"commandorcontrol+option+super+K", "CmdOrCtrl+Alt+Cmd+K"},
      {"CmdOrCtrl+[", "CmdOrCtrl+BracketLeft"},
      {"CmdOrCtrl+]", "CmdOrCtrl+BracketRight"},
      {"CmdOrCtrl+-", "CmdOrCtrl+Minus"},
      {"CmdOrCtrl+=", "CmdOrCtrl+Equal"},
      {"Ctrl+,", "Ctrl+Comma"},
      {"Ctrl+.", "Ctrl+Period"},
      {"Ctrl+/", "Ctrl+Slash"},
      {"Ctrl+;", "Ctrl+Semicolon"},
      {"Ctrl+\\", "Ctrl+Backslash"},
      {"Ctrl+`", "Ctrl+Backquote"},
      {"Ctrl+'", "Ctrl+Quote"},
      {"move_down", "CmdOrCtrl+Down"},  // a default-table name stands for its accelerator
      {"toggle_lock", "CmdOrCtrl+Shift+K"},
      {"Move_Down", "<none>"},  // names match case-sensitively
      {"Ctrl+", "<none>"},
      {"Ctrl++A", "<none>"},
      {"+A", "<none>"},
      {"", "<none>"},
      {"Ctrl+Nope", "<none>"},
      {"Ctrl+Shift", "<none>"},
  };
  for (const auto& c : cases) EXPECT_EQ(norm(c.in), c.out) << c.in;
}

TEST(HotkeyNormalize, EqualCombinationsCompareEqual) {
  auto a = normalize_accelerator(" ctrl + alt + shift + r ");
  auto b = normalize_accelerator("Ctrl+Alt+Shift+R");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(a->id(), b->id());
  // CmdOrCtrl is the Control key; Cmd is the logo key.
  EXPECT_EQ(*normalize_accelerator("CmdOrCtrl+T"), *normalize_accelerator("control+t"));
  EXPECT_NE(*normalize_accelerator("Cmd+T"), *normalize_accelerator("Ctrl+T"));
}

TEST(HotkeyNormalize, EveryDefaultParses) {
  for (const auto& [name, accelerator] : default_bindings()) {
    EXPECT_TRUE(normalize_accelerator(accelerator)) << name << " " << accelerator;
  }
  EXPECT_EQ(default_bindings().size(), 28u);
  EXPECT_EQ(norm(default_bindings()["increase_transparency"]), "CmdOrCtrl+BracketLeft");
}

TEST(HotkeyBindings, FallbacksDuplicatesAndSkippedNames) {
  base::log::Capture logs;
  auto map = default_bindings();
  map["move_up"] = "move_down";          // stands for move_down's default...
  map["move_down"] = "";                 // ...which is unbound here, so no duplicate
  map["written_model"] = "";             // unbound, silent
  map["written_language"] = "Ctrl++";    // falls back to its default
  map["toggle_click_through"] = "CmdOrCtrl+B";
  auto list = bindings_from_config(map);

  auto find = [&](HotkeyAction a) -> const Binding* {
    for (const auto& b : list) {
      if (b.action == a) return &b;
    }
    return nullptr;
  };
  ASSERT_TRUE(find(HotkeyAction::MoveUp));
  EXPECT_EQ(find(HotkeyAction::MoveUp)->shortcut.text, "CmdOrCtrl+Down");
  EXPECT_FALSE(find(HotkeyAction::MoveDown));
  EXPECT_FALSE(find(HotkeyAction::WrittenModel));
  EXPECT_EQ(find(HotkeyAction::WrittenLanguage)->shortcut.text, "CmdOrCtrl+L");
  // toggle_click_through sorts before workspace_visibility and keeps the combination.
  EXPECT_EQ(find(HotkeyAction::ToggleClickThrough)->shortcut.text, "CmdOrCtrl+B");
  EXPECT_FALSE(find(HotkeyAction::WorkspaceVisibility));
  EXPECT_EQ(list.size(), 22u);  // 25 - move_down - written_model - workspace_visibility

  EXPECT_TRUE(logs.contains("hotkey: accelerator Ctrl++ for action written_language didn't parse"));
  EXPECT_TRUE(logs.contains("hotkey: dropping duplicate binding"));
  EXPECT_TRUE(logs.contains("for WorkspaceVisibility"));
  EXPECT_FALSE(logs.contains("written_model"));
}

TEST(HotkeyRegister, AllOrNone) {
  testing::FakeRegistrar registrar;
  registrar.fail("CmdOrCtrl+Q");
  auto r = register_from_config(registrar, default_bindings());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "shortcut CmdOrCtrl+Q is taken");
  EXPECT_TRUE(registrar.registered().empty());

  registrar.fail("CmdOrCtrl+Q", false);
  auto ok = register_from_config(registrar, default_bindings());
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), kActionCount);
  EXPECT_EQ(registrar.registered().size(), kActionCount);

  config::HotkeyBindings empty;
  for (const auto& [name, _] : default_bindings()) empty[name] = "";
  auto none = register_from_config(registrar, empty);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace nelvo::hotkey

namespace nelvo::hotkey {
namespace {

TEST(HotkeyShellRegistrar, PressesReachTheActionUntilUnregistered) {
  shell::headless::HeadlessShell shell;
  std::vector<HotkeyAction> pressed;
  std::vector<std::shared_ptr<HotkeyDispatcher>> made;
  ShellRegistrar registrar(shell, [&] {
    made.push_back(std::make_shared<HotkeyDispatcher>([&](HotkeyDispatcher&, HotkeyAction a) { pressed.push_back(a); }));
    return made.back();
  });
  auto list = register_from_config(registrar, default_bindings());
  ASSERT_TRUE(list);
  EXPECT_EQ(shell.shortcuts().size(), kActionCount);
  ASSERT_TRUE(shell.press_shortcut("CmdOrCtrl+BracketLeft"));
  EXPECT_EQ(pressed, std::vector<HotkeyAction>{HotkeyAction::IncreaseTransparency});
  // One dispatcher for the whole registration.
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(registrar.current(), made[0]);

  // A taken combination: nothing of this registration stays.
  shell::headless::HeadlessShell busy;
  busy.set_fail_shortcut("CmdOrCtrl+Q", true);
  ShellRegistrar refused(busy, nullptr);
  EXPECT_FALSE(register_from_config(refused, default_bindings()));
  EXPECT_TRUE(busy.shortcuts().empty());

  for (const auto& entry : *list) ASSERT_TRUE(registrar.unregister(entry.shortcut));
  EXPECT_TRUE(shell.shortcuts().empty());
  // Registering again starts a new dispatcher, so a pending first press is forgotten.
  ASSERT_TRUE(register_from_config(registrar, default_bindings()));
  ASSERT_EQ(made.size(), 2u);
  EXPECT_NE(made[0], made[1]);
}

// A held key repeats its presses: the two double-press actions count one
// press per hold, every other action acts on each.
TEST(HotkeyHandler, HeldDoublePressActionsCountOnce) {
  using S = shell::ShortcutState;
  struct Case {
    HotkeyAction action;
    std::vector<S> events;
    size_t dispatched;
  } cases[] = {
      {HotkeyAction::ConfirmQuit, {S::Pressed, S::Pressed, S::Pressed}, 1},
      {HotkeyAction::ConfirmQuit, {S::Pressed, S::Released, S::Pressed}, 2},
      {HotkeyAction::WrittenReset, {S::Pressed, S::Pressed, S::Released, S::Pressed, S::Pressed}, 2},
      {HotkeyAction::MoveLeft, {S::Pressed, S::Pressed, S::Pressed}, 3},
      {HotkeyAction::MoveLeft, {S::Released, S::Released}, 0},
  };
  for (const auto& c : cases) {
    size_t count = 0;
    HotkeyDispatcher dispatcher([&](HotkeyDispatcher&, HotkeyAction a) {
      EXPECT_EQ(a, c.action);
      ++count;
    });
    std::atomic<bool> held{false};
    for (auto e : c.events) handle_shortcut(dispatcher, c.action, held, e);
    EXPECT_EQ(count, c.dispatched) << debug_name(c.action) << " after " << c.events.size() << " events";
  }
}

}  // namespace
}  // namespace nelvo::hotkey
