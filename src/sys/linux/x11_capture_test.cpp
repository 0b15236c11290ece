// The screen service against a private Xvfb: RandR monitors and their EDID
// names, the window list's filters, display and window captures of another
// program's window (with a window manager's frame too), our marked windows
// blacked out, and a 16-bit screen.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "support/window_manager.hpp"
#include "support/x_server.hpp"
#include "support/x_window.hpp"
#include "sys/screen.hpp"

namespace nelvo::sys {
namespace {

using Clock = std::chrono::steady_clock;

// This process's own X connection for what the server is told directly.
class Client {
 public:
  Client() : c_(xcb_connect(nullptr, nullptr)) { screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data; }
  ~Client() { xcb_disconnect(c_); }
  bool ok() const { return !xcb_connection_has_error(c_); }
  xcb_connection_t* get() { return c_; }
  xcb_window_t root() const { return screen_->root; }
  xcb_atom_t atom(const char* name) {
    auto* r = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, uint16_t(std::strlen(name)), name), nullptr);
    if (!r) return XCB_NONE;
    xcb_atom_t a = r->atom;
    std::free(r);
    return a;
  }
  void sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

  // A window of this process (our _NET_WM_PID) of one colour.
  xcb_window_t own_window(int x, int y, int w, int h, uint32_t rgb) {
    xcb_window_t win = xcb_generate_id(c_);
    const uint32_t values[] = {rgb};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, win, screen_->root, int16_t(x), int16_t(y), uint16_t(w), uint16_t(h),
                      0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual, XCB_CW_BACK_PIXEL, values);
    const uint32_t pid = uint32_t(getpid());
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, win, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
    xcb_map_window(c_, win);
    sync();
    return win;
  }

  // Until the window manager has put `w` in a frame of its own and shown it,
  // woken by the window's own events.
  bool wait_framed(xcb_window_t w) {
    const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(c_, w, XCB_CW_EVENT_MASK, &mask);
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    for (;;) {
      auto* tree = xcb_query_tree_reply(c_, xcb_query_tree(c_, w), nullptr);
      auto* a = xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, w), nullptr);
      bool framed = tree && a && tree->parent != screen_->root && a->map_state == XCB_MAP_STATE_VIEWABLE;
      std::free(tree);
      std::free(a);
      if (framed) return true;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0 || xcb_connection_has_error(c_)) return false;
      pollfd fd{xcb_get_file_descriptor(c_), POLLIN, 0};
      ::poll(&fd, 1, int(left));
      while (auto* ev = xcb_poll_for_event(c_)) std::free(ev);
    }
  }

  // Replaces the server's monitors with two halves of the screen, the left
  // one holding the real output (which gets an EDID naming "Studio 27").
  // Through Xlib: its RandR calls fill the monitor record's wire form.
  static void split_monitors(int width, int height) {
    Display* d = XOpenDisplay(nullptr);
    ASSERT_TRUE(d);
    Window root = DefaultRootWindow(d);
    XRRScreenResources* res = XRRGetScreenResourcesCurrent(d, root);
    ASSERT_TRUE(res && res->noutput > 0);
    RROutput output = res->outputs[0];
    XRRFreeScreenResources(res);
    unsigned char edid[128] = {0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00};
    edid[54 + 3] = 0xfc;
    std::memcpy(edid + 54 + 5, "Studio 27\n   ", 13);
    XRRChangeOutputProperty(d, output, XInternAtom(d, "EDID", False), XA_INTEGER, 8, PropModeReplace, edid, 128);
    struct Half {
      const char* name;
      int x, w;
      bool primary;
      bool with_output;
    };
    for (const Half& h : {Half{"LEFT", 0, width / 2, true, true}, Half{"RIGHT", width / 2, width - width / 2, false, false}}) {
      XRRMonitorInfo* m = XRRAllocateMonitor(d, h.with_output ? 1 : 0);
      m->name = XInternAtom(d, h.name, False);
      m->primary = h.primary;
      m->automatic = False;
      m->x = h.x;
      m->y = 0;
      m->width = h.w;
      m->height = height;
      m->mwidth = 300;
      m->mheight = 200;
      if (h.with_output) m->outputs[0] = output;
      XRRSetMonitor(d, root, m);
      XRRFreeMonitors(m);
    }
    // The server's automatic monitor of that output gives way to LEFT.
    XSync(d, False);
    XCloseDisplay(d);
  }

 private:
  xcb_connection_t* c_;
  xcb_screen_t* screen_;
};

// One frame as the capture delivered it, copied out of the server's buffer.
struct Shot {
  std::vector<uint8_t> bytes;
  uint64_t pitch = 0;
  uint32_t width = 0, height = 0, depth = 0;
  bool bgra = false;
  std::array<uint8_t, 3> rgb(uint32_t x, uint32_t y) const {
    const uint8_t* p = bytes.data() + y * pitch + x * 4;
    return {p[2], p[1], p[0]};
  }
};

