#include "commands/written.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <limits>

#include "base/crypto.hpp"
#include "base/image.hpp"
#include "support/capture_fixture.hpp"
#include "sys/fake/fake_screen.hpp"

namespace nelvo::commands::written {
namespace {

using sys::fake::FakeFrame;

TEST(WrittenPixels, FractionsBecomePixelsInOrder) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::nan("");
  struct Case {
    RegionRect rect;
    uint32_t w, h;
    std::optional<PixelRect> want;  // nothing: invalid
    const char* error;
  };
  const char* invalid = "请选择有效的截图区域";
  const char* small = "截图区域太小，请重新选择";
  const Case cases[] = {
      {{0, 0, 1, 1}, 1920, 1080, PixelRect{0, 0, 1920, 1080}, nullptr},
      {{0.125, 0.25, 0.25, 0.5}, 80, 40, PixelRect{10, 10, 20, 20}, nullptr},
      {{0.1, 0.2, 0.3, 0.4}, 100, 50, PixelRect{10, 10, 30, 21}, nullptr},  // 0.2 + 0.4 lies above 0.6
      {{0.105, 0.0, 0.01, 0.5}, 100, 10, PixelRect{10, 0, 2, 5}, nullptr},  // floor left, ceil right
      {{0.5, 0.5, 0.5000005, 0.5000005}, 100, 100, PixelRect{50, 50, 50, 50}, nullptr},  // clipped
      {{-0.0, -0.0, 1, 1}, 4, 4, PixelRect{0, 0, 4, 4}, nullptr},
      {{0.5, 0, 0.500002, 1}, 100, 100, std::nullopt, invalid},  // past the tolerance
      {{0, 0.5, 1, 0.500002}, 100, 100, std::nullopt, invalid},
      {{-0.1, 0, 0.5, 0.5}, 100, 100, std::nullopt, invalid},
      {{0, 0, 0, 0.5}, 100, 100, std::nullopt, invalid},
      {{nan, 0, 0.5, 0.5}, 100, 100, std::nullopt, invalid},
      {{0, 0, inf, 0.5}, 100, 100, std::nullopt, invalid},
      {{0, 0, 0.5, 0.5}, 0, 100, std::nullopt, invalid},
      {{0.999999, 0, 0.000001, 1}, 100, 100, PixelRect{99, 0, 1, 100}, nullptr},
      {{1.0, 0, 0.000001, 1}, 100, 100, std::nullopt, small},  // starts at the right edge
  };
  for (const Case& c : cases) {
    auto r = region_to_pixels(c.rect, c.w, c.h);
    const std::string name = fmt::format("{},{},{},{} in {}x{}", c.rect.x, c.rect.y, c.rect.width, c.rect.height, c.w, c.h);
    if (c.want) {
      ASSERT_TRUE(r) << name << ": " << r.error();
      EXPECT_EQ(*r, *c.want) << name;
    } else {
      ASSERT_FALSE(r) << name;
      EXPECT_EQ(r.error(), c.error) << name;
    }
  }
}

TEST(WrittenCapture, RecordKeepsItsKeyOrder) {
  auto capture = make_capture(7, "abc", 3, 2);
  EXPECT_EQ(to_json(capture).dump(), R"({"id":7,"name":"截图-7.jpg","jpegBase64":"YWJj","width":3,"height":2})");
}

// Two displays, the left one at (-1920, 0); frames on both.
struct Rig : testing::CaptureRig {
  Rig() {
    screen.monitor_list = {{7, "DP-1", 0, 0, 1920, 1080, true}, {8, "DP-2", -1920, 0, 1920, 1080, false}};
    screen.frame_on_start[7] = FakeFrame::solid(200, 100, 200, 0, 0);
    screen.frame_on_start[8] = FakeFrame::solid(200, 100, 0, 0, 200);
    shell::Monitor right, left;
    right.name = "DP-1";
    right.geometry = right.work_area = {0, 0, 1920, 1080};
    right.primary = true;
    left.name = "DP-2";
    left.geometry = left.work_area = {-1920, 0, 1920, 1080};
    app.shell.set_monitors({right, left});
    app.shell.set_cursor({-1000, 500});
    (void)app.shell.create_window(testing::window_spec("bar"));
    app.set_gate(state::Gate::Main);
  }

