#pragma once
// A small layer over XCB for the X11 services: one connection per service,
// opened on first use and opened again after the server dropped it; every
// X error comes back as a value (XCB never calls a process-wide handler).
#include <xcb/xcb.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace nelvo::sys::x11 {

struct FreeReply {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeReply>;

// "BadWindow", "BadAccess", ... or "X error N".
std::string error_name(const xcb_generic_error_t* error);

class Connection {
 public:
  ~Connection();
  // $DISPLAY; the error says why it could not be opened.
  static base::Result<std::unique_ptr<Connection>> open();
  xcb_connection_t* get() const { return c_; }
  xcb_window_t root() const { return root_; }
  bool broken() const { return xcb_connection_has_error(c_) != 0; }
  const std::string& display_name() const { return display_; }
  xcb_atom_t atom(std::string_view name);
  // Waits for the server to have handled every request sent so far.
  base::Result<void> sync();
  // A checked request's outcome, "what: BadWindow" on an error.
  base::Result<void> check(xcb_void_cookie_t cookie, std::string_view what);

  // 32-bit items (windows, atoms, cardinals) of a property, empty when unset.
  std::vector<uint32_t> property_u32(xcb_window_t window, xcb_atom_t property, xcb_atom_t type);
  // The bytes of a text property and its type; nothing when unset or on an error.
  struct Text {
    xcb_atom_t type = XCB_ATOM_NONE;
    std::string bytes;
  };
  base::Result<std::optional<Text>> property_text(xcb_window_t window, xcb_atom_t property);

 private:
  Connection(xcb_connection_t* c, xcb_window_t root, std::string display)
      : c_(c), root_(root), display_(std::move(display)) {}
  xcb_connection_t* c_;
  xcb_window_t root_;
  std::string display_;
  std::map<std::string, xcb_atom_t, std::less<>> atoms_;
};

// Keeps one connection for a service, opening it again when broken or when
// $DISPLAY names another display. The
// caller holds `lock()` while it uses the connection.
class Display {
 public:
  std::unique_lock<std::mutex> lock() { return std::unique_lock(m_); }
  // Call with the lock held.
  base::Result<Connection*> connection();

 private:
  std::mutex m_;
  std::unique_ptr<Connection> c_;
};

}  // namespace nelvo::sys::x11
