#include "windows/movement.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "base/fs.hpp"
#include "config/load.hpp"
#include "support/windows_fixture.hpp"

namespace nelvo::windows::movement {
namespace {

using namespace std::chrono_literals;
using Clock = Animation::Clock;

// A headless window and the frames it was given, read from the shell's log.
struct Moving {
  shell::headless::HeadlessShell shell;
  std::shared_ptr<MovingWindows> moving = std::make_shared<MovingWindows>();
  std::shared_ptr<shell::headless::HeadlessWindow> make(const std::string& label, shell::Rect r) {
    shell::WindowSpec spec;
    spec.label = label;
    spec.x = r.x;
    spec.y = r.y;
    spec.width = r.width;
    spec.height = r.height;
    return std::static_pointer_cast<shell::headless::HeadlessWindow>(shell.create_window(spec).value());
  }
  // Applies the posted frame and answers where the window is.
  LogicalRect applied(shell::headless::HeadlessWindow& w) {
    shell.drain();
    auto g = w.geometry().value();
    return {double(g.x), double(g.y), double(g.width), double(g.height)};
  }
};

LogicalRect on_curve(LogicalRect s, LogicalRect t, double ms) {
  double e = ease_out_cubic(std::min(1.0, ms / 180.0));
  return {std::round(s.x + (t.x - s.x) * e), std::round(s.y + (t.y - s.y) * e),
          std::round(s.width + (t.width - s.width) * e), std::round(s.height + (t.height - s.height) * e)};
}

TEST(MoveAnimation, FramesFollowTheCurveOnElapsedTimeAndEndOnTarget) {
  Moving m;
  auto w = m.make("bar", {0, 0, 100, 100});
  LogicalRect start{0, 0, 100, 100}, target{100, 200, 300, 400};
  Animation a(m.moving, m.shell, w, target);
  auto t0 = Clock::now();
  ASSERT_TRUE(a.begin(t0));
  EXPECT_EQ(a.start_rect(), start);
  // Late frames catch up: the curve depends on the time, not the count.
  for (int ms : {0, 16, 32, 90, 150, 179}) {
    EXPECT_FALSE(a.frame(t0 + std::chrono::milliseconds(ms)));
    EXPECT_EQ(m.applied(*w), on_curve(start, target, ms)) << ms << " ms";
    EXPECT_TRUE(m.moving->is_moving("bar"));
  }
  EXPECT_TRUE(a.frame(t0 + 180ms));
  EXPECT_EQ(m.applied(*w), target);
  EXPECT_FALSE(m.moving->is_moving("bar"));
  // A clock that reads earlier than the start counts as the start.
  Animation b(m.moving, m.shell, w, start);
  ASSERT_TRUE(b.begin(t0));
  EXPECT_FALSE(b.frame(t0 - 10ms));
  EXPECT_EQ(m.applied(*w), target);
}

TEST(MoveAnimation, ANewerAnimationTakesOverFromTheLatestFrame) {
  Moving m;
  auto bar = m.make("bar", {0, 0, 100, 100});
  auto alert = m.make("alert", {0, 0, 10, 10});
  Animation first(m.moving, m.shell, bar, {1000, 0, 100, 100});
  auto t0 = Clock::now();
  ASSERT_TRUE(first.begin(t0));
  for (int ms : {0, 16, 32, 48}) first.frame(t0 + std::chrono::milliseconds(ms));
  LogicalRect latest = m.applied(*bar);
  EXPECT_NEAR(latest.x / 1000, 0.6, 0.01) << "about 60 % of the way after 48 ms";

  Animation other(m.moving, m.shell, alert, {5, 5, 10, 10});
  Animation second(m.moving, m.shell, bar, {0, 500, 100, 100});
  EXPECT_TRUE(first.superseded());
  EXPECT_FALSE(other.superseded()) << "windows move independently";
  ASSERT_TRUE(second.begin(t0 + 50ms));
  // From where the bar visibly is, not from where it was asked to go.
  EXPECT_NEAR(second.start_rect().x, latest.x, 0.5);
  // The superseded one ending does not end the bar's move.
  first.frame(t0 + 200ms);
  EXPECT_TRUE(m.moving->is_moving("bar"));
  EXPECT_TRUE(second.frame(t0 + 230ms));
  EXPECT_FALSE(m.moving->is_moving("bar"));
  EXPECT_TRUE(m.moving->is_moving("alert"));
}

TEST(MoveAnimation, MinimizedOrAlreadyThereStillRunsItsFrames) {
  Moving m;
  auto w = m.make("bar", {0, 0, 100, 100});
  w->set_state(std::nullopt, true);
  LogicalRect target{300, 300, 50, 50};
  Animation from_minimized(m.moving, m.shell, w, target);
  auto t0 = Clock::now();
  ASSERT_TRUE(from_minimized.begin(t0));
  EXPECT_EQ(from_minimized.start_rect(), target);
  from_minimized.frame(t0 + 90ms);
  EXPECT_EQ(m.applied(*w), target);
  from_minimized.frame(t0 + 180ms);

  w->set_state(std::nullopt, false);
  Animation in_place(m.moving, m.shell, w, target);
  ASSERT_TRUE(in_place.begin(t0));
  for (int ms : {0, 60, 120}) {
    in_place.frame(t0 + std::chrono::milliseconds(ms));
    EXPECT_EQ(m.applied(*w), target);
    EXPECT_TRUE(m.moving->is_moving("bar"));
  }
  EXPECT_TRUE(in_place.frame(t0 + 180ms));
}

TEST(MoveAnimation, TheRunnerPostsMonotoneFramesToTheTarget) {
  Moving m;
  auto w = m.make("bar", {0, 0, 100, 100});
  animate_window(m.moving, m.shell, w, {600, 0, 100, 100});
  EXPECT_TRUE(m.moving->is_moving("bar"));
  m.moving->wait_idle();
  std::vector<int> xs;
  m.shell.clear_calls();
  m.shell.drain();
  for (const auto& call : m.shell.calls()) {
    if (call.starts_with("bar position ")) xs.push_back(std::stoi(call.substr(13)));
  }
  ASSERT_GE(xs.size(), 2u);
  EXPECT_TRUE(std::is_sorted(xs.begin(), xs.end()));
  EXPECT_EQ(xs.back(), 600);
  EXPECT_FALSE(m.moving->is_moving("bar"));
}

class BarPlacement : public ::testing::Test {
 protected:
  void SetUp() override {
    f.start_windows();
    ASSERT_TRUE(f.bar()->show());
    f.open_gate();
  }
  testing::WindowsFixture f;
};

TEST_F(BarPlacement, SnapsToEachEdgeOfTheWorkArea) {
  struct Case {
    ScreenEdge edge;
    LogicalRect rect;
  } cases[] = {
      {ScreenEdge::Right, {1308, 400, 600, 64}},
      {ScreenEdge::Left, {12, 400, 600, 64}},
      {ScreenEdge::Top, {660, 12, 600, 64}},
      {ScreenEdge::Bottom, {660, 964, 600, 64}},
  };
  for (const auto& c : cases) {
    f.set_bar_rect({660, 400, 600, 64});
    snap_bar_to_edge(*f.pool, c.edge);
    EXPECT_EQ(f.geometry().bar_rect, c.rect) << edge_name(c.edge);
    f.settle();
    EXPECT_EQ(f.bar_window_rect(), c.rect) << edge_name(c.edge);
  }
  // The tray shows the new edge after each snap.
  EXPECT_FALSE(f.app.shell.tray_menu().empty());
}

TEST_F(BarPlacement, RecentresOnThePrimaryWorkAreaCollapsed) {
  f.set_bar_rect({100, 100, 600, 64});
  {
    std::lock_guard lock(f.pool->mutex());
    recenter_bar(*f.pool);
  }
  EXPECT_EQ(f.geometry().bar_rect, (LogicalRect{874, 488, 172, 64}));
  f.settle();
  EXPECT_EQ(f.bar_window_rect(), (LogicalRect{874, 488, 172, 64}));
  EXPECT_EQ(f.bar()->max_size(), (shell::Size{172, 64}));
}

TEST_F(BarPlacement, NudgesAreClampedToTheBarsMonitor) {
  f.set_bar_rect({30, 400, 172, 64});
  nudge_bar(*f.pool, ScreenEdge::Left);
  EXPECT_EQ(f.bar_window_rect().x, 0) << "clamped, not -30";
  nudge_bar(*f.pool, ScreenEdge::Top);
  EXPECT_EQ(f.bar_window_rect().y, 340);
  // The cache follows only with the next refresh.
  EXPECT_EQ(f.geometry().bar_rect.x, 30);

  f.bar()->fail("current_monitor");
  f.set_bar_rect({30, 400, 172, 64});
  nudge_bar(*f.pool, ScreenEdge::Left);
  EXPECT_EQ(f.bar_window_rect().x, -30) << "no monitor: unclamped";

  f.app.shell.clear_calls();
  ASSERT_TRUE(f.bar()->hide());
  nudge_bar(*f.pool, ScreenEdge::Right);
  EXPECT_EQ(f.app.shell.calls(), std::vector<std::string>{"bar hide"}) << "a hidden bar stays";
}

TEST_F(BarPlacement, PositionIsSavedOnce400MsAfterTheLastMove) {
  f.set_bar_rect({660, 400, 600, 64});
  for (int i = 0; i < 10; ++i) {
    f.bar()->deliver(shell::WindowEvent{shell::WindowEventKind::Moved, {660, 400, 600, 64}, false, false});
  }
  f.pool->wait_idle();
  f.app.shell.drain();
  auto saved = f.s.read_config([](const config::Config& c) { return c.window; });
  // The x of a collapsed bar with the same centre.
  EXPECT_EQ(saved.bar_x, 874);
  EXPECT_EQ(saved.bar_y, 400);
  EXPECT_EQ(f.app.shell.events_named("config:changed").size(), 1u) << "one save for the burst";
  EXPECT_NE(base::read_file(config::config_path(f.dir.path())).value_or("").find("bar_x = 874"), std::string::npos);

  // Back at the saved place: nothing is written.
  f.bar()->deliver(shell::WindowEvent{shell::WindowEventKind::Moved, {660, 400, 600, 64}, false, false});
  f.pool->wait_idle();
  EXPECT_EQ(f.app.shell.drain(), 1u) << "the save ran and found nothing to write";
  EXPECT_EQ(f.app.shell.events_named("config:changed").size(), 1u);
}

TEST_F(BarPlacement, EdgeCommandsAnswerAndRefuseUnknownEdges) {
  f.set_bar_rect({20, 902, 172, 64});
  // The centre is 106 from the left and from the bottom: bottom wins.
  EXPECT_EQ(f.app.invoke("window_bar_edge").value(), "bottom");
  auto top = f.app.invoke("window_snap_edge", {{"edge", "Top"}});
  ASSERT_FALSE(top);
  EXPECT_EQ(top.error(), "unknown edge Top");
  EXPECT_EQ(f.geometry().bar_rect.y, 902) << "nothing moves";
  auto missing = f.app.invoke("window_snap_edge", nlohmann::json::object());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "invalid args `edge` for command `window_snap_edge`: command window_snap_edge missing required key edge");
  ASSERT_TRUE(f.app.invoke("window_snap_edge", {{"edge", "top"}}));
  EXPECT_EQ(f.geometry().bar_rect.y, 12);
}

TEST_F(BarPlacement, LockIsToggledAndSaved) {
  ASSERT_TRUE(f.app.invoke("window_toggle_lock"));
  EXPECT_TRUE(f.s.read_config([](const config::Config& c) { return c.window.bar_locked; }));
  f.app.shell.drain();
  auto menu = f.app.shell.tray_menu();
  ASSERT_EQ(menu.size(), 10u);
  EXPECT_EQ(menu[6].id, "menu.lock");
  EXPECT_TRUE(menu[6].checked);
  ASSERT_TRUE(f.app.invoke("window_toggle_lock"));
  EXPECT_FALSE(f.s.read_config([](const config::Config& c) { return c.window.bar_locked; }));
  EXPECT_EQ(f.app.shell.events_named("config:changed").size(), 2u);
}

TEST_F(BarPlacement, ABarOffEveryMonitorIsPulledBackAtOnce) {
  f.set_bar_rect({5000, 5000, 172, 64});
  f.app.shell.clear_calls();
  {
    std::lock_guard lock(f.pool->mutex());
    keep_bar_on_screen(*f.pool);
  }
  EXPECT_EQ(f.geometry().bar_rect, (LogicalRect{1748, 976, 172, 64}));
  // Without animation.
  EXPECT_FALSE(f.pool->moving->is_moving("bar"));
  EXPECT_EQ(f.bar_window_rect(), (LogicalRect{1748, 976, 172, 64}));
  // Monitors unreadable: nothing happens.
  f.set_bar_rect({5000, 5000, 172, 64});
  f.app.shell.set_fail_monitors(true);
  {
    std::lock_guard lock(f.pool->mutex());
    keep_bar_on_screen(*f.pool);
  }
  EXPECT_EQ(f.geometry().bar_rect.x, 5000);
}

}  // namespace
}  // namespace nelvo::windows::movement
