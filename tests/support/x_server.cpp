#include "support/x_server.hpp"

#include <poll.h>
#include <xcb/xcb.h>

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

bool has_property(xcb_connection_t* c, xcb_window_t root, xcb_atom_t property) {
  auto* r = xcb_get_property_reply(c, xcb_get_property(c, 0, root, property, XCB_ATOM_WINDOW, 0, 1), nullptr);
  bool set = r && r->type != XCB_NONE;
  std::free(r);
  return set;
}

}  // namespace

WindowManager::WindowManager() {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    error_ = "the X display cannot be opened";
    return;
  }
  xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  // Its client list comes last in its start, once it has taken the windows
  // already there; a window mapped before then can go unmanaged.
  constexpr const char* kList = "_NET_CLIENT_LIST";
  auto* interned = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(std::strlen(kList)), kList), nullptr);
  const xcb_atom_t list = interned ? interned->atom : XCB_NONE;
  std::free(interned);
  // Watched before the start, so the property's coming cannot slip by.
  const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_change_window_attributes(c, root, XCB_CW_EVENT_MASK, &mask);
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
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!has_property(c, root, list)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || xcb_connection_has_error(c)) {
      error_ = "openbox did not start";
      break;
    }
    pollfd fd{xcb_get_file_descriptor(c), POLLIN, 0};
    ::poll(&fd, 1, int(left.count()));
    while (auto* ev = xcb_poll_for_event(c)) std::free(ev);
  }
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
