#include "windows/build.hpp"

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "support/windows_fixture.hpp"

namespace nelvo::windows {
namespace {

using Window = shell::headless::HeadlessWindow;

TEST(WindowSet, TitlesByLabel) {
  struct Case {
    const char* label;
    const char* title;
  } cases[] = {{"bar", "Orlendo — 工作区"}, {"alert", "Orlendo — 提示"}, {"region", "Orlendo — 屏幕选区"},
               {"picker", "Orlendo"},        {"palette", "Orlendo"},        {"prefs", "Orlendo"}};
  for (const auto& c : cases) EXPECT_EQ(window_title(c.label), c.title) << c.label;
}

TEST(WindowSet, StartupWindowsAreBuiltHiddenAndFixed) {
  testing::WindowsFixture f;
  f.start_windows();
  struct Case {
    const char* label;
    int width, height;
    bool on_top;
    bool compositor;
  } cases[] = {{"bar", 172, 64, true, true}, {"alert", 340, 100, true, false}};
  for (const auto& c : cases) {
    auto w = f.window(c.label);
    ASSERT_TRUE(w) << c.label;
    const auto& spec = w->spec();
    EXPECT_EQ(spec.url, std::string("index.html?view=") + c.label);
    EXPECT_EQ(spec.title, window_title(c.label));
    EXPECT_FALSE(w->is_visible()) << "built hidden";
    EXPECT_EQ(w->always_on_top(), c.on_top);
    EXPECT_FALSE(spec.decorations);
    EXPECT_TRUE(spec.transparent);
    EXPECT_EQ(spec.compositor, c.compositor) << c.label;
    EXPECT_TRUE(w->skip_taskbar());
    EXPECT_TRUE(w->on_all_workspaces());
    EXPECT_FALSE(spec.accept_first_mouse);
    EXPECT_EQ(spec.min_size, (shell::Size{c.width, c.height}));
    EXPECT_EQ(spec.max_size, (shell::Size{c.width, c.height}));
  }
  // The policy ran after each window was built.
  EXPECT_EQ(f.policy.calls, (std::vector<std::string>{"apply 0 off", "apply 0 off"}));
  // Only the palette and the region picker take the first click.
  std::lock_guard lock(f.pool->mutex());
  auto palette = f.pool->build_palette();
  ASSERT_TRUE(palette);
  auto p = std::dynamic_pointer_cast<Window>(*palette);
  EXPECT_TRUE(p->spec().accept_first_mouse);
  EXPECT_FALSE(p->always_on_top());
  EXPECT_EQ(p->spec().width, 300);
}

TEST(WindowSet, PagesOffTheFirstWindowsRoadWait) {
  struct Case {
    bool stored_session;
    bool bar_waits;
  } cases[] = {{false, true}, {true, false}};
  for (const auto& c : cases) {
    testing::WindowsFixture f;
    // A stored session shows the workspace once resumed; without one a sign-in restarts the program.
    if (c.stored_session) platform::replace_session(testing::hosted_session("tok"));
    f.start_windows();
    EXPECT_EQ(f.bar()->spec().page_waits, c.bar_waits) << c.stored_session;
    EXPECT_TRUE(f.window("alert")->spec().page_waits) << c.stored_session;
    std::lock_guard lock(f.pool->mutex());
    auto palette = f.pool->build_palette();
    ASSERT_TRUE(palette);
    EXPECT_FALSE(std::dynamic_pointer_cast<Window>(*palette)->spec().page_waits) << "shown as it is built";
  }
}

TEST(WindowSet, BarStartsAtTheSavedPlaceOrCentred) {
  struct Case {
    std::optional<double> x, y;
    LogicalRect rect;
  } cases[] = {
      {100, 200, {100, 200, 172, 64}},
      // Only one of the two saved: centred on the primary work area.
      {100, std::nullopt, {874, 508, 172, 64}},
      {std::nullopt, std::nullopt, {874, 508, 172, 64}},
  };
  for (const auto& c : cases) {
    testing::WindowsFixture f;
    f.app.shell.set_monitors({testing::monitor("screen", {0, 0, 1920, 1080}, {0, 0, 1920, 1080}, true)});
    f.app.configure([&](config::Config& cfg) {
      cfg.window.bar_x = c.x;
      cfg.window.bar_y = c.y;
    });
    f.start_windows();
    EXPECT_EQ(f.geometry().bar_rect, c.rect);
    EXPECT_EQ(f.bar_window_rect(), c.rect);
  }
}

TEST(WindowSet, CapturePolicyProblemsAreLoggedAndTheBuildGoesOn) {
  testing::WindowsFixture f;
  base::log::Capture logs;
  f.policy.outcome = privacy::CapturePolicyReport::Outcome::Unverified;
  f.start_windows();
  EXPECT_TRUE(logs.contains("windows: capture policy was not verified after creating bar"));
  f.policy.outcome = privacy::CapturePolicyReport::Outcome::Failed;
  f.policy.error = "no windows listed";
  build::verify_capture_policy(f.s.window_host, "palette");
  EXPECT_TRUE(logs.contains("windows: capture policy failed for palette: no windows listed"));
}

TEST(WindowSet, TheAccentColourTintsOnlyTheBar) {
  struct Case {
    const char* accent;
    const char* bar;
  } cases[] = {{"#3a7294", "#3a729415"}, {"3a72945", "#00000000"}, {"#3a72", "#00000000"}, {"", "#00000000"}};
  for (const auto& c : cases) {
    testing::WindowsFixture f;
    f.start_windows(c.accent);
    EXPECT_EQ(f.bar()->spec().background, c.bar) << c.accent;
    EXPECT_EQ(f.window("alert")->spec().background, "#00000000") << c.accent;
  }
}

TEST(WindowSet, ABuildErrorEndsTheStartup) {
  testing::WindowsFixture f;
  ASSERT_TRUE(f.app.shell.create_window(testing::window_spec("alert")));
  auto built = create_startup_windows(f.app.shell, f.s.window_host);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error(), "a window labelled alert already exists");
}

class BarEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    f.start_windows();
    f.open_gate();
  }
  void resized(shell::Rect physical) {
    f.bar()->set_state(physical, std::nullopt);
    f.app.shell.clear_calls();
    f.bar()->deliver(shell::WindowEvent{shell::WindowEventKind::Resized, physical, false, false});
  }
  testing::WindowsFixture f;
};

