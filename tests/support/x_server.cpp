#include "support/x_server.hpp"

#include <poll.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace nelvo::testing {

XServer::XServer(const std::string& screen) {
  sys::ProcessSpec spec;
  spec.program = "/usr/bin/Xvfb";
  // The server picks a free display and writes its number on stdout.
  spec.args = {"-displayfd", "1", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"};
  spec.stdout_mode = sys::Stdio::Pipe;
  auto p = sys::Process::spawn(spec);
  if (!p) {
    error_ = "Xvfb: " + p.error();
    return;
  }
  auto out = p->take_stdout();
  process_ = std::move(*p);
  std::string line;
  char buf[64];
  while (line.find('\n') == std::string::npos) {
    auto r = out->read(buf, base::never_cancelled(), std::chrono::seconds(20));
    if (!r || r->state != sys::IoState::Ok || r->bytes == 0) {
      error_ = "Xvfb did not report its display";
      return;
    }
    line.append(buf, r->bytes);
  }
  out_ = std::move(out);
  display_ = ":" + line.substr(0, line.find('\n'));
  env_ = std::make_unique<ScopedEnv>("DISPLAY", display_);
}

XServer::~XServer() {
  env_.reset();
  if (process_) (void)process_->end_group(std::chrono::seconds(0));
}

namespace {

xcb_atom_t intern(xcb_connection_t* c, const char* name) {
  auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(std::strlen(name)), name), nullptr);
  xcb_atom_t a = r ? r->atom : XCB_NONE;
  std::free(r);
  return a;
}

// Asks the window manager for the frame extents of `probe`; only its event
// loop answers, by setting them on the probe.
void request_frame_extents(xcb_connection_t* c, xcb_window_t root, xcb_window_t probe, xcb_atom_t request) {
  xcb_client_message_event_t ev{};
  ev.response_type = XCB_CLIENT_MESSAGE;
  ev.format = 32;
  ev.window = probe;
  ev.type = request;
  xcb_send_event(c, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                 reinterpret_cast<const char*>(&ev));
  xcb_flush(c);
}

}  // namespace

WindowManager::WindowManager() {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    error_ = "the X display cannot be opened";
    return;
  }
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_atom_t request = intern(c, "_NET_REQUEST_FRAME_EXTENTS");
  const xcb_atom_t extents = intern(c, "_NET_FRAME_EXTENTS");
  xcb_window_t probe = xcb_generate_id(c);
  const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_create_window(c, XCB_COPY_FROM_PARENT, probe, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    screen->root_visual, XCB_CW_EVENT_MASK, &mask);
  xcb_flush(c);

  sys::ProcessSpec spec;
  spec.program = "/usr/bin/openbox";
  spec.args = {"--sm-disable"};
  auto p = sys::Process::spawn(spec);
  if (!p) {
    xcb_disconnect(c);
    error_ = "openbox: " + p.error();
    return;
  }
  process_ = std::move(*p);
  // A request that reaches it before its event loop runs goes unanswered
  // (as a window mapped then stays unmanaged), so it is asked again until
  // the answer comes.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  constexpr auto kAskAgain = std::chrono::milliseconds(100);
  bool answered = false;
  while (!answered) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || xcb_connection_has_error(c)) {
      error_ = "openbox did not start";
      break;
    }
    request_frame_extents(c, screen->root, probe, request);
    pollfd fd{xcb_get_file_descriptor(c), POLLIN, 0};
    ::poll(&fd, 1, int(std::min(left, kAskAgain).count()));
    while (auto* ev = xcb_poll_for_event(c)) {
      auto* notify = reinterpret_cast<xcb_property_notify_event_t*>(ev);
      answered = answered || ((ev->response_type & 0x7f) == XCB_PROPERTY_NOTIFY && notify->atom == extents);
      std::free(ev);
    }
  }
  xcb_destroy_window(c, probe);
  xcb_disconnect(c);
}

WindowManager::~WindowManager() {
  if (process_) (void)process_->end_group(std::chrono::seconds(0));
}

XServer& shared_x_server() {
  static XServer server;
  return server;
}

}  // namespace nelvo::testing
