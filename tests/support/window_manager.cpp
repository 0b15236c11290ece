#include "support/window_manager.hpp"

#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace nelvo::testing {

struct WindowManager::Connection {
  xcb_connection_t* c = nullptr;
  xcb_window_t root = XCB_NONE;
  ~Connection() {
    if (c) xcb_disconnect(c);
  }
  xcb_atom_t atom(const char* name) {
    auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
    xcb_atom_t a = r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(r);
    return a;
  }
  void sync() { std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }
};

WindowManager::WindowManager() : conn_(std::make_unique<Connection>()) {
  conn_->c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(conn_->c)) {
    error_ = "cannot open the display";
    return;
  }
  conn_->root = xcb_setup_roots_iterator(xcb_get_setup(conn_->c)).data->root;
  const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_change_window_attributes(conn_->c, conn_->root, XCB_CW_EVENT_MASK, &mask);
  conn_->sync();
  sys::ProcessSpec spec;
  spec.program = "/usr/bin/openbox";
  spec.args = {"--sm-disable"};
  auto started = sys::Process::spawn(spec);
  if (!started) {
    error_ = "openbox: " + started.error();
    return;
  }
  process_ = std::move(*started);
  // A window mapped before its event loop runs can go unmanaged for good, and
  // only that loop answers a frame-extents request (by setting them on the
  // window asked about): asked again until the answer comes.
  if (!wait_until_answering(std::chrono::seconds(20))) error_ = "openbox did not start";
}

bool WindowManager::wait_until_answering(std::chrono::milliseconds timeout) {
  xcb_connection_t* c = conn_->c;
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_atom_t request = conn_->atom("_NET_REQUEST_FRAME_EXTENTS");
  const xcb_atom_t extents = conn_->atom("_NET_FRAME_EXTENTS");
  const xcb_window_t probe = xcb_generate_id(c);
  const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_create_window(c, XCB_COPY_FROM_PARENT, probe, conn_->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    screen->root_visual, XCB_CW_EVENT_MASK, &mask);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  constexpr auto kAskAgain = std::chrono::milliseconds(100);
  bool answered = false;
  while (!answered) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || xcb_connection_has_error(c)) break;
    xcb_client_message_event_t ev{};
    ev.response_type = XCB_CLIENT_MESSAGE;
    ev.format = 32;
    ev.window = probe;
    ev.type = request;
    xcb_send_event(c, 0, conn_->root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&ev));
    xcb_flush(c);
    pollfd fd{xcb_get_file_descriptor(c), POLLIN, 0};
    ::poll(&fd, 1, static_cast<int>(std::min(left, kAskAgain).count()));
    while (auto* e = xcb_poll_for_event(c)) {
      auto* notify = reinterpret_cast<xcb_property_notify_event_t*>(e);
      answered = answered || ((e->response_type & 0x7f) == XCB_PROPERTY_NOTIFY && notify->window == probe &&
                              notify->atom == extents);
      std::free(e);
    }
  }
  xcb_destroy_window(c, probe);
  conn_->sync();
  return answered;
}

WindowManager::~WindowManager() {
  conn_.reset();
  if (process_) (void)process_->end_group(std::chrono::seconds(0));
}

bool WindowManager::wait_for(const std::function<bool()>& holds, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    while (auto* ev = xcb_poll_for_event(conn_->c)) std::free(ev);
    if (holds()) return true;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0 || xcb_connection_has_error(conn_->c)) return false;
    pollfd fd{xcb_get_file_descriptor(conn_->c), POLLIN, 0};
    ::poll(&fd, 1, static_cast<int>(std::min<long long>(left, 20)));
  }
}

bool WindowManager::manages(uint32_t window) {
  auto* r = xcb_get_property_reply(
      conn_->c, xcb_get_property(conn_->c, 0, conn_->root, conn_->atom("_NET_CLIENT_LIST"), XCB_ATOM_WINDOW, 0, 4096),
      nullptr);
  bool listed = false;
  if (r && r->format == 32) {
    auto* ids = static_cast<const uint32_t*>(xcb_get_property_value(r));
    listed = std::find(ids, ids + xcb_get_property_value_length(r) / 4, window) != ids + xcb_get_property_value_length(r) / 4;
  }
  std::free(r);
  return listed;
}

uint32_t WindowManager::open_own_window(const std::string& title) {
  xcb_connection_t* c = conn_->c;
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  xcb_window_t w = xcb_generate_id(c);
  xcb_create_window(c, XCB_COPY_FROM_PARENT, w, conn_->root, 300, 500, 600, 60, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    screen->root_visual, 0, nullptr);
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, conn_->atom("_NET_WM_NAME"), conn_->atom("UTF8_STRING"), 8,
                      static_cast<uint32_t>(title.size()), title.data());
  const uint32_t pid = static_cast<uint32_t>(getpid());
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, conn_->atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
  xcb_map_window(c, w);
  conn_->sync();
  return w;
}

void WindowManager::keep_above(uint32_t window) {
  xcb_client_message_event_t ev{};
  ev.response_type = XCB_CLIENT_MESSAGE;
  ev.format = 32;
  ev.window = window;
  ev.type = conn_->atom("_NET_WM_STATE");
  ev.data.data32[0] = 1;  // add
  ev.data.data32[1] = conn_->atom("_NET_WM_STATE_ABOVE");
  ev.data.data32[3] = 2;  // from a pager-like tool
  xcb_send_event(conn_->c, 0, conn_->root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                 reinterpret_cast<const char*>(&ev));
  conn_->sync();
}

}  // namespace nelvo::testing
