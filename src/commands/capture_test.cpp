#include "commands/capture.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "base/crypto.hpp"
#include "base/image.hpp"
#include "base/log.hpp"
#include "support/capture_fixture.hpp"
#include "sys/fake/fake_screen.hpp"

namespace nelvo::commands::capture {
namespace {

using nlohmann::json;
using sys::fake::FakeFrame;
using Clock = std::chrono::steady_clock;

sys::fake::FakeWindow window(sys::WindowId id, std::string title, int w, int h, std::optional<int> pid = 4242) {
  sys::fake::FakeWindow fw;
  fw.info = {id, true, sys::WindowRect{0, 0, w, h}, false, pid, sys::WindowRect{0, 0, w, h}};
  fw.title = std::move(title);
  fw.process = "app" + std::to_string(id);
  return fw;
}

struct Rig : testing::CaptureRig {
  Rig() {
    screen.monitor_list = {{7, "DP-1", 0, 0, 1920, 1080, true}, {8, "HDMI-1", 1920, 0, 1280, 1024, false}};
    screen.friendly_names[7] = std::string("Studio");
    screen.windows_top_first = {window(31, "Editor", 800, 600)};
    app.set_gate(state::Gate::Main);
  }
  ~Rig() { (void)app.invoke("capture_stop"); }

  // As the page gets it: keys in the reply's own order.
  shell::Json call(const std::string& command, shell::Json args = shell::Json::object()) {
    auto r = app.shell.invoke("bar", command, std::move(args));
    EXPECT_TRUE(r) << command << ": " << (r ? "" : r.error());
    return r ? *r : shell::Json();
  }
  std::vector<std::string> states() {
    std::vector<std::string> out;
    for (const auto& e : app.shell.events_named("capture:state")) out.push_back(e.payload.dump());
    return out;
  }
  size_t ring_size() {
    std::lock_guard lock(s.frame_ring->mutex);
    return s.frame_ring->ring.frames.size();
  }
  bool wait_ring(size_t n) {
    auto deadline = Clock::now() + std::chrono::seconds(5);
    while (ring_size() < n) {
      if (Clock::now() > deadline) return false;
      std::this_thread::yield();
    }
    return true;
  }
  // Runs `body` while another thread holds the capture transition lock.
  template <class F>
  void while_in_transition(F&& body) {
    std::promise<void> held, done;
    std::thread holder([&] {
      std::lock_guard lock(s.capture_transition);
      held.set_value();
      done.get_future().wait();
    });
    held.get_future().wait();
    body();
    done.set_value();
    holder.join();
  }
};

TEST(CaptureCommands, StartTwiceStopAndStatusPublishTheState) {
  Rig rig;
  EXPECT_EQ(rig.call("capture_start").dump(), R"({"frames":0,"running":true,"target":null})");
  EXPECT_EQ(rig.call("capture_start").dump(), R"({"frames":0,"running":true,"target":null})");
  EXPECT_EQ(rig.screen.runs().size(), 1u);  // the second start left it alone
  auto run = rig.screen.last_run();
  EXPECT_EQ(run->kind, sys::CaptureKind::Display);
  EXPECT_EQ(run->handle, 7u);
  EXPECT_EQ(run->fps, 4u);  // recording.fps

  run->push(FakeFrame::solid(64, 32, 1, 2, 3));
  ASSERT_TRUE(rig.wait_ring(1));
  rig.app.shell.clear_events();
  EXPECT_EQ(rig.call("capture_status").dump(), R"({"frames":1,"running":true,"target":null})");
  EXPECT_TRUE(rig.states().empty());  // status emits nothing

  rig.app.services.clear_calls();
  EXPECT_EQ(rig.call("capture_stop").dump(), R"({"frames":1,"running":false,"target":null})");
  EXPECT_TRUE(run->stopped());
  EXPECT_EQ(rig.call("capture_stop").dump(), R"({"frames":1,"running":false,"target":null})");
  EXPECT_EQ(rig.states(), (std::vector<std::string>{R"({"frames":1,"running":false,"target":null})",
                                                     R"({"frames":1,"running":false,"target":null})"}));
  auto calls = rig.app.services.calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "refresh_tray_menu"), 2);
  std::lock_guard lock(rig.privacy.mutex);
  EXPECT_EQ(rig.privacy.active_captures, 0u);
}