TEST_F(BarEvents, SizeDriftOfTheCollapsedBarIsPutRight) {
  // Tenths of a unit are visible at scale 10.
  f.bar()->set_scale(10);
  f.set_bar_rect({874, 508, 172, 64});
  resized({8740, 5080, 1724, 640});
  EXPECT_TRUE(f.app.shell.calls().empty()) << "0.4 off: left alone";
  resized({8740, 5080, 1726, 640});
  EXPECT_EQ(f.app.shell.calls(), (std::vector<std::string>{"bar size 1720x640", "bar position 8740,5080"}));
}

TEST_F(BarEvents, OpenPanelHeightChangesAreLeftAlone) {
  f.set_bar_rect({874, 508, 172, 64});
  ASSERT_TRUE(f.app.invoke("window_set_chat_open", {{"open", true}}));
  f.settle();
  resized({660, 384, 600, 500});
  EXPECT_TRUE(f.app.shell.calls().empty());
  // A width off the panel's is put back, at the panel's place.
  resized({660, 384, 580, 300});
  EXPECT_EQ(f.app.shell.calls(), (std::vector<std::string>{"bar size 600x300", "bar position 660,390"}));
}

TEST_F(BarEvents, LosingTheFocusClosesThePaletteUnlessItTookIt) {
  {
    std::lock_guard lock(f.pool->mutex());
    ASSERT_TRUE(f.pool->build_palette());
    f.pool->palette_focused = true;
  }
  ASSERT_TRUE(f.window("palette")->show());
  f.bar()->deliver(shell::WindowEvent{shell::WindowEventKind::Focused, {}, false, false});
  f.app.shell.drain();
  EXPECT_TRUE(f.window("palette")->is_visible());
  EXPECT_TRUE(f.app.shell.events_named("bar:palette-closed").empty());

  {
    std::lock_guard lock(f.pool->mutex());
    f.pool->palette_focused = false;
  }
  f.bar()->deliver(shell::WindowEvent{shell::WindowEventKind::Focused, {}, false, false});
  // Only tried: a held pool lock skips the work.
  {
    std::lock_guard lock(f.pool->mutex());
    f.app.shell.drain();
  }
  EXPECT_TRUE(f.window("palette")->is_visible());
  f.bar()->deliver(shell::WindowEvent{shell::WindowEventKind::Focused, {}, false, false});
  f.app.shell.drain();
  EXPECT_FALSE(f.window("palette")->is_visible());
  auto closed = f.app.shell.events_named("bar:palette-closed");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].label, "bar");
}

}  // namespace
}  // namespace nelvo::windows
