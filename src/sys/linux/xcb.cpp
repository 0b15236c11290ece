#include "sys/linux/xcb.hpp"

namespace nelvo::sys::x11 {

std::string error_name(const xcb_generic_error_t* error) {
  static const char* const names[] = {"",         "BadRequest", "BadValue",    "BadWindow", "BadPixmap",
                                      "BadAtom",  "BadCursor",  "BadFont",     "BadMatch",  "BadDrawable",
                                      "BadAccess", "BadAlloc",  "BadColormap", "BadGContext", "BadIDChoice",
                                      "BadName",  "BadLength",  "BadImplementation"};
  if (!error) return "no reply";
  if (error->error_code > 0 && error->error_code < std::size(names)) return names[error->error_code];
  return "X error " + std::to_string(error->error_code);
}

Connection::~Connection() { xcb_disconnect(c_); }

base::Result<std::unique_ptr<Connection>> Connection::open() {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return base::err("no X display (DISPLAY is not set)");
  int screen_number = 0;
  xcb_connection_t* c = xcb_connect(nullptr, &screen_number);
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return base::err(std::string("cannot open the X display ") + display);
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) {
    xcb_disconnect(c);
    return base::err("the X display has no such screen");
  }
  return std::unique_ptr<Connection>(new Connection(c, it.data->root, display));
}

xcb_atom_t Connection::atom(std::string_view name) {
  if (auto it = atoms_.find(name); it != atoms_.end()) return it->second;
  auto cookie = xcb_intern_atom(c_, 0, static_cast<uint16_t>(name.size()), name.data());
  Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(c_, cookie, nullptr));
  xcb_atom_t atom = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
  if (reply) atoms_.emplace(std::string(name), atom);
  return atom;
}

base::Result<void> Connection::sync() {
  Reply<xcb_get_input_focus_reply_t> reply(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  if (!reply) return base::err("the X server did not answer");
  return {};
}

base::Result<void> Connection::check(xcb_void_cookie_t cookie, std::string_view what) {
  Reply<xcb_generic_error_t> error(xcb_request_check(c_, cookie));
  if (error) return base::err(std::string(what) + ": " + error_name(error.get()));
  return {};
}

std::vector<uint32_t> Connection::property_u32(xcb_window_t window, xcb_atom_t property, xcb_atom_t type) {
  auto cookie = xcb_get_property(c_, 0, window, property, type, 0, 4096);
  Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(c_, cookie, nullptr));
  if (!reply || reply->format != 32 || reply->type != type) return {};
  auto* data = static_cast<const uint32_t*>(xcb_get_property_value(reply.get()));
  return {data, data + xcb_get_property_value_length(reply.get()) / 4};
}

base::Result<std::optional<Connection::Text>> Connection::property_text(xcb_window_t window, xcb_atom_t property) {
  auto cookie = xcb_get_property(c_, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 16384);
  xcb_generic_error_t* raw = nullptr;
  Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(c_, cookie, &raw));
  Reply<xcb_generic_error_t> error(raw);
  if (error || !reply) return base::err(error_name(error.get()));
  if (reply->type == XCB_ATOM_NONE || reply->format != 8) return std::nullopt;
  const char* data = static_cast<const char*>(xcb_get_property_value(reply.get()));
  return Text{reply->type, std::string(data, xcb_get_property_value_length(reply.get()))};
}

base::Result<Connection*> Display::connection() {
  const char* display = std::getenv("DISPLAY");
  if (c_ && (c_->broken() || !display || c_->display_name() != display)) c_.reset();
  if (!c_) {
    auto opened = Connection::open();
    if (!opened) return std::unexpected(opened.error());
    c_ = std::move(*opened);
  }
  return c_.get();
}

}  // namespace nelvo::sys::x11