// Keeps the first frame and tells when the item closed.
class FirstFrame final : public CaptureSink {
 public:
  base::Result<void> on_frame(const RawFrame& f) override {
    std::lock_guard lock(m_);
    if (!shot_) {
      shot_ = Shot{std::vector<uint8_t>(f.data, f.data + f.size), f.pitch, f.width, f.height, f.depth, f.bgra};
      cv_.notify_all();
    }
    return {};
  }
  std::string on_item_closed() override { return "capture item closed"; }
  std::optional<Shot> wait() {
    std::unique_lock lock(m_);
    cv_.wait_for(lock, std::chrono::seconds(5), [&] { return shot_.has_value(); });
    return shot_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::optional<Shot> shot_;
};

struct Rig {
  testing::XServer x;
  Client client;
  Screen& screen = system_screen();

  explicit Rig(const std::string& geometry = "1280x800x24") : x(geometry) {}

  std::optional<Shot> one(CaptureKind kind, uint64_t handle) {
    auto sink = std::make_shared<FirstFrame>();
    auto capture = screen.start_capture(kind, handle, 4, sink);
    if (!capture) return std::nullopt;
    auto shot = sink->wait();
    (void)(*capture)->stop();
    return shot;
  }
  // The monitor at (0, 0).
  std::optional<MonitorInfo> origin_monitor() {
    auto all = screen.monitors();
    if (!all) return std::nullopt;
    for (const auto& m : *all) {
      if (m.x == 0 && m.y == 0) return m;
    }
    return std::nullopt;
  }
};

TEST(X11ScreenMonitors, RandrMonitorsWithTheirEdidNames) {
  Rig rig("1920x1080x24");
  ASSERT_FALSE(rig.x.display().empty()) << rig.x.error();
  ASSERT_TRUE(rig.client.ok());
  Client::split_monitors(1920, 1080);
  auto all = rig.screen.monitors();
  ASSERT_TRUE(all) << all.error();
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].name, "LEFT");
  EXPECT_EQ((*all)[0].width, 960u);
  EXPECT_TRUE((*all)[0].primary);
  EXPECT_EQ((*all)[1].name, "RIGHT");
  EXPECT_EQ((*all)[1].x, 960);
  EXPECT_EQ(rig.screen.monitor_friendly_name((*all)[0].handle).value_or("?"), "Studio 27");
  EXPECT_FALSE(rig.screen.monitor_friendly_name((*all)[1].handle));
  EXPECT_EQ(rig.origin_monitor().value_or(MonitorInfo{}).handle, (*all)[0].handle);

  // A display capture covers its monitor only.
  auto shot = rig.one(CaptureKind::Display, (*all)[1].handle);
  ASSERT_TRUE(shot);
  EXPECT_EQ(shot->width, 960u);
  EXPECT_EQ(shot->height, 1080u);
  EXPECT_TRUE(shot->bgra);
}