TEST(CaptureCommands, StartIsRefusedOutsideMainAndDuringATransition) {
  Rig rig;
  base::log::Capture logs;
  rig.app.set_gate(state::Gate::NeedsPermission);
  EXPECT_EQ(rig.call("capture_start").dump(), R"({"frames":0,"running":false,"target":null})");
  EXPECT_TRUE(logs.contains("capture_start dropped while gate != Main"));
  EXPECT_EQ(rig.call("capture_toggle"), nullptr);
  EXPECT_TRUE(logs.contains("toggle_capture dropped while gate != Main"));
  rig.app.set_gate(state::Gate::Main);
  rig.while_in_transition([&] {
    EXPECT_EQ(rig.call("capture_start").dump(), R"({"frames":0,"running":false,"target":null})");
    auto list = rig.app.invoke("capture_pick_list");
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error(), "capture transition in progress");
    auto select = rig.app.invoke("capture_pick_select", {{"id", "d:7"}});
    ASSERT_FALSE(select);
    EXPECT_EQ(select.error(), "capture transition in progress");
  });
  EXPECT_TRUE(rig.screen.runs().empty());
  EXPECT_TRUE(rig.states().empty());

  rig.screen.monitor_list = {{8, "HDMI-1", 1920, 0, 1280, 1024, false}};
  EXPECT_EQ(rig.call("capture_start").dump(), R"({"frames":0,"running":false,"target":null})");
  EXPECT_TRUE(logs.contains("capture: display source failed: Failed to find the specified monitor."));
}

TEST(CaptureCommands, AnEndedCaptureKeepsItsTargetUntilReplaced) {
  Rig rig;
  base::log::Capture logs;
  EXPECT_EQ(rig.call("capture_pick_select", {{"id", "w:31"}}), nullptr);
  auto window_run = rig.screen.last_run();
  EXPECT_EQ(window_run->kind, sys::CaptureKind::Window);
  EXPECT_EQ(rig.call("capture_status").dump(),
            R"({"frames":0,"running":true,"target":{"kind":"window","label":"Editor"}})");
  {
    std::lock_guard lock(rig.s.capture_slot.restart_lock);
    ASSERT_TRUE(rig.s.capture_slot.restart);
    EXPECT_EQ(*rig.s.capture_slot.restart,
              (capture_control::RestartRecord{nelvo::capture::windows::SourceKind::Window, 31,
                                              CaptureTarget{"window", "Editor"}, "w:31", 800, 600}));
  }
  window_run->close_item();
  EXPECT_EQ(rig.call("capture_status").dump(),
            R"({"frames":0,"running":false,"target":{"kind":"window","label":"Editor"}})");

  // A start that fails leaves the ended capture's target.
  rig.screen.fail_start = "BadMatch";
  EXPECT_EQ(rig.call("capture_start").dump(),
            R"({"frames":0,"running":false,"target":{"kind":"window","label":"Editor"}})");
  EXPECT_TRUE(logs.contains("gate: screen capture failed to start"));

  // Toggle starts the primary display anew; the target goes.
  rig.screen.fail_start.clear();
  EXPECT_EQ(rig.call("capture_toggle"), nullptr);
  EXPECT_TRUE(window_run->stopped());
  EXPECT_EQ(rig.screen.last_run()->handle, 7u);
  EXPECT_EQ(rig.call("capture_status").dump(), R"({"frames":0,"running":true,"target":null})");
  EXPECT_EQ(rig.call("capture_toggle"), nullptr);  // running: stops
  EXPECT_EQ(rig.call("capture_status").dump(), R"({"frames":0,"running":false,"target":null})");
  std::lock_guard lock(rig.s.capture_slot.restart_lock);
  EXPECT_FALSE(rig.s.capture_slot.restart);
}

