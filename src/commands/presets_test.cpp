#include "commands/presets.hpp"

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "support/config_fixture.hpp"

namespace nelvo::commands::presets {
namespace {

using nlohmann::json;
using Strings = std::vector<std::string>;

TEST(PresetsPlacement, ClampsIntoTheWorkAreaBesideTheBar) {
  const LogicalRect work{0, 0, 1920, 1080};
  struct Case {
    const char* what;
    LogicalRect work;
    LogicalRect bar;
    PaletteAnchor anchor;
    double height;
    bool chat_open;
    LogicalRect expected;
  } cases[] = {
      {"more room below: below the bar", work, {800, 100, 172, 64}, {900, std::nullopt}, 228, false,
       {900, 172, 300, 228}},
      {"near the bottom: above the bar", work, {800, 900, 172, 64}, {900, std::nullopt}, 228, false,
       {900, 664, 300, 228}},
      {"equal room: below", {0, 0, 1000, 1064}, {0, 500, 172, 64}, {0, std::nullopt}, 100, false,
       {0, 572, 300, 100}},
      {"chat open with a vertical anchor: above the point", work, {800, 100, 172, 64}, {900, 600.0}, 228, true,
       {900, 364, 300, 228}},
      {"vertical anchor without chat: beside the bar", work, {800, 100, 172, 64}, {900, 600.0}, 228, false,
       {900, 172, 300, 228}},
      {"anchor past the right edge", work, {800, 100, 172, 64}, {1800, std::nullopt}, 228, false,
       {1620, 172, 300, 228}},
      {"anchor left of the area", {100, 0, 1000, 1080}, {800, 100, 172, 64}, {20, std::nullopt}, 228, false,
       {100, 172, 300, 228}},
      {"area narrower than the palette", {50, 0, 280, 1080}, {60, 100, 172, 64}, {400, std::nullopt}, 228, false,
       {50, 172, 300, 228}},
      {"area lower than the palette", {0, 40, 1920, 200}, {800, 60, 172, 64}, {900, std::nullopt}, 228, false,
       {900, 40, 300, 228}},
      {"top clamp", work, {800, 10, 172, 64}, {900, 30.0}, 228, true, {900, 0, 300, 228}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(place_palette(c.work, c.bar, c.anchor, c.height, c.chat_open), c.expected) << c.what;
  }
}

class Presets : public ::testing::Test {
 protected:
  void SetUp() override {
    f.app.set_gate(state::Gate::Main);
    shell::WindowSpec spec;
    spec.label = "bar";
    bar = *f.app.shell.create_window(spec);
    (void)bar->set_position(700, 400);
    f.pool->bar_window = bar;
  }
  std::shared_ptr<shell::headless::HeadlessWindow> palette() {
    return std::dynamic_pointer_cast<shell::headless::HeadlessWindow>(f.pool->palette_window);
  }
  std::vector<std::string> event_names() {
    std::vector<std::string> out;
    for (const auto& e : f.app.shell.events()) out.push_back(e.label + " " + e.event);
    return out;
  }
  testing::ConfigFixture f;
  std::shared_ptr<shell::Window> bar;
};

TEST_F(Presets, ListHasTheBuiltInsThenTheCustomOnes) {
  auto c = f.live();
  c.prompts.custom = {{"u:z", "Zed", "z"}, {"u:a", "Aye", "a"}};
  f.set_live(c);
  f.app.set_gate(state::Gate::NeedsPermission);  // not gated
  auto list = f.app.invoke("presets_list");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 8u);
  EXPECT_EQ((*list)[0]["id"], "b:concise");
  EXPECT_EQ((*list)[6], (json{{"id", "u:z"}, {"name", "Zed"}, {"text", "z"}}));
  EXPECT_EQ((*list)[7]["id"], "u:a");
}

TEST_F(Presets, EveryPaletteCommandIsDroppedOutsideTheWorkspace) {
  f.app.set_gate(state::Gate::NeedsPermission);
  base::log::Capture logs;
  const std::pair<const char*, json> calls[] = {
      {"presets_palette_open", json::object()},          {"presets_palette_query", {{"query", "q"}}},
      {"presets_palette_key", {{"key", "Enter"}}},       {"presets_palette_height", {{"height", 100}}},
      {"presets_palette_select", {{"id", "b:concise"}}}, {"presets_palette_close", json::object()},
  };
  for (const auto& [command, args] : calls) {
    auto reply = f.app.invoke(command, args);
    ASSERT_TRUE(reply) << command;
    EXPECT_EQ(*reply, nullptr);
    EXPECT_TRUE(logs.contains(std::string(command) + " dropped while gate != Main")) << command;
  }
  EXPECT_EQ(f.pool->builds, 0);
  EXPECT_TRUE(f.pool->rects.empty());
  EXPECT_TRUE(f.app.shell.events().empty());
}

TEST_F(Presets, OpenBuildsOncePlacesShowsFocusesAndAnnounces) {
  ASSERT_EQ(*f.app.invoke("presets_palette_open", {{"anchorX", 20}, {"anchorY", 5}, {"query", "tr"}}), nullptr);
  ASSERT_TRUE(palette());
  EXPECT_TRUE(palette()->is_visible());
  EXPECT_TRUE(palette()->focused());
  EXPECT_TRUE(f.pool->palette_focused);
  ASSERT_EQ(f.pool->palette_anchor->x, 720);
  EXPECT_EQ(f.pool->palette_anchor->y, 405.0);
  // Chat closed: beside the cached bar rect (800, 500, 172 x 64), below it.
  EXPECT_EQ(f.pool->rects.back(), (LogicalRect{720, 572, 300, 228}));
  auto opened = f.app.shell.events_named("palette:open");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].label, "palette");
  EXPECT_EQ(opened[0].payload, (json{{"query", "tr"}}));