  base::Result<shell::Json> call(const std::string& command, shell::Json args = shell::Json::object()) {
    return app.shell.invoke("bar", command, std::move(args));
  }
  // A call that needs the main thread: run elsewhere while the test drains the queue.
  std::future<base::Result<shell::Json>> call_async(const std::string& command, shell::Json args = shell::Json::object()) {
    return std::async(std::launch::async, [this, command, args] { return call(command, args); });
  }
  bool wait_main() { return app.shell.wait_job(std::chrono::seconds(10)); }

  // Begins a selection and runs its window step.
  uint64_t begin() {
    auto pending = call_async("written_region_begin");
    EXPECT_TRUE(wait_main());
    app.shell.drain();
    auto id = pending.get();
    EXPECT_TRUE(id) << (id ? "" : id.error());
    return id ? id->get<uint64_t>() : 0;
  }
};

// The colour at the JPEG's centre.
std::array<int, 3> centre_colour(const std::string& base64) {
  auto jpeg = base::crypto::base64_decode(base64);
  if (!jpeg) return {-1, -1, -1};
  auto rgb = base::image::decode_jpeg_rgb(*jpeg);
  if (!rgb) return {-1, -1, -1};
  size_t at = (size_t(rgb->height / 2) * rgb->width + rgb->width / 2) * 3;
  return {rgb->rgb[at], rgb->rgb[at + 1], rgb->rgb[at + 2]};
}

TEST(WrittenRegion, BeginCoversTheDisplayUnderTheCursorAndFinishSendsTheCrop) {
  Rig rig;
  EXPECT_EQ(rig.begin(), 1u);
  auto region = rig.app.shell.window("region");
  ASSERT_TRUE(region);
  EXPECT_TRUE(region->is_visible());
  EXPECT_EQ(region->geometry().value(), (shell::Rect{-1920, 0, 1920, 1080}));
  auto opened = rig.app.shell.events_named("written:region-open");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].label, "region");
  EXPECT_EQ(rig.screen.last_run()->handle, 8u);

  auto current = rig.call("written_region_current");
  ASSERT_TRUE(current);
  EXPECT_EQ((*current)["id"], 1);
  EXPECT_EQ((*current)["width"], 200);
  EXPECT_NEAR(centre_colour((*current)["jpegBase64"].get<std::string>())[0], 200, 4);  // the left display's red

  auto busy = rig.call("written_region_begin");
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), "请完成或取消当前选区");

  auto stale = rig.call("written_region_finish", {{"id", 2}, {"rect", {0, 0, 1, 1}}});
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), "本次选区已失效，请重新截图");
  auto bad = rig.call("written_region_finish", {{"id", 1}, {"rect", {{"x", 0.5}, {"y", 0}, {"width", 0.6}, {"height", 1}}}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "请选择有效的截图区域");
  EXPECT_FALSE(rig.call("written_region_current")->is_null());  // still pending: the page may try again

  auto done = rig.call("written_region_finish", {{"id", 1}, {"rect", {{"x", 0.25}, {"y", 0.5}, {"width", 0.5}, {"height", 0.5}}}});
  ASSERT_TRUE(done) << done.error();
  EXPECT_TRUE(done->is_null());
  auto sent = rig.app.shell.events_named("written:capture");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].label, "bar");
  auto payload = nlohmann::ordered_json::parse(sent[0].text);
  EXPECT_TRUE(sent[0].text.starts_with(R"({"id":1,"name":"截图-1.jpg","jpegBase64":")")) << sent[0].text.substr(0, 60);
  EXPECT_EQ(payload["width"], 100);
  EXPECT_EQ(payload["height"], 50);
  EXPECT_EQ(std::vector<std::string>({"id", "name", "jpegBase64", "width", "height"}),
            [&] {
              std::vector<std::string> keys;
              for (auto& [k, v] : payload.items()) keys.push_back(k);
              return keys;
            }());
  EXPECT_TRUE(rig.call("written_region_current")->is_null());
  rig.app.shell.drain();  // the hide
  EXPECT_FALSE(region->is_visible());

  // Ids go on across full-screen captures: 2, then the next selection 3.
  auto full = rig.call("written_capture_fullscreen");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ((*full)["id"], 2);
  EXPECT_EQ((*full)["name"], "截图-2.jpg");
  EXPECT_EQ(rig.begin(), 3u);
}

