#include "sys/linux/active_window.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace nelvo::sys::linux_impl {

std::unique_ptr<ActiveWindowFollower> ActiveWindowFollower::start() {
  auto x = x11::Connection::open();
  if (!x) return nullptr;
  std::unique_ptr<ActiveWindowFollower> f(new ActiveWindowFollower(std::move(*x)));
  f->active_ = f->x_->atom("_NET_ACTIVE_WINDOW");
  f->pid_ = f->x_->atom("_NET_WM_PID");
  f->wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (f->wake_ < 0) return nullptr;
  const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  if (!f->x_->check(xcb_change_window_attributes_checked(f->x_->get(), f->x_->root(), XCB_CW_EVENT_MASK, &mask),
                    "the root window could not be watched")) {
    return nullptr;
  }
  // The window active now counts too: it may be where the user is.
  f->note_active();
  auto thread = base::Thread::spawn([raw = f.get()] { raw->run(); }, base::kWorkerStack, "active-window");
  if (!thread) return nullptr;
  f->thread_ = std::move(*thread);
  return f;
}

ActiveWindowFollower::~ActiveWindowFollower() {
  if (thread_.joinable()) {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
    (void)thread_.join();
  }
  if (wake_ >= 0) ::close(wake_);
}

std::optional<uint32_t> ActiveWindowFollower::last_foreign() const {
  std::lock_guard lock(m_);
  return last_;
}

bool ActiveWindowFollower::follows_current_display() const {
  const char* display = std::getenv("DISPLAY");
  return !ended_.load() && display && x_->display_name() == display;
}

void ActiveWindowFollower::run() {
  xcb_connection_t* c = x_->get();
  for (;;) {
    // Reading a value may queue further events: all of them are handled before the next wait.
    while (auto* raw = xcb_poll_for_event(c)) {
      x11::Reply<xcb_generic_event_t> ev(raw);
      if ((ev->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) continue;
      if (reinterpret_cast<xcb_property_notify_event_t*>(ev.get())->atom == active_) note_active();
    }
    if (x_->broken()) break;
    pollfd fds[2] = {{xcb_get_file_descriptor(c), POLLIN, 0}, {wake_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
    if (fds[1].revents) return;
  }
  ended_ = true;
}

void ActiveWindowFollower::note_active() {
  auto active = x_->property_u32(x_->root(), active_, XCB_ATOM_WINDOW);
  if (active.empty() || active[0] == XCB_WINDOW_NONE) return;
  auto pid = x_->property_u32(active[0], pid_, XCB_ATOM_CARDINAL);
  if (!pid.empty() && pid[0] == static_cast<uint32_t>(getpid())) return;
  std::lock_guard lock(m_);
  last_ = active[0];
}

}  // namespace nelvo::sys::linux_impl
