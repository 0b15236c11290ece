#include "capture/windows.hpp"

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "sys/fake/fake_screen.hpp"

namespace nelvo::capture::windows {
namespace {

using sys::fake::FakeFrame;
using Outcome = privacy::CapturePolicyReport::Outcome;

struct Rig {
  sys::fake::FakeScreen screen;
  privacy::CapturePrivacyState privacy;
  WindowCapturePolicy policy{screen};
  CaptureDesktop desktop{screen, privacy, policy, std::chrono::milliseconds(5000)};
  base::Receiver<EncodedFrame> delivered;
  std::function<void(EncodedFrame)> deliver;

  Rig() {
    screen.monitor_list = {{7, "DP-1", 0, 0, 1920, 1080, true}, {8, "HDMI-1", 1920, 0, 1280, 1024, false}};
    screen.own = {{101, true, false}, {102, false, false}};
    auto [tx, rx] = base::channel<EncodedFrame>();
    delivered = std::move(rx);
    deliver = [tx = std::make_shared<base::Sender<EncodedFrame>>(std::move(tx))](EncodedFrame f) {
      (void)tx->try_send(std::move(f));
    };
  }
  uint64_t count() {
    std::lock_guard lock(privacy.mutex);
    return privacy.active_captures;
  }
  uint32_t mark(sys::WindowId id) { return *screen.capture_mark(id); }
  base::Result<std::unique_ptr<CaptureSession>> start(uint32_t fps = 4, uint64_t handle = 7) {
    WindowsCapture starter(desktop, {SourceKind::Display, handle, 1920, 1080});
    return starter.start(fps, deliver);
  }
  std::optional<EncodedFrame> next() { return delivered.recv_for(std::chrono::seconds(5)); }
};

TEST(CapturePrimaryDisplay, IsTheMonitorHoldingTheOrigin) {
  Rig rig;
  rig.screen.monitor_list = {{8, "HDMI-1", -1280, 0, 1280, 1024, false}, {7, "DP-1", 0, 0, 2560, 1440, true}};
  auto display = primary_display(rig.screen);
  ASSERT_TRUE(display);
  EXPECT_EQ(*display, (CaptureSource{SourceKind::Display, 7, 2560, 1440}));
  rig.screen.monitor_list = {{8, "HDMI-1", 10, 0, 1280, 1024, false}};
  EXPECT_EQ(primary_display(rig.screen).error(), "Failed to find the specified monitor.");
}

TEST(CaptureSession, FramesReachTheDeliverFunctionAndStopEndsEverythingOnce) {
  Rig rig;
  auto session = rig.start(0);
  ASSERT_TRUE(session) << session.error();
  auto run = rig.screen.last_run();
  EXPECT_EQ(run->fps, 1u);  // 0 counts as 1
  EXPECT_EQ(rig.count(), 1u);
  EXPECT_EQ(rig.mark(101), sys::kExcludeFromCapture);
  EXPECT_EQ(rig.mark(102), sys::kExcludeFromCapture);  // hidden windows too
  EXPECT_TRUE((*session)->is_running());

  run->push(FakeFrame::solid(64, 32, 10, 20, 30, 16));  // padded rows arrive packed
  auto frame = rig.next();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->width, 64u);
  EXPECT_EQ(frame->height, 32u);

  (*session)->stop();
  (*session)->stop();
  EXPECT_EQ(run->stops.load(), 1);
  EXPECT_FALSE((*session)->is_running());
  EXPECT_EQ(rig.count(), 0u);
  EXPECT_EQ(rig.mark(101), 0u);
  session->reset();  // dropping a stopped session ends nothing twice
  EXPECT_EQ(rig.count(), 0u);
}

TEST(CaptureSession, DroppingARunningSessionStopsIt) {
  Rig rig;
  auto session = rig.start();
  ASSERT_TRUE(session);
  auto run = rig.screen.last_run();
  session->reset();
  EXPECT_TRUE(run->stopped());
  EXPECT_EQ(rig.count(), 0u);
}

TEST(CaptureSession, AResizeDropsItsFirstFrameAndAnOddFormatWarnsOnce) {
  Rig rig;
  base::log::Capture logs;
  auto session = rig.start();
  ASSERT_TRUE(session);
  auto run = rig.screen.last_run();
  run->push(FakeFrame::solid(8, 8, 1, 1, 1));
  ASSERT_TRUE(rig.next());
  run->push(FakeFrame::solid(16, 8, 2, 2, 2));  // the new size: not delivered
  run->push(FakeFrame::solid(16, 8, 3, 3, 3));
  auto after = rig.next();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->width, 16u);
  FakeFrame want = FakeFrame::solid(16, 8, 3, 3, 3);
  EXPECT_EQ(after->fingerprint, frame_pipe::frame_fingerprint({want.bytes, want.pitch, 16, 8}));

  FakeFrame odd = FakeFrame::solid(8, 8, 1, 1, 1);
  odd.bgra = false;
  odd.depth = 16;
  run->push(odd);
  run->push(odd);
  auto records = logs.records();
  int warnings = 0;
  for (const auto& r : records) {
    if (r.message == "capture: unexpected X11 format depth 16 — dropping frames") ++warnings;
  }
  EXPECT_EQ(warnings, 1);
  EXPECT_FALSE(rig.delivered.recv_for(std::chrono::milliseconds(300)));
}

TEST(CaptureSession, AClosedItemEndsTheRunAndStopReportsIt) {
  Rig rig;
  base::log::Capture logs;
  auto session = rig.start();
  ASSERT_TRUE(session);
  rig.screen.last_run()->close_item();
  EXPECT_FALSE((*session)->is_running());
  EXPECT_EQ(rig.count(), 1u);  // still counted until stopped
  (*session)->stop();
  EXPECT_TRUE(logs.contains("capture: X11 stop failed: capture item closed"));
  EXPECT_EQ(rig.count(), 0u);
}