TEST(WrittenRegion, ACancelDuringTheWindowStepLeavesTheWindowAlone) {
  Rig rig;
  auto pending = rig.call_async("written_region_begin");
  ASSERT_TRUE(rig.wait_main());
  EXPECT_EQ(rig.call("written_region_cancel", {{"id", 5}}).value(), nullptr);  // not this one: nothing
  EXPECT_FALSE(rig.call("written_region_current")->is_null());
  EXPECT_EQ(rig.call("written_region_cancel").value(), nullptr);
  rig.app.shell.drain();
  auto id = pending.get();
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, 1);  // begin still answers the cancelled selection's id
  EXPECT_FALSE(rig.app.shell.window("region"));
  EXPECT_TRUE(rig.call("written_region_current")->is_null());
  EXPECT_TRUE(rig.app.shell.events_named("written:region-open").empty());
}

TEST(WrittenRegion, FailuresFreeTheSelectionAndUseTheirTexts) {
  Rig rig;
  rig.app.shell.set_fail_posting(true);
  auto posted = rig.call("written_region_begin");
  ASSERT_FALSE(posted);
  EXPECT_EQ(posted.error(), "无法调度选区窗口");
  EXPECT_TRUE(rig.call("written_region_current")->is_null());
  rig.app.shell.set_fail_posting(false);

  rig.screen.fail_start = "BadMatch";
  auto failed = rig.call("written_region_begin");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "截图失败，请检查屏幕权限");
  rig.screen.fail_start.clear();
  rig.screen.frame_on_start.clear();
  rig.s.capture_desktop->one_frame_wait = std::chrono::milliseconds(20);
  auto no_frame = rig.call("written_capture_fullscreen");
  ASSERT_FALSE(no_frame);
  EXPECT_EQ(no_frame.error(), "未获取到画面，请重试");

  rig.app.set_gate(state::Gate::NeedsPermission);
  for (const char* command : {"written_region_begin", "written_capture_fullscreen"}) {
    auto r = rig.call(command);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "请先完成设置并允许屏幕访问");
  }
  rig.app.set_gate(state::Gate::Main);
  (void)rig.app.shell.window("bar")->close();
  auto no_bar = rig.call("written_region_begin");
  ASSERT_FALSE(no_bar);
  EXPECT_EQ(no_bar.error(), "工作区尚未就绪");

  std::lock_guard lock(rig.privacy.mutex);
  EXPECT_EQ(rig.privacy.active_captures, 0u);
}

TEST(WrittenRegion, TheRectangleDecodesFromAnObjectOrFourNumbers) {
  Rig rig;
  struct Case {
    shell::Json rect;
    const char* error;
  };
  for (const Case& c : {Case{shell::Json::array({0, 0, 1}), "invalid length 3, expected struct RegionRect with 4 elements"},
                        Case{"x", "invalid type: string \"x\", expected struct RegionRect"},
                        Case{{{"x", 0}, {"y", 0}, {"width", 1}}, "missing field `height`"},
                        Case{shell::Json::array({0, 0, "1", 1}), "invalid type: string \"1\", expected f64"}}) {
    auto r = rig.call("written_region_finish", {{"id", 1}, {"rect", c.rect}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), std::string("invalid args `rect` for command `written_region_finish`: ") + c.error);
  }
  // Well-formed: the state decides (nothing is pending).
  for (const shell::Json& rect : {shell::Json::array({0, 0, 1, 1}),
                                  shell::Json{{"x", 0}, {"y", 0}, {"width", 1}, {"height", 1}, {"extra", true}}}) {
    auto r = rig.call("written_region_finish", {{"id", 1}, {"rect", rect}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "本次选区已失效，请重新截图");
  }
}

}  // namespace
}  // namespace nelvo::commands::written