TEST(X11ScreenCapture, ADisplayShowsOtherProgramsAndBlacksOutOurMarkedWindows) {
  Rig rig;
  ASSERT_FALSE(rig.x.display().empty()) << rig.x.error();
  testing::ForeignWindow other("Other program", 100, 100, 300, 200, 0x20c040);
  ASSERT_NE(other.id(), 0u) << other.error();
  xcb_window_t ours = rig.client.own_window(600, 100, 200, 200, 0x3050ff);

  // Another program's window, listed with its own pid and name; ours is ours.
  auto listed = rig.screen.windows();
  ASSERT_TRUE(listed) << listed.error();
  bool found = false;
  for (const auto& w : *listed) {
    if (w.id != other.id()) continue;
    found = true;
    EXPECT_TRUE(w.visible);
    EXPECT_FALSE(w.tool_window);
    EXPECT_EQ(w.pid, other.pid());
    EXPECT_EQ(w.rect, (WindowRect{100, 100, 300, 200}));
    EXPECT_EQ(w.frame, (WindowRect{100, 100, 300, 200}));  // no window manager: no frame
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(rig.screen.window_title(other.id()).value_or(""), "Other program");
  EXPECT_EQ(rig.screen.window_process_name(other.id()).value_or(""), "x-window");
  auto own = rig.screen.own_windows();
  ASSERT_TRUE(own);
  ASSERT_EQ(own->size(), 1u);
  EXPECT_EQ((*own)[0].id, ours);

  auto display = rig.origin_monitor();
  ASSERT_TRUE(display);
  ASSERT_TRUE(rig.screen.set_capture_mark(ours, kExcludeFromCapture));
  EXPECT_EQ(rig.screen.capture_mark(ours).value_or(0), kExcludeFromCapture);
  auto shot = rig.one(CaptureKind::Display, display->handle);
  ASSERT_TRUE(shot);
  ASSERT_TRUE(shot->bgra);
  EXPECT_EQ(shot->width, 1280u);
  EXPECT_EQ(shot->rgb(250, 200), (std::array<uint8_t, 3>{0x20, 0xc0, 0x40}));
  EXPECT_EQ(shot->rgb(700, 200), (std::array<uint8_t, 3>{0, 0, 0}));

  ASSERT_TRUE(rig.screen.set_capture_mark(ours, 0));
  EXPECT_EQ(rig.screen.capture_mark(ours).value_or(99), 0u);
  auto unmarked = rig.one(CaptureKind::Display, display->handle);
  ASSERT_TRUE(unmarked);
  EXPECT_EQ(unmarked->rgb(700, 200), (std::array<uint8_t, 3>{0x30, 0x50, 0xff}));
}

TEST(X11ScreenCapture, ACoveredWindowComesWholeAndClosingItEndsTheCapture) {
  Rig rig;
  ASSERT_FALSE(rig.x.display().empty()) << rig.x.error();
  auto other = std::make_unique<testing::ForeignWindow>("Covered", 100, 100, 300, 200, 0xff0000);
  ASSERT_NE(other->id(), 0u) << other->error();
  testing::ForeignWindow cover("Cover", 150, 150, 100, 100, 0x0000ff);
  ASSERT_NE(cover.id(), 0u) << cover.error();

  auto sink = std::make_shared<FirstFrame>();
  auto capture = rig.screen.start_capture(CaptureKind::Window, other->id(), 8, sink);
  ASSERT_TRUE(capture) << capture.error();
  auto shot = sink->wait();
  ASSERT_TRUE(shot);
  ASSERT_TRUE(shot->bgra);
  EXPECT_EQ(shot->width, 300u);
  EXPECT_EQ(shot->height, 200u);
  EXPECT_EQ(shot->rgb(100, 100), (std::array<uint8_t, 3>{0xff, 0, 0}));  // under the cover

  EXPECT_FALSE((*capture)->finished());
  other->close();
  auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!(*capture)->finished() && Clock::now() < deadline) std::this_thread::yield();
  EXPECT_TRUE((*capture)->finished());
  auto stopped = (*capture)->stop();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "capture item closed");
  EXPECT_TRUE((*capture)->stop()) << "a second stop reports nothing";

  EXPECT_FALSE(rig.screen.start_capture(CaptureKind::Window, 0x7fffff, 4, std::make_shared<FirstFrame>()));
}

// The window as the user sees it: the capture is the frame the picker sizes
// it by, title bar above the window's own pixels.
TEST(X11ScreenCapture, AManagedWindowComesWithItsFrame) {
  Rig rig;
  ASSERT_FALSE(rig.x.display().empty()) << rig.x.error();
  testing::WindowManager wm;
  ASSERT_EQ(wm.error(), "");
  testing::ForeignWindow other("Framed", 200, 150, 300, 200, 0xff8000);
  ASSERT_NE(other.id(), 0u) << other.error();
  ASSERT_TRUE(rig.client.wait_framed(other.id())) << "the window manager did not frame the window";

  auto listed = rig.screen.windows();
  ASSERT_TRUE(listed) << listed.error();
  auto info = std::find_if(listed->begin(), listed->end(), [&](const WindowInfo& w) { return w.id == other.id(); });
  ASSERT_NE(info, listed->end());
  ASSERT_TRUE(info->rect && info->frame);
  const WindowRect client = *info->rect, frame = *info->frame;
  ASSERT_EQ(client.width, 300);
  const int dx = client.x - frame.x, dy = client.y - frame.y;
  ASSERT_GT(dy, 0) << "a title bar above the window";

  auto shot = rig.one(CaptureKind::Window, other.id());
  ASSERT_TRUE(shot);
  ASSERT_TRUE(shot->bgra);
  EXPECT_EQ(shot->width, uint32_t(frame.width));
  EXPECT_EQ(shot->height, uint32_t(frame.height));
  ASSERT_GE(shot->width, uint32_t(dx + 300));
  ASSERT_GE(shot->height, uint32_t(dy + 200));
  EXPECT_EQ(shot->rgb(dx + 150, dy + 100), (std::array<uint8_t, 3>{0xff, 0x80, 0}));
  EXPECT_NE(shot->rgb(dx + 150, dy / 2), (std::array<uint8_t, 3>{0xff, 0x80, 0})) << "the title bar";
}

TEST(X11ScreenCapture, ASixteenBitScreenDeliversItsOwnFormat) {
  Rig rig("640x480x16");
  ASSERT_FALSE(rig.x.display().empty()) << rig.x.error();
  auto display = rig.origin_monitor();
  ASSERT_TRUE(display);
  auto shot = rig.one(CaptureKind::Display, display->handle);
  ASSERT_TRUE(shot);
  EXPECT_FALSE(shot->bgra);
  EXPECT_EQ(shot->depth, 16u);
  EXPECT_EQ(shot->width, 640u);
}

}  // namespace
}  // namespace nelvo::sys
