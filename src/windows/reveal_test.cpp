#include "windows/reveal.hpp"

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "support/windows_fixture.hpp"

namespace nelvo::windows {
namespace {

using Calls = std::vector<std::string>;

class WindowReveal : public ::testing::Test {
 protected:
  void SetUp() override { f.start_windows(); }
  testing::WindowsFixture f;
};

TEST_F(WindowReveal, AMinimizedWindowIsRestoredShownAndFocused) {
  auto bar = f.bar();
  bar->set_state(std::nullopt, true);
  ASSERT_TRUE(reveal::reveal_window(*bar));
  EXPECT_EQ(f.app.shell.calls(), (Calls{"bar restore", "bar show", "bar focus"}));
  EXPECT_TRUE(bar->is_visible());
  EXPECT_FALSE(bar->minimized());

  // A window the window manager keeps minimized.
  bar->set_state(std::nullopt, true);
  bar->keep_minimized(true);
  auto kept = reveal::reveal_window(*bar);
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error(), "The window is still hidden or minimized.");

  // A window the window manager never maps: shown, yet not on screen.
  bar->keep_minimized(false);
  bar->set_state(std::nullopt, false);
  ASSERT_TRUE(bar->hide());
  bar->never_map(true);
  auto unmapped = reveal::reveal_window(*bar);
  ASSERT_FALSE(unmapped);
  EXPECT_EQ(unmapped.error(), "The window is still hidden or minimized.");
}

TEST_F(WindowReveal, EachFailingStepHasItsText) {
  struct Case {
    const char* operation;
    bool minimized;
    const char* text;
  } cases[] = {
      {"read_minimized", false, "Could not read the window state."},
      {"restore", true, "Could not restore the minimized window."},
      {"show", false, "Could not show the window."},
      {"focus", false, "Could not focus the window."},
      {"read_mapped", false, "Could not verify the window visibility."},
  };
  for (const auto& c : cases) {
    auto alert = f.window("alert");
    alert->set_state(std::nullopt, c.minimized);
    alert->fail(c.operation);
    auto r = reveal::reveal_window(*alert);
    ASSERT_FALSE(r) << c.operation;
    EXPECT_EQ(r.error(), c.text);
    alert->fail(c.operation, false);
  }
}

TEST_F(WindowReveal, TheBarIsRevealedOnlyWhenVisible) {
  ASSERT_EQ(f.app.invoke("window_focus_bar").value(), nullptr);
  EXPECT_TRUE(f.app.shell.calls().empty()) << "a hidden bar stays hidden";
  ASSERT_TRUE(f.bar()->show());
  f.app.shell.clear_calls();
  ASSERT_TRUE(f.app.invoke("window_focus_bar"));
  EXPECT_EQ(f.app.shell.calls(), (Calls{"bar show", "bar focus"}));

  // From the main thread the check runs on a worker and logs.
  base::log::Capture logs;
  f.bar()->set_state(std::nullopt, true);
  f.bar()->keep_minimized(true);
  ASSERT_TRUE(f.app.invoke("window_focus_bar"));
  f.pool->wait_idle();
  EXPECT_TRUE(logs.contains("window restore/focus failed: The window is still hidden or minimized."));
}

TEST_F(WindowReveal, TheWorkspaceToggleHidesTheCompanionsAndShowsOnlyTheBar) {
  ASSERT_TRUE(f.bar()->show());
  ASSERT_TRUE(f.app.shell.create_window(testing::window_spec("region")));
  ASSERT_TRUE(f.app.shell.create_window(testing::window_spec("palette")));
  ASSERT_TRUE(f.window("alert")->show());
  // Refused while the gate is not Main.
  ASSERT_EQ(f.app.invoke("window_toggle_visibility").value(), nullptr);
  EXPECT_TRUE(f.bar()->is_visible());
  EXPECT_FALSE(f.s.workspace_hidden.load());

  f.open_gate();
  ASSERT_TRUE(f.app.invoke("window_toggle_visibility"));
  EXPECT_TRUE(f.s.workspace_hidden.load());
  f.app.shell.drain();  // the region selection's end hides its window on the main queue
  for (const char* label : {"bar", "region", "alert", "palette"}) EXPECT_FALSE(f.window(label)->is_visible()) << label;
  // The user's choice holds through a visibility synchronisation.
  pool::apply_bar_visibility(f.app.shell, f.s.window_host, f.bar(), nullptr, false, true);
  EXPECT_FALSE(f.bar()->is_visible());

  ASSERT_TRUE(f.app.invoke("window_toggle_visibility"));
  EXPECT_FALSE(f.s.workspace_hidden.load());
  EXPECT_TRUE(f.bar()->is_visible());
  EXPECT_TRUE(f.app.services.called("privacy::spawn_status_refresh"));
  for (const char* label : {"region", "alert", "palette"}) EXPECT_FALSE(f.window(label)->is_visible()) << label;

  // A refused hide leaves the flag as it was.
  base::log::Capture logs;
  f.bar()->fail("hide");
  ASSERT_TRUE(f.app.invoke("window_toggle_visibility"));
  EXPECT_FALSE(f.s.workspace_hidden.load());
  EXPECT_TRUE(logs.contains("toggle workspace visibility failed: hide refused"));
}

TEST_F(WindowReveal, OnboardingShowingKeepsTheBarHidden) {
  f.open_gate();
  ASSERT_TRUE(f.app.shell.create_window(testing::window_spec("prefs")));
  pool::apply_bar_visibility(f.app.shell, f.s.window_host, f.bar(), f.window("prefs"), true, true);
  EXPECT_FALSE(f.bar()->is_visible());
  pool::apply_bar_visibility(f.app.shell, f.s.window_host, f.bar(), f.window("prefs"), false, true);
  EXPECT_TRUE(f.bar()->is_visible());
  // A failed visibility read of the preferences counts as not shown.
  ASSERT_TRUE(f.bar()->hide());
  f.window("prefs")->fail("read_visible");
  pool::apply_bar_visibility(f.app.shell, f.s.window_host, f.bar(), f.window("prefs"), true, true);
  EXPECT_TRUE(f.bar()->is_visible());
  // Signed out since the values were read: hidden.
  f.s.account_ready = false;
  pool::apply_bar_visibility(f.app.shell, f.s.window_host, f.bar(), nullptr, false, true);
  EXPECT_FALSE(f.bar()->is_visible());
}

TEST_F(WindowReveal, ASecondLaunchBringsTheRightWindowForward) {
  ASSERT_TRUE(f.app.shell.create_window(testing::window_spec("prefs")));
  f.app.shell.clear_calls();
  reveal::reopen(f.app.shell, f.s.window_host);
  EXPECT_EQ(f.app.shell.calls(), (Calls{"prefs show", "prefs focus"}));

  ASSERT_TRUE(f.window("prefs")->hide());
  reveal::reopen(f.app.shell, f.s.window_host);
  EXPECT_EQ(f.app.services.calls(), Calls{"windows::pool::show_prefs onboarding"});

  f.open_gate();
  f.s.workspace_hidden = true;
  reveal::reopen(f.app.shell, f.s.window_host);
  EXPECT_FALSE(f.s.workspace_hidden.load());
  EXPECT_TRUE(f.bar()->is_visible());
}

}  // namespace
}  // namespace nelvo::windows
