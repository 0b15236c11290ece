#include "dispatch.hpp"

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "support/windows_fixture.hpp"

namespace nelvo::dispatch {
namespace {

using namespace std::chrono_literals;
using hotkey::HotkeyAction;
using Json = nlohmann::json;

class ActionDispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    f.start_windows();
    f.open_gate();
  }
  // Presses `action` at `at` after the start of the manual clock.
  void press(HotkeyAction action, std::chrono::milliseconds at) {
    now = start + at;
    dispatcher.dispatch(action);
  }
  std::vector<std::string> written() {
    std::vector<std::string> out;
    for (const auto& e : f.app.shell.events_named("written:action")) out.push_back(e.payload["action"]);
    return out;
  }
  testing::WindowsFixture f;
  hotkey::HotkeyDispatcher::Clock::time_point start = hotkey::HotkeyDispatcher::Clock::now(), now = start;
  hotkey::HotkeyDispatcher dispatcher{
      [this](hotkey::HotkeyDispatcher& d, HotkeyAction a) { run_hotkey_action(f.app.shell, f.app.managed.shared(), d, a); },
      [this] { return now; }};
};

TEST_F(ActionDispatch, QuitWantsASecondPressWithinTwoSeconds) {
  press(HotkeyAction::ConfirmQuit, 0ms);
  press(HotkeyAction::ConfirmQuit, 2500ms);
  EXPECT_FALSE(f.app.shell.exit_code()) << "2.5 s apart: the second is a new first";
  press(HotkeyAction::ConfirmQuit, 4000ms);
  EXPECT_EQ(f.app.shell.exit_code(), 0) << "1.5 s after it";
}

TEST_F(ActionDispatch, ExactlyTwoSecondsCountsAsWithin) {
  press(HotkeyAction::ConfirmQuit, 0ms);
  press(HotkeyAction::ConfirmQuit, 2000ms);
  EXPECT_EQ(f.app.shell.exit_code(), 0);
}

TEST_F(ActionDispatch, AnyOtherActionCancelsAFirstPress) {
  press(HotkeyAction::ConfirmQuit, 0ms);
  press(HotkeyAction::MoveLeft, 500ms);
  press(HotkeyAction::ConfirmQuit, 1000ms);
  EXPECT_FALSE(f.app.shell.exit_code());
  // The two double presses cancel each other.
  press(HotkeyAction::WrittenReset, 3000ms);
  press(HotkeyAction::ConfirmQuit, 3500ms);
  press(HotkeyAction::WrittenReset, 4000ms);
  EXPECT_TRUE(written().empty());
  press(HotkeyAction::WrittenReset, 5000ms);
  EXPECT_EQ(written(), std::vector<std::string>{"reset"});
  // A third press starts over.
  press(HotkeyAction::WrittenReset, 5500ms);
  EXPECT_EQ(written().size(), 1u);
}

TEST_F(ActionDispatch, WrittenActionsAreHyphenatedAndGated) {
  struct Case {
    HotkeyAction action;
    const char* value;
  } cases[] = {
      {HotkeyAction::WrittenCapture, "capture"},       {HotkeyAction::WrittenRegion, "region"},
      {HotkeyAction::WrittenGenerate, "generate"},     {HotkeyAction::WrittenRegenerate, "regenerate"},
      {HotkeyAction::WrittenModel, "model"},           {HotkeyAction::WrittenLanguage, "language"},
      {HotkeyAction::WorkspaceScrollUp, "scroll-up"},  {HotkeyAction::WorkspaceScrollDown, "scroll-down"},
      {HotkeyAction::WorkspaceZoomOut, "zoom-out"},    {HotkeyAction::WorkspaceZoomReset, "zoom-reset"},
      {HotkeyAction::WorkspaceZoomIn, "zoom-in"},      {HotkeyAction::ListenMicrophone, "listen-mic"},
  };
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    press(c.action, 0ms);
    expected.push_back(c.value);
  }
  EXPECT_EQ(written(), expected);
  for (const auto& e : f.app.shell.events_named("written:action")) EXPECT_EQ(e.label, "bar");
  f.app.set_gate(state::Gate::NeedsPermission);
  press(HotkeyAction::WrittenCapture, 0ms);
  EXPECT_EQ(written().size(), expected.size()) << "nothing while the gate is closed";
}

