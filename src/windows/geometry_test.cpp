#include "windows/geometry.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/panic.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/windows_fixture.hpp"

namespace nelvo::windows {
namespace {

constexpr LogicalRect kArea{0, 0, 1920, 1040};

TEST(BarGeometry, PanelOpensAroundAboveOrBelowTheBar) {
  struct Case {
    const char* what;
    LogicalRect bar;
    LogicalRect area;
    LogicalRect panel;
  } cases[] = {
      {"centred in the middle", {874, 508, 172, 64}, kArea, {660, 384, 600, 312}},
      {"near the top: downward", {874, 12, 172, 64}, kArea, {660, 12, 600, 312}},
      {"at the bottom: upward, bottom kept", {874, 964, 172, 64}, kArea, {660, 716, 600, 312}},
      {"expanded bar keeps its x", {660, 400, 600, 64}, kArea, {660, 276, 600, 312}},
      {"narrow work area: its x", {100, 12, 172, 64}, {50, 0, 500, 1040}, {50, 12, 600, 312}},
  };
  for (const auto& c : cases) {
    auto choice = choose_panel(c.bar, c.area);
    EXPECT_EQ(chat_panel_rect(c.bar, choice.edge, choice.centered, choice.extra, c.area), c.panel) << c.what;
  }
  auto centred = choose_panel({874, 508, 172, 64}, kArea);
  EXPECT_TRUE(centred.centered);
  EXPECT_EQ(centred.extra, 248);
  EXPECT_EQ(choose_panel({874, 964, 172, 64}, kArea).edge, ScreenEdge::Top);
  // Equal room opens downward.
  EXPECT_EQ(choose_panel({0, 488, 172, 64}, kArea).edge, ScreenEdge::Bottom);
  // A NaN work-area height gives the smallest content height.
  EXPECT_EQ(choose_panel({0, 0, 172, 64}, {0, 0, 1920, std::nan("")}).extra, 40);
}

TEST(BarGeometry, PanelHeightStaysWithinItsBounds) {
  LogicalRect bar{874, 508, 172, 64};
  // Asked too small: bar height + 40; too large: 0.6 of the work area.
  EXPECT_EQ(chat_panel_rect(bar, ScreenEdge::Bottom, true, 0, kArea).height, 104);
  EXPECT_EQ(chat_panel_rect(bar, ScreenEdge::Bottom, true, 5000, kArea).height, 624);
  // With less room than that, the room; never below the minimum.
  EXPECT_EQ(chat_panel_rect({874, 1000, 172, 64}, ScreenEdge::Bottom, false, 5000, kArea).height, 104);
}

TEST(BarGeometry, SizeLimitsFollowThePanel) {
  BarGeometry closed;
  closed.bar_rect = {874, 508, 172, 64};
  auto c = size_limits(closed, kArea);
  EXPECT_EQ(c.width, 172);
  EXPECT_EQ(c.min_height, 64);
  EXPECT_EQ(c.max_height, 64);
  BarGeometry open = closed;
  open.chat_open = true;
  open.chat_centered = true;
  auto o = size_limits(open, kArea);
  EXPECT_EQ(o.width, 600);
  EXPECT_EQ(o.min_height, 312);
  EXPECT_EQ(o.max_height, 624);
}

TEST(BarGeometry, NearestEdgeBreaksTiesBottomLeftRightTop) {
  constexpr LogicalRect kNarrow{0, 0, 200, 1040};
  struct Case {
    LogicalRect bar;
    LogicalRect area;
    ScreenEdge edge;
  } cases[] = {
      {{914, 10, 92, 20}, kArea, ScreenEdge::Top},
      {{10, 500, 20, 20}, kArea, ScreenEdge::Left},
      {{1890, 500, 20, 20}, kArea, ScreenEdge::Right},
      {{914, 1010, 92, 20}, kArea, ScreenEdge::Bottom},
      // The centre 20 from the left and from the bottom.
      {{10, 1010, 20, 20}, kArea, ScreenEdge::Bottom},
      // Left and right equally far, nearer than top and bottom.
      {{90, 510, 20, 20}, kNarrow, ScreenEdge::Left},
      // Right and top equally far.
      {{170, 20, 20, 20}, kNarrow, ScreenEdge::Right},
      // The middle of the work area still has one edge.
      {{874, 488, 172, 64}, kArea, ScreenEdge::Bottom},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nearest_edge(c.bar, c.area), c.edge) << c.bar.x << "," << c.bar.y;
  }
}

TEST(BarGeometry, NanBoundsAreABrokenInvariant) {
  EXPECT_EQ(clamp(5, 0, 1), 1);
  EXPECT_EQ(clamp(-5, 0, 1), 0);
  try {
    clamp(0, std::nan(""), 1);
    ADD_FAILURE() << "no panic";
  } catch (const base::Panic& p) {
    EXPECT_TRUE(p.text.ends_with("min > max, or either was NaN. min = NaN, max = 1.0")) << p.text;
  }
  EXPECT_THROW(clamp(0, 2, 1), base::Panic);
}

TEST(BarGeometry, WorkAreasFallBackToThePrimaryThenTheFirst) {
  auto left = testing::monitor("left", {0, 0, 1000, 800}, {0, 0, 1000, 760}, false);
  auto right = testing::monitor("right", {1000, 0, 2000, 2000}, {1000, 0, 2000, 2000}, true, 2);
  std::vector<shell::Monitor> both{left, right};
  EXPECT_EQ(work_area_at(both, 10, 10), (LogicalRect{0, 0, 1000, 760}));
  // The second monitor's work area in its own logical units.
  EXPECT_EQ(work_area_at(both, 1200, 900), (LogicalRect{500, 0, 1000, 1000}));
  EXPECT_EQ(work_area_at(both, 5000, 5000), (LogicalRect{500, 0, 1000, 1000}));
  right.primary = false;
  EXPECT_EQ(work_area_at({left, right}, 5000, 5000), (LogicalRect{0, 0, 1000, 760}));
  EXPECT_FALSE(work_area_at({}, 0, 0));
}

TEST(BarGeometry, LogicalRectReadsTheLiveWindow) {
  shell::headless::HeadlessShell shell;
  shell::WindowSpec spec;
  spec.label = "bar";
  spec.x = 200;
  spec.y = 100;
  spec.width = 344;
  spec.height = 128;
  auto w = std::static_pointer_cast<shell::headless::HeadlessWindow>(shell.create_window(spec).value());
  w->set_scale(2);
  EXPECT_EQ(logical_rect(*w), (LogicalRect{100, 50, 172, 64}));
  set_logical_rect(*w, {10, 20, 0.2, 30});
  // Size before position, at least one unit.
  auto calls = shell.calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[calls.size() - 2], "bar size 2x60");
  EXPECT_EQ(calls.back(), "bar position 20,40");
  w->set_state(std::nullopt, true);
  EXPECT_FALSE(logical_rect(*w)) << "a minimized window has no rectangle";
  w->set_state(shell::Rect{0, 0, 0, 10}, false);
  EXPECT_FALSE(logical_rect(*w));
  // An unreadable minimized state counts as not minimized.
  w->set_state(shell::Rect{0, 0, 20, 10}, std::nullopt);
  w->fail("read_minimized");
  EXPECT_TRUE(logical_rect(*w));
  w->set_scale(0);
  EXPECT_THROW(logical_rect(*w), base::Panic);
}

}  // namespace
}  // namespace nelvo::windows