TEST(CaptureSession, AFailedStartRestoresTheCountAndAStarterStartsOnce) {
  Rig rig;
  base::log::Capture logs;
  rig.screen.fail_start = "no such monitor";
  WindowsCapture starter(rig.desktop, {SourceKind::Display, 7, 0, 0});
  auto failed = starter.start(4, rig.deliver);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "no such monitor");
  EXPECT_TRUE(logs.contains("capture: X11 start failed: no such monitor"));
  EXPECT_EQ(rig.count(), 0u);
  EXPECT_EQ(rig.mark(101), 0u);

  rig.screen.fail_start.clear();
  EXPECT_FALSE(starter.start(4, rig.deliver));
  EXPECT_TRUE(logs.contains("capture: WindowsCapture already consumed"));
  EXPECT_TRUE(rig.screen.runs().empty());
}

TEST(CaptureOneFrame, AFrameNothingOrAnError) {
  Rig rig;
  rig.screen.frame_on_start[7] = FakeFrame::solid(4, 2, 9, 8, 7, 12);
  auto got = capture_one_frame(rig.desktop, SourceKind::Display, 7, 4);
  ASSERT_TRUE(got);
  ASSERT_TRUE(*got);
  EXPECT_EQ((*got)->stride, 16u);
  EXPECT_EQ((*got)->pixels.size(), 32u);
  EXPECT_EQ((*got)->pixels[0], 9);
  EXPECT_EQ(rig.count(), 0u);
  EXPECT_TRUE(rig.screen.last_run()->stopped());

  rig.desktop.one_frame_wait = std::chrono::milliseconds(50);
  auto none = capture_one_frame(rig.desktop, SourceKind::Window, 99, 1);  // withheld
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_EQ(rig.count(), 0u);

  rig.screen.fail_start = "BadWindow";
  auto failed = capture_one_frame(rig.desktop, SourceKind::Window, 99, 1);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "X11 start failed: BadWindow");
  EXPECT_EQ(rig.count(), 0u);
}

TEST(CapturePolicy, MarksOwnWindowsWhileRequiredAndReadsThemBack) {
  struct Case {
    const char* name;
    uint64_t captures;
    bool requested;
    bool apply;
    std::set<sys::WindowId> refuse, ignore;
    uint64_t windows, excluded, failed;
    Outcome outcome;
  };
  const Case cases[] = {
      {"requested", 0, true, true, {}, {}, 2, 2, 0, Outcome::Verified},
      {"capturing", 3, false, true, {}, {}, 2, 2, 0, Outcome::Verified},
      {"neither", 0, false, true, {}, {}, 2, 0, 0, Outcome::Verified},
      {"refused", 1, false, true, {102}, {}, 2, 1, 1, Outcome::Unverified},
      {"ignored", 1, false, true, {}, {101}, 2, 1, 1, Outcome::Unverified},
      {"verify only", 1, false, false, {}, {}, 2, 0, 2, Outcome::Unverified},
  };
  for (const Case& c : cases) {
    Rig rig;
    rig.screen.own.push_back({103, false, true});  // the toolkit's hidden leader: not counted
    rig.screen.refuse_mark = c.refuse;
    rig.screen.ignore_mark = c.ignore;
    auto report = rig.policy.apply_capture_policy(c.captures, c.requested, c.apply);
    EXPECT_EQ(report.window_count, c.windows) << c.name;
    EXPECT_EQ(report.excluded_count, c.excluded) << c.name;
    EXPECT_EQ(report.failed_count, c.failed) << c.name;
    EXPECT_EQ(report.outcome, c.outcome) << c.name;
    EXPECT_EQ(report.required, c.requested || c.captures > 0) << c.name;
  }
  Rig none;
  none.screen.own.clear();
  auto empty = none.policy.apply_capture_policy(1, false, true);
  EXPECT_EQ(empty.window_count, 0u);
  EXPECT_EQ(empty.outcome, Outcome::Unverified);  // 0 of 0 proves nothing
  none.screen.fail_own = "the windows could not be listed: BadWindow";
  auto failed = none.policy.apply_capture_policy(1, false, true);
  EXPECT_EQ(failed.outcome, Outcome::Failed);
  EXPECT_EQ(failed.error, "the windows could not be listed: BadWindow");
}

TEST(CapturePrivacy, OverlappingCapturesKeepTheMarksUntilTheLastEnds) {
  Rig rig;
  base::log::Capture logs;
  begin_capture_privacy(rig.desktop);
  begin_capture_privacy(rig.desktop);
  end_capture_privacy(rig.desktop);
  EXPECT_EQ(rig.count(), 1u);
  EXPECT_EQ(rig.mark(101), sys::kExcludeFromCapture);
  end_capture_privacy(rig.desktop);
  end_capture_privacy(rig.desktop);  // never below 0
  EXPECT_EQ(rig.count(), 0u);
  EXPECT_EQ(rig.mark(101), 0u);
  {
    std::lock_guard lock(rig.privacy.mutex);
    rig.privacy.requested = true;
  }
  rig.screen.refuse_mark = {102};
  begin_capture_privacy(rig.desktop);
  EXPECT_TRUE(logs.contains("capture privacy: 1 of 2 application windows could not be verified"));
  end_capture_privacy(rig.desktop);
  EXPECT_EQ(rig.mark(101), sys::kExcludeFromCapture);  // still requested
  EXPECT_TRUE(logs.contains("capture privacy: capture end left 1 of 2 application windows unverified"));
}

}  // namespace
}  // namespace nelvo::capture::windows