TEST(CaptureCommands, SelectStopsTheRunningCaptureFirstAndAGoneWindowChangesNothing) {
  Rig rig;
  rig.call("capture_start");
  rig.app.shell.clear_events();
  EXPECT_EQ(rig.call("capture_pick_select", {{"id", "d:8"}}), nullptr);
  EXPECT_EQ(rig.states(), (std::vector<std::string>{
                              R"({"frames":0,"running":false,"target":null})",
                              R"({"frames":0,"running":true,"target":{"kind":"display","label":"Display ?"}})"}));
  rig.app.shell.clear_events();
  auto gone = rig.app.invoke("capture_pick_select", {{"id", "w:99"}});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "window no longer available");
  EXPECT_TRUE(rig.states().empty());
  EXPECT_EQ(rig.screen.last_run()->handle, 8u);
  EXPECT_FALSE(rig.screen.last_run()->stopped());

  rig.app.set_gate(state::Gate::NeedsPermission);
  auto refused = rig.app.invoke("capture_pick_select", {{"id", "d:7"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "picker is only available in the main window");
}

TEST(CapturePick, IdsResolveOrSayWhy) {
  Rig rig;
  struct Case {
    const char* id;
    const char* error;  // nullptr: resolves
  };
  for (const Case& c : {Case{"d:1", "display no longer available"}, Case{"x:5", "unknown pick kind"},
                        Case{"dd:5", "unknown pick kind"}, Case{"d:", "malformed pick id"},
                        Case{"d:+", "malformed pick id"}, Case{"d:-1", "malformed pick id"},
                        Case{"d5", "malformed pick id"}, Case{"dd:x", "malformed pick id"},
                        Case{"d:18446744073709551616", "malformed pick id"},
                        Case{"w:4", "window no longer available"}, Case{"d:+7", nullptr}, Case{"w:31", nullptr}}) {
    auto r = resolve_pick(rig.screen, c.id);
    if (c.error) {
      ASSERT_FALSE(r) << c.id;
      EXPECT_EQ(r.error(), c.error) << c.id;
    } else {
      EXPECT_TRUE(r) << c.id << ": " << r.error();
    }
  }
  rig.screen.monitor_list.push_back({65537, "DP-2", 0, 1080, 800, 600, false});
  auto big = resolve_pick(rig.screen, "d:+65537");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->source, (CaptureSource{nelvo::capture::windows::SourceKind::Display, 65537, 800, 600}));
  EXPECT_EQ(big->target, (CaptureTarget{"display", "Display ?"}));
  EXPECT_EQ(resolve_pick(rig.screen, "d:7")->target.label, "Display Studio");

  rig.screen.windows_top_first[0].title_unreadable = true;
  EXPECT_EQ(resolve_pick(rig.screen, "w:31")->target.label, "Window");
  rig.screen.fail_monitors = "the X display connection was lost";
  EXPECT_EQ(resolve_pick(rig.screen, "d:7").error(), "An X11 call failed: the X display connection was lost");
}