TEST_F(ActionDispatch, ClickThroughRefusalsReachThePage) {
  base::log::Capture logs;
  f.app.set_gate(state::Gate::NeedsPermission);
  press(HotkeyAction::ToggleClickThrough, 0ms);
  auto errors = f.app.shell.events_named("desktop:privacy-error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].label, "bar");
  EXPECT_EQ(errors[0].payload, (Json{{"message", "请先完成设置，再开启鼠标穿透。"}}));
  EXPECT_TRUE(logs.contains("mouse passthrough shortcut: 请先完成设置，再开启鼠标穿透。"));
}

TEST_F(ActionDispatch, RecoveryTurnsClickThroughOffAndRevealsTheBar) {
  ASSERT_TRUE(f.bar()->show());
  ASSERT_TRUE(f.bar()->set_click_through(true));
  f.app.shell.clear_calls();
  press(HotkeyAction::RecoverInteraction, 0ms);
  EXPECT_FALSE(f.bar()->click_through());
  auto calls = f.app.shell.calls();
  EXPECT_EQ(calls.front(), "bar click_through false");
  EXPECT_EQ(calls.back(), "bar focus");
  // Hidden: only the click-through.
  ASSERT_TRUE(f.bar()->hide());
  f.app.shell.clear_calls();
  press(HotkeyAction::RecoverInteraction, 0ms);
  EXPECT_EQ(f.app.shell.calls(), std::vector<std::string>{"bar click_through false"});
}

TEST_F(ActionDispatch, MenuItemsRunTheirOperations) {
  base::log::Capture logs;
  handle_menu_event(f.app.shell, f.app.managed.shared(), "menu.capture");
  handle_menu_event(f.app.shell, f.app.managed.shared(), "menu.listen");
  EXPECT_EQ(written(), (std::vector<std::string>{"capture", "listen-mic"}));
  handle_menu_event(f.app.shell, f.app.managed.shared(), "menu.history");
  EXPECT_EQ(f.app.shell.events_named("bar:show-history").size(), 1u);
  handle_menu_event(f.app.shell, f.app.managed.shared(), "menu.support");
  EXPECT_EQ(f.app.shell.opened_urls(), std::vector<std::string>{"mailto:support@orlendo.app"});
  f.app.shell.set_fail_open_url(true);
  handle_menu_event(f.app.shell, f.app.managed.shared(), "menu.support");
  EXPECT_TRUE(logs.contains("open support mailto failed: no program opens mailto:support@orlendo.app"));

  f.set_bar_rect({100, 100, 172, 64});
  handle_menu_event(f.app.shell, f.app.managed.shared(), "menu.pos.center");
  EXPECT_EQ(f.geometry().bar_rect, (windows::LogicalRect{874, 488, 172, 64}));
  handle_menu_event(f.app.shell, f.app.managed.shared(), "menu.pos.left");
  EXPECT_EQ(f.geometry().bar_rect.x, 12);

  handle_menu_event(f.app.shell, f.app.managed.shared(), "menu.unknown");
  handle_menu_event(f.app.shell, f.app.managed.shared(), "MENU.QUIT");
  EXPECT_FALSE(f.app.shell.exit_code());
  handle_menu_event(f.app.shell, f.app.managed.shared(), "menu.quit");
  EXPECT_EQ(f.app.shell.exit_code(), 0) << "one click, no double press";
  f.settle();
}

}  // namespace
}  // namespace nelvo::dispatch