  // Reused; without anchors the cursor, then the bar's centre gives X.
  (void)palette()->hide();
  f.pool->cursor = 1000;
  ASSERT_TRUE(f.app.invoke("presets_palette_open", {{"focused", false}}));
  EXPECT_EQ(f.pool->builds, 1);
  EXPECT_EQ(f.pool->palette_anchor->x, 1000);
  EXPECT_FALSE(f.pool->palette_anchor->y);
  EXPECT_FALSE(f.pool->palette_focused);
  EXPECT_EQ(f.app.shell.events_named("palette:open").back().payload, (json{{"query", nullptr}}));
  f.pool->cursor.reset();
  f.pool->bar_window = nullptr;
  ASSERT_TRUE(f.app.invoke("presets_palette_open"));
  EXPECT_EQ(f.pool->palette_anchor->x, 886);
}

TEST_F(Presets, ABuildFailureIsLoggedAndNothingElseHappens) {
  base::log::Capture logs;
  f.pool->fail_build = "no display";
  ASSERT_EQ(*f.app.invoke("presets_palette_open"), nullptr);
  EXPECT_TRUE(logs.contains("windows: palette build failed: no display"));
  EXPECT_TRUE(f.app.shell.events().empty());
  EXPECT_FALSE(f.pool->palette_anchor);
}

TEST_F(Presets, QueryAndKeyAreForwardedToThePalette) {
  ASSERT_TRUE(f.app.invoke("presets_palette_query", {{"query", "sum"}}));
  ASSERT_TRUE(f.app.invoke("presets_palette_key", {{"key", "ArrowDown"}}));
  auto events = f.app.shell.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].event, "palette:query");
  EXPECT_EQ(events[0].payload, (json{{"query", "sum"}}));
  EXPECT_EQ(events[1].label, "palette");
  EXPECT_EQ(events[1].payload, (json{{"key", "ArrowDown"}}));
}

TEST_F(Presets, HeightIsClampedAndMovesOnlyAVisiblePalette) {
  struct Case {
    double asked;
    double work_height;
    double stored;
  } cases[] = {{10, 1080, 64}, {500, 1080, 228}, {150, 1080, 150}, {500, 100, 100}, {500, 0, 1}};
  for (const auto& c : cases) {
    f.pool->work.height = c.work_height;
    ASSERT_TRUE(f.app.invoke("presets_palette_height", {{"height", c.asked}}));
    EXPECT_EQ(f.pool->palette_height, c.stored) << c.asked;
  }
  EXPECT_TRUE(f.pool->rects.empty());  // no palette yet

  f.pool->work = {0, 0, 1920, 1080};
  ASSERT_TRUE(f.pool->build_palette());
  ASSERT_TRUE(f.app.invoke("presets_palette_height", {{"height", 100}}));
  EXPECT_TRUE(f.pool->rects.empty());  // hidden: kept until the next open

  // Visible before any open: placed from the centre of the bar rect.
  (void)palette()->show();
  ASSERT_TRUE(f.app.invoke("presets_palette_height", {{"height", 120}}));
  ASSERT_EQ(f.pool->rects.size(), 1u);
  EXPECT_EQ(f.pool->rects[0], (LogicalRect{886, 572, 300, 120}));
}

TEST_F(Presets, SelectClosesThenPicks) {
  ASSERT_TRUE(f.app.invoke("presets_palette_open"));
  f.app.shell.clear_events();
  ASSERT_EQ(*f.app.invoke("presets_palette_select", {{"id", "b:translate"}}), nullptr);
  EXPECT_EQ(event_names(), (Strings{"bar bar:palette-closed", "bar bar:preset-pick"}));
  auto pick = f.app.shell.events_named("bar:preset-pick")[0].payload;
  EXPECT_EQ(pick["id"], "b:translate");
  EXPECT_EQ(pick["name"], "Translate");
  EXPECT_FALSE(palette()->is_visible());
  EXPECT_FALSE(f.pool->palette_focused);
  EXPECT_TRUE(std::dynamic_pointer_cast<shell::headless::HeadlessWindow>(bar)->focused());

  f.app.shell.clear_events();
  ASSERT_TRUE(f.app.invoke("presets_palette_select", {{"id", "B:translate"}}));
  EXPECT_EQ(event_names(), (Strings{"bar bar:palette-closed"}));
  f.app.shell.clear_events();
  ASSERT_TRUE(f.app.invoke("presets_palette_close"));
  EXPECT_EQ(event_names(), (Strings{"bar bar:palette-closed"}));
}

TEST_F(Presets, FocusLossClosesOnlyAFocusedPalette) {
  ASSERT_TRUE(f.app.invoke("presets_palette_open", {{"focused", false}}));
  f.app.shell.clear_events();
  emit_palette_closed(f.app.shell, *f.pool, false);  // never focused: stays
  EXPECT_TRUE(palette()->is_visible());
  EXPECT_TRUE(f.app.shell.events().empty());

  emit_palette_closed(f.app.shell, *f.pool, true);
  EXPECT_TRUE(f.pool->palette_focused);
  {
    // A command holding the pool: the event is ignored rather than waited on.
    std::lock_guard held(f.pool->mutex());
    emit_palette_closed(f.app.shell, *f.pool, false);
  }
  EXPECT_TRUE(palette()->is_visible());
  emit_palette_closed(f.app.shell, *f.pool, false);
  EXPECT_FALSE(palette()->is_visible());
  EXPECT_FALSE(f.pool->palette_focused);
  EXPECT_EQ(event_names(), (Strings{"bar bar:palette-closed"}));
}

}  // namespace
}  // namespace nelvo::commands::presets