TEST(CapturePick, ListsDisplaysThenOtherProgramsWindowsAndSendsThumbnails) {
  Rig rig;
  rig.screen.friendly_names[8] = std::string("");
  rig.screen.monitor_list.push_back({9, "DP-3", 3200, 0, 640, 480, false});  // no name: its position
  rig.screen.windows_top_first = {window(40, "Narrow", 139, 400),
                                  window(41, "Short", 400, 99),
                                  window(42, "Smallest", 140, 100),
                                  window(43, "Mine", 800, 600, int(getpid())),
                                  window(44, "", 800, 600),
                                  window(45, "Unknown pid", 800, 600, std::nullopt)};
  auto tool = window(46, "Tool", 800, 600);
  tool.info.tool_window = true;
  rig.screen.windows_top_first.push_back(tool);
  rig.screen.windows_top_first[5].process = std::nullopt;
  rig.screen.frame_on_start[7] = FakeFrame::solid(1000, 500, 10, 20, 30);
  rig.screen.frame_on_start[45] = FakeFrame::solid(800, 600, 1, 1, 1);
  rig.s.capture_desktop->one_frame_wait = std::chrono::milliseconds(50);  // the others send nothing

  shell::Json list = rig.call("capture_pick_list");
  EXPECT_EQ(list.dump(),
            R"([{"id":"d:7","kind":"display","label":"Display Studio","sub":null,"w":1920,"h":1080,"thumb_of":null},)"
            R"({"id":"d:8","kind":"display","label":"Display ","sub":null,"w":1280,"h":1024,"thumb_of":null},)"
            R"({"id":"d:9","kind":"display","label":"Display 3","sub":null,"w":640,"h":480,"thumb_of":null},)"
            R"({"id":"w:42","kind":"window","label":"Smallest","sub":"app42","w":140,"h":100,"thumb_of":null},)"
            R"({"id":"w:45","kind":"window","label":"Unknown pid","sub":null,"w":800,"h":600,"thumb_of":null}])");

  // The last candidate's thumbnail is the worker's last step.
  auto deadline = Clock::now() + std::chrono::seconds(10);
  while (rig.app.shell.events_named("picker:thumb").size() < 2 && Clock::now() < deadline) {
    (void)rig.app.shell.wait_event("picker:thumb", std::chrono::milliseconds(100));
  }
  auto thumbs = rig.app.shell.events_named("picker:thumb");
  ASSERT_EQ(thumbs.size(), 2u);
  for (const auto& [thumb, id, w, h] : {std::tuple{thumbs[0], "d:7", 480, 240}, std::tuple{thumbs[1], "w:45", 480, 360}}) {
    EXPECT_EQ(thumb.label, "picker");
    EXPECT_EQ(thumb.payload.dump().substr(0, 7 + std::string(id).size()), std::string(R"({"id":")") + id);
    EXPECT_EQ(thumb.payload["id"], id);
    auto jpeg = base::crypto::base64_decode(thumb.payload["jpeg"].get<std::string>());
    ASSERT_TRUE(jpeg);
    auto size = base::image::jpeg_size(*jpeg);
    ASSERT_TRUE(size);
    EXPECT_EQ(size->width, w);
    EXPECT_EQ(size->height, h);
  }

  rig.app.set_gate(state::Gate::NeedsPermission);
  auto refused = rig.app.invoke("capture_pick_list");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "picker is only available in the main window");
}

TEST(CapturePick, PlacementCentresOnTheMonitorUnderTheCursor) {
  auto mon = [](int x, int y, int w, int h, double scale = 1.0, bool primary = false) {
    shell::Monitor m;
    m.geometry = {x, y, w, h};
    m.scale = scale;
    m.primary = primary;
    return m;
  };
  const std::vector<shell::Monitor> two = {mon(-1920, 0, 1920, 1080), mon(0, 0, 2560, 1440, 2.0, true)};
  struct Case {
    shell::Point cursor;
    std::optional<shell::Rect> want;
  };
  for (const Case& c : {Case{{-10, 5}, shell::Rect{-1920 + 580, 260, 760, 560}},
                        Case{{100.7, 100}, shell::Rect{(2560 - 1520) / 2, (1440 - 1120) / 2, 1520, 1120}},
                        Case{{0, 0}, shell::Rect{(2560 - 1520) / 2, (1440 - 1120) / 2, 1520, 1120}},
                        Case{{std::nan(""), 99999}, shell::Rect{(2560 - 1520) / 2, (1440 - 1120) / 2, 1520, 1120}}}) {
    EXPECT_EQ(picker_placement(two, two[1], c.cursor), c.want) << c.cursor.x << "," << c.cursor.y;
  }
  // Off every monitor and no primary: the first; a tiny one keeps its corner.
  EXPECT_EQ(picker_placement({mon(0, 0, 500, 400)}, std::nullopt, {9000, 9000}), (shell::Rect{0, 0, 760, 560}));
  EXPECT_EQ(picker_placement({}, std::nullopt, {0, 0}), std::nullopt);
}

