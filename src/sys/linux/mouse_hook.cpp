// Side buttons on X11: a synchronous XInput2 passive grab of buttons 8 and 9
// on the root window (any modifiers) freezes the pointer at each press until
// the decision: XIAsyncDevice keeps the grab, so the press and its release
// stay ours; XIReplayDevice hands the press on to the window below. Raw
// events could only watch. A pipe wakes the loop to quit.
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "sys/mouse_hook.hpp"

namespace nelvo::sys {
namespace {

constexpr const char* kRefused = "无法注册 X11 鼠标侧键。";
constexpr int kButtons[] = {8, 9};

class XInputMouseHook final : public MouseHook {
 public:
  XInputMouseHook() {
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
  }
  ~XInputMouseHook() override {
    if (display_) XCloseDisplay(display_);
    for (int fd : wake_) {
      if (fd >= 0) close(fd);
    }
  }

  base::Result<void> install() override {
    if (wake_[0] < 0) return base::err(kRefused);
    display_ = XOpenDisplay(nullptr);
    if (!display_) return base::err(kRefused);
    int event = 0, error = 0;
    if (!XQueryExtension(display_, "XInputExtension", &opcode_, &event, &error)) return base::err(kRefused);
    int major = 2, minor = 0;
    if (XIQueryVersion(display_, &major, &minor) != Success || major < 2) return base::err(kRefused);
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_ButtonPress);
    XISetMask(bits, XI_ButtonRelease);
    XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof(bits)), bits};
    for (int button : kButtons) {
      XIGrabModifiers any{static_cast<int>(XIAnyModifier), 0};
      int failed = XIGrabButton(display_, XIAllMasterDevices, button, DefaultRootWindow(display_), None, GrabModeSync,
                                GrabModeAsync, False, &mask, 1, &any);
      if (failed != 0 || any.status != 0) {
        release();
        return base::err(kRefused);
      }
    }
    XSync(display_, False);
    return {};
  }

  void run(const std::function<SideButtonVerdict(const SideButtonEvent&)>& decide) override {
    int x_fd = ConnectionNumber(display_);
    while (!quit_.load()) {
      while (XPending(display_)) {
        XEvent ev;
        XNextEvent(display_, &ev);
        handle(ev, decide);
      }
      pollfd fds[2] = {{x_fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
      if (fds[1].revents) break;
    }
    release();
  }

  bool quit() override {
    quit_.store(true);
    char c = 1;
    return wake_[1] >= 0 && write(wake_[1], &c, 1) == 1;
  }

 private:
  void handle(XEvent& ev, const std::function<SideButtonVerdict(const SideButtonEvent&)>& decide) {
    if (ev.type != GenericEvent || ev.xcookie.extension != opcode_ || !XGetEventData(display_, &ev.xcookie)) return;
    auto* e = static_cast<XIDeviceEvent*>(ev.xcookie.data);
    bool press = ev.xcookie.evtype == XI_ButtonPress;
    if ((press || ev.xcookie.evtype == XI_ButtonRelease) && (e->detail == 8 || e->detail == 9)) {
      SideButtonEvent side{e->detail == 8 ? SideButton::X1 : SideButton::X2, press};
      SideButtonVerdict verdict = decide(side);
      // Only a press freezes the pointer; its release arrives while the grab holds.
      if (press) {
        XIAllowEvents(display_, e->deviceid, verdict == SideButtonVerdict::Swallow ? XIAsyncDevice : XIReplayDevice,
                      e->time);
        XFlush(display_);
      }
    }
    XFreeEventData(display_, &ev.xcookie);
  }

  void release() {
    if (!display_) return;
    XIGrabModifiers any{static_cast<int>(XIAnyModifier), 0};
    for (int button : kButtons) XIUngrabButton(display_, XIAllMasterDevices, button, DefaultRootWindow(display_), 1, &any);
    XSync(display_, False);
  }

  Display* display_ = nullptr;
  int opcode_ = 0;
  int wake_[2] = {-1, -1};
  std::atomic<bool> quit_{false};
};

}  // namespace

std::unique_ptr<MouseHook> system_mouse_hook() { return std::make_unique<XInputMouseHook>(); }

}  // namespace nelvo::sys