TEST(CapturePick, BeginOpensThePickerOverTheBarAndCancelHidesIt) {
  Rig rig;
  auto bar = rig.app.shell.create_window(testing::window_spec("bar"));
  ASSERT_TRUE(bar);
  rig.app.shell.set_cursor({2000, 100});
  shell::Monitor left, right;
  left.name = "DP-1";
  left.geometry = left.work_area = {0, 0, 1920, 1080};
  left.primary = true;
  right.name = "HDMI-1";
  right.geometry = right.work_area = {1920, 0, 1280, 1024};
  rig.app.shell.set_monitors({left, right});

  EXPECT_EQ(rig.call("capture_pick_begin"), nullptr);
  auto picker = rig.app.shell.window("picker");
  ASSERT_TRUE(picker);
  EXPECT_TRUE(picker->is_visible());
  EXPECT_FALSE((*bar)->is_visible());
  auto g = picker->geometry();
  ASSERT_TRUE(g);
  EXPECT_EQ(g->x, 1920 + (1280 - 760) / 2);
  EXPECT_EQ(g->y, (1024 - 560) / 2);
  auto opened = rig.app.shell.events_named("picker:open");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].label, "picker");
  EXPECT_TRUE(opened[0].payload.is_null());

  rig.app.shell.set_cursor({10, 10});  // a second begin moves it again
  EXPECT_EQ(rig.call("capture_pick_and_start"), nullptr);
  EXPECT_EQ(picker->geometry()->x, (1920 - 760) / 2);
  EXPECT_EQ(rig.app.shell.events_named("picker:open").size(), 2u);

  EXPECT_EQ(rig.call("capture_pick_cancel"), nullptr);
  EXPECT_FALSE(picker->is_visible());
  EXPECT_TRUE((*bar)->is_visible());

  base::log::Capture logs;
  rig.app.set_gate(state::Gate::NeedsPermission);
  EXPECT_EQ(rig.call("capture_pick_begin"), nullptr);
  EXPECT_TRUE(logs.contains("capture_pick_begin dropped while gate != Main"));
  EXPECT_FALSE(picker->is_visible());
}

TEST(CaptureControl, TheRestartRecordStartsTheSameCaptureAgainAtTheNewRate) {
  Rig rig;
  capture_control::Service control(rig.app.shell, rig.app.managed);
  EXPECT_FALSE(control.running_record());
  rig.call("capture_pick_select", {{"id", "w:31"}});
  auto record = control.running_record();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->pick_id, "w:31");
  auto again = control.resolve_pick(*record->pick_id);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *record);
  rig.app.configure([](config::Config& c) { c.recording.fps = 8; });
  control.stop_capture();
  control.start_capture(*again);
  auto run = rig.screen.last_run();
  EXPECT_EQ(run->handle, 31u);
  EXPECT_EQ(run->fps, 8u);
  EXPECT_EQ(rig.call("capture_status").dump(),
            R"({"frames":0,"running":true,"target":{"kind":"window","label":"Editor"}})");
  auto primary = control.primary_display();
  ASSERT_TRUE(primary);
  EXPECT_EQ(primary->handle, 7u);
  EXPECT_FALSE(primary->target);
  EXPECT_EQ(control.resolve_pick("w:99").error(), "window no longer available");
}

TEST(CaptureScreenshots, AQuestionGetsTheNewestFrameOrAOneShot) {
  Rig rig;
  capture_control::Screenshots shots(rig.s);
  rig.screen.frame_on_start[7] = FakeFrame::solid(3200, 100, 5, 5, 5);
  auto once = shots.screenshot_jpeg(base::never_cancelled());
  ASSERT_TRUE(once);
  EXPECT_EQ(base::image::jpeg_size(*once)->width, 1600);
  EXPECT_TRUE(rig.screen.last_run()->stopped());

  rig.screen.frame_on_start.clear();
  rig.call("capture_start");
  auto run = rig.screen.last_run();
  run->push(FakeFrame::solid(320, 200, 1, 2, 3));
  ASSERT_TRUE(rig.wait_ring(1));
  auto newest = shots.screenshot_jpeg(base::never_cancelled());
  ASSERT_TRUE(newest);
  {
    std::lock_guard lock(rig.s.frame_ring->mutex);
    EXPECT_EQ(*newest, rig.s.frame_ring->ring.frames.back().jpeg);
  }
  EXPECT_EQ(rig.screen.runs().size(), 2u);  // no one-shot while capture runs
}

}  // namespace
}  // namespace nelvo::commands::capture
