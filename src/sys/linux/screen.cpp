#include "sys/screen.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>

#include "base/text.hpp"
#include "sys/linux/active_window.hpp"
#include "sys/linux/randr_monitors.hpp"
#include "sys/linux/x11_capture.hpp"
#include "sys/linux/xcb.hpp"

namespace nelvo::sys {
namespace {

using x11::Reply;
using Clock = std::chrono::steady_clock;

constexpr size_t kMaxProcessName = 260;
constexpr const char* kMarkProperty = "_ORLENDO_CAPTURE_AFFINITY";
constexpr auto kActivateWait = std::chrono::seconds(1);

// WM_NAME in STRING is Latin-1.
std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xc0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3f));
    }
  }
  return out;
}

class X11Screen final : public Screen {
 public:
  base::Result<std::vector<WindowInfo>> windows() override {
    auto lock = display_.lock();
    auto c = display_.connection();
    if (!c) return std::unexpected(c.error());
    return list(**c);
  }

  base::Result<std::string> window_title(WindowId window) override {
    auto lock = display_.lock();
    auto c = display_.connection();
    if (!c) return std::unexpected(c.error());
    x11::Connection& x = **c;
    auto wm = x.property_text(window, x.atom("_NET_WM_NAME"));
    if (!wm) return base::err("the window title could not be read: " + wm.error());
    if (*wm && (*wm)->type == x.atom("UTF8_STRING")) return base::text::decode_lossy((*wm)->bytes);
    auto legacy = x.property_text(window, XCB_ATOM_WM_NAME);
    if (!legacy) return base::err("the window title could not be read: " + legacy.error());
    if (!*legacy) return std::string();
    if ((*legacy)->type == x.atom("UTF8_STRING")) return base::text::decode_lossy((*legacy)->bytes);
    return latin1_to_utf8((*legacy)->bytes);
  }

  std::optional<std::string> window_process_name(WindowId window) override {
    std::optional<int> pid;
    {
      auto lock = display_.lock();
      auto c = display_.connection();
      if (!c) return std::nullopt;
      pid = pid_of(**c, window);
    }
    if (!pid) return std::nullopt;
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(*pid) + "/exe", ec);
    if (ec) return std::nullopt;
    std::string name = exe.filename().string();
    // A program replaced on disk while it runs.
    if (name.ends_with(" (deleted)")) name.resize(name.size() - 10);
    if (name.empty()) return std::nullopt;
    return base::text::truncate_code_points(base::text::decode_lossy(name), kMaxProcessName);
  }

  base::Result<void> activate_window(WindowId window) override {
    auto lock = display_.lock();
    auto c = display_.connection();
    if (!c) return std::unexpected(c.error());
    x11::Connection& x = **c;
    // Focus changes of that window reach us, so the wait below wakes on them.
    const uint32_t mask = XCB_EVENT_MASK_FOCUS_CHANGE;
    if (auto r = x.check(xcb_change_window_attributes_checked(x.get(), window, XCB_CW_EVENT_MASK, &mask),
                         "the window could not be activated");
        !r) {
      return r;
    }
    if (window_manager(x)) {
      xcb_client_message_event_t ev{};
      ev.response_type = XCB_CLIENT_MESSAGE;
      ev.format = 32;
      ev.window = window;
      ev.type = x.atom("_NET_ACTIVE_WINDOW");
      ev.data.data32[0] = 2;  // from a pager-like tool: the window manager obeys without its focus rules
      ev.data.data32[1] = XCB_CURRENT_TIME;
      xcb_send_event(x.get(), 0, x.root(),
                     XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                     reinterpret_cast<const char*>(&ev));
    } else {
      const uint32_t above = XCB_STACK_MODE_ABOVE;
      xcb_configure_window(x.get(), window, XCB_CONFIG_WINDOW_STACK_MODE, &above);
      if (auto r = x.check(xcb_set_input_focus_checked(x.get(), XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME),
                           "the window could not be activated");
          !r) {
        return r;
      }
    }
    xcb_flush(x.get());
    auto deadline = Clock::now() + kActivateWait;
    while (!has_focus(x, window)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return base::err("the window did not take the keyboard focus");
      pollfd fd{xcb_get_file_descriptor(x.get()), POLLIN, 0};
      ::poll(&fd, 1, static_cast<int>(left));
      while (auto* ev = xcb_poll_for_event(x.get())) std::free(ev);
      if (x.broken()) return base::err("the X display connection was lost");
    }
    return {};
  }

  void follow_active_window() override {
    std::lock_guard lock(follow_m_);
    if (follower_ && follower_->follows_current_display()) return;
    follower_.reset();
    follower_ = linux_impl::ActiveWindowFollower::start();
  }

  std::optional<WindowId> last_active_foreign() override {
    std::lock_guard lock(follow_m_);
    return follower_ ? follower_->last_foreign() : std::nullopt;
  }

  base::Result<std::vector<MonitorInfo>> monitors() override {
    auto lock = display_.lock();
    auto c = display_.connection();
    if (!c) return std::unexpected(c.error());
    auto all = linux_impl::randr_monitors((*c)->get(), (*c)->root());
    if (!all) return std::unexpected(all.error());
    std::vector<MonitorInfo> out;
    for (const auto& m : *all) {
      out.push_back({m.atom, m.name, m.x, m.y, static_cast<uint32_t>(std::max(m.width, 0)),
                     static_cast<uint32_t>(std::max(m.height, 0)), m.primary});
    }
    return out;
  }

  base::Result<std::string> monitor_friendly_name(uint64_t handle) override {
    auto lock = display_.lock();
    auto c = display_.connection();
    if (!c) return std::unexpected(c.error());
    auto all = linux_impl::randr_monitors((*c)->get(), (*c)->root());
    if (!all) return std::unexpected(all.error());
    for (const auto& m : *all) {
      if (m.atom == handle) return linux_impl::monitor_product_name((*c)->get(), m);
    }
    return base::err("the monitor is not connected");
  }

  base::Result<CursorPosition> cursor_position() override {
    auto lock = display_.lock();
    auto c = display_.connection();
    if (!c) return std::unexpected(c.error());
    x11::Connection& x = **c;
    Reply<xcb_query_pointer_reply_t> p(xcb_query_pointer_reply(x.get(), xcb_query_pointer(x.get(), x.root()), nullptr));
    if (!p) return base::err("the pointer could not be read");
    return CursorPosition{p->root_x, p->root_y};
  }

  base::Result<std::unique_ptr<ScreenCapture>> start_capture(CaptureKind kind, uint64_t handle, uint32_t fps,
                                                             std::shared_ptr<CaptureSink> sink) override {
    return linux_impl::start_x11_capture(kind, handle, fps, std::move(sink), marked_);
  }

  base::Result<std::vector<OwnWindow>> own_windows() override {
    auto lock = display_.lock();
    auto c = display_.connection();
    if (!c) return std::unexpected(c.error());
    x11::Connection& x = **c;
    const uint32_t me = static_cast<uint32_t>(getpid());
    const xcb_atom_t pid_atom = x.atom("_NET_WM_PID");
    const xcb_atom_t leader_atom = x.atom("WM_CLIENT_LEADER");
    auto top = children_of(x, x.root());
    if (!top) return std::unexpected(top.error());
    // Ours among the root's children, then among the children of the others
    // (window-manager frames hold the managed windows, shown or hidden).
    std::vector<xcb_window_t> own;
    std::vector<xcb_window_t> others;
    auto pids = pids_of(x, *top, pid_atom);
    for (size_t i = 0; i < top->size(); ++i) (pids[i] == me ? own : others).push_back((*top)[i]);
    std::vector<xcb_query_tree_cookie_t> trees;
    for (xcb_window_t w : others) trees.push_back(xcb_query_tree(x.get(), w));
    std::vector<xcb_window_t> inner;
    for (auto cookie : trees) {
      Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(x.get(), cookie, nullptr));
      if (!tree) continue;
      auto* kids = xcb_query_tree_children(tree.get());
      inner.insert(inner.end(), kids, kids + xcb_query_tree_children_length(tree.get()));
    }
    auto inner_pids = pids_of(x, inner, pid_atom);
    for (size_t i = 0; i < inner.size(); ++i) {
      if (inner_pids[i] == me) own.push_back(inner[i]);
    }
    std::vector<OwnWindow> out;
    for (xcb_window_t w : own) {
      Reply<xcb_get_window_attributes_reply_t> a(
          xcb_get_window_attributes_reply(x.get(), xcb_get_window_attributes(x.get(), w), nullptr));
      if (!a) continue;  // gone meanwhile
      auto leader = x.property_u32(w, leader_atom, XCB_ATOM_WINDOW);
      out.push_back({w, a->map_state == XCB_MAP_STATE_VIEWABLE, !leader.empty() && leader[0] == w});
    }
    return out;
  }

  base::Result<void> set_capture_mark(WindowId window, uint32_t value) override {
    auto lock = display_.lock();
    auto c = display_.connection();
    if (!c) return std::unexpected(c.error());
    x11::Connection& x = **c;
    if (auto r = x.check(xcb_change_property_checked(x.get(), XCB_PROP_MODE_REPLACE, window, x.atom(kMarkProperty),
                                                     XCB_ATOM_CARDINAL, 32, 1, &value),
                         "the capture mark could not be set");
        !r) {
      return r;
    }
    std::lock_guard marks(marked_->m);
    if (value == kExcludeFromCapture) {
      marked_->ids.insert(window);
    } else {
      marked_->ids.erase(window);
    }
    return {};
  }

  base::Result<uint32_t> capture_mark(WindowId window) override {
    auto lock = display_.lock();
    auto c = display_.connection();
    if (!c) return std::unexpected(c.error());
    x11::Connection& x = **c;
    auto cookie = xcb_get_property(x.get(), 0, window, x.atom(kMarkProperty), XCB_ATOM_CARDINAL, 0, 1);
    xcb_generic_error_t* raw = nullptr;
    Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(x.get(), cookie, &raw));
    Reply<xcb_generic_error_t> error(raw);
    if (!reply) return base::err("the capture mark could not be read: " + x11::error_name(error.get()));
    if (reply->format != 32 || reply->type != XCB_ATOM_CARDINAL || xcb_get_property_value_length(reply.get()) < 4) {
      return 0u;
    }
    return *static_cast<const uint32_t*>(xcb_get_property_value(reply.get()));
  }

 private:
  static base::Result<std::vector<xcb_window_t>> children_of(x11::Connection& x, xcb_window_t parent) {
    xcb_generic_error_t* raw = nullptr;
    Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(x.get(), xcb_query_tree(x.get(), parent), &raw));
    Reply<xcb_generic_error_t> error(raw);
    if (!tree) return base::err("the windows could not be listed: " + x11::error_name(error.get()));
    auto* kids = xcb_query_tree_children(tree.get());
    return std::vector<xcb_window_t>(kids, kids + xcb_query_tree_children_length(tree.get()));
  }

  // _NET_WM_PID of each window (0 when unset), one round trip for all.
  static std::vector<uint32_t> pids_of(x11::Connection& x, const std::vector<xcb_window_t>& windows, xcb_atom_t atom) {
    std::vector<xcb_get_property_cookie_t> cookies;
    for (xcb_window_t w : windows) cookies.push_back(xcb_get_property(x.get(), 0, w, atom, XCB_ATOM_CARDINAL, 0, 1));
    std::vector<uint32_t> out;
    for (auto cookie : cookies) {
      Reply<xcb_get_property_reply_t> r(xcb_get_property_reply(x.get(), cookie, nullptr));
      bool ok = r && r->format == 32 && r->type == XCB_ATOM_CARDINAL && xcb_get_property_value_length(r.get()) >= 4;
      out.push_back(ok ? *static_cast<const uint32_t*>(xcb_get_property_value(r.get())) : 0);
    }
    return out;
  }

  static std::optional<int> pid_of(x11::Connection& x, xcb_window_t window) {
    auto pid = x.property_u32(window, x.atom("_NET_WM_PID"), XCB_ATOM_CARDINAL);
    if (pid.empty() || pid[0] == 0) return std::nullopt;
    return static_cast<int>(pid[0]);
  }

  static bool window_manager(x11::Connection& x) {
    return !x.property_u32(x.root(), x.atom("_NET_SUPPORTING_WM_CHECK"), XCB_ATOM_WINDOW).empty();
  }

  // The focus is the window or lies inside it.
  static bool has_focus(x11::Connection& x, xcb_window_t window) {
    Reply<xcb_get_input_focus_reply_t> focus(xcb_get_input_focus_reply(x.get(), xcb_get_input_focus(x.get()), nullptr));
    if (!focus) return false;
    xcb_window_t w = focus->focus;
    for (int depth = 0; depth < 64 && w != XCB_NONE && w != x.root(); ++depth) {
      if (w == window) return true;
      Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(x.get(), xcb_query_tree(x.get(), w), nullptr));
      if (!tree) return false;
      w = tree->parent;
    }
    return false;
  }

  static base::Result<std::vector<WindowInfo>> list(x11::Connection& x) {
    // Both lists are bottom-to-top.
    std::vector<uint32_t> ids = x.property_u32(x.root(), x.atom("_NET_CLIENT_LIST_STACKING"), XCB_ATOM_WINDOW);
    if (ids.empty()) {
      xcb_generic_error_t* raw = nullptr;
      Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(x.get(), xcb_query_tree(x.get(), x.root()), &raw));
      Reply<xcb_generic_error_t> error(raw);
      if (!tree) return base::err("the windows could not be listed: " + x11::error_name(error.get()));
      auto* children = xcb_query_tree_children(tree.get());
      ids.assign(children, children + xcb_query_tree_children_length(tree.get()));
    }
    std::reverse(ids.begin(), ids.end());

    const xcb_atom_t type_atom = x.atom("_NET_WM_WINDOW_TYPE");
    const xcb_atom_t normal = x.atom("_NET_WM_WINDOW_TYPE_NORMAL");
    const xcb_atom_t dialog = x.atom("_NET_WM_WINDOW_TYPE_DIALOG");
    const xcb_atom_t state_atom = x.atom("_NET_WM_STATE");
    const xcb_atom_t skip_taskbar = x.atom("_NET_WM_STATE_SKIP_TASKBAR");
    // Every request first, then the replies: one round trip for the lot.
    struct Pending {
      xcb_get_window_attributes_cookie_t attributes;
      xcb_get_geometry_cookie_t geometry;
      xcb_translate_coordinates_cookie_t origin;
    };
    std::vector<Pending> pending;
    for (uint32_t id : ids) {
      pending.push_back({xcb_get_window_attributes(x.get(), id), xcb_get_geometry(x.get(), id),
                         xcb_translate_coordinates(x.get(), id, x.root(), 0, 0)});
    }
    std::vector<WindowInfo> out;
    for (size_t i = 0; i < ids.size(); ++i) {
      Reply<xcb_get_window_attributes_reply_t> attributes(
          xcb_get_window_attributes_reply(x.get(), pending[i].attributes, nullptr));
      Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(x.get(), pending[i].geometry, nullptr));
      Reply<xcb_translate_coordinates_reply_t> origin(
          xcb_translate_coordinates_reply(x.get(), pending[i].origin, nullptr));
      // Gone between the list and the query.
      if (!attributes) continue;
      WindowInfo info;
      info.id = ids[i];
      info.visible = attributes->map_state == XCB_MAP_STATE_VIEWABLE;
      if (geometry && origin) {
        info.rect = WindowRect{origin->dst_x, origin->dst_y, geometry->width, geometry->height};
      }
      auto types = x.property_u32(ids[i], type_atom, XCB_ATOM_ATOM);
      bool plain_type = types.empty() || std::any_of(types.begin(), types.end(), [&](uint32_t t) {
                          return t == normal || t == dialog;
                        });
      auto states = x.property_u32(ids[i], state_atom, XCB_ATOM_ATOM);
      bool skips = std::find(states.begin(), states.end(), skip_taskbar) != states.end();
      info.tool_window = attributes->override_redirect || !plain_type || skips;
      info.pid = pid_of(x, ids[i]);
      info.frame = frame_of(x, ids[i]);
      out.push_back(std::move(info));
    }
    return out;
  }

  // The rectangle of the root's child that holds the window (its frame).
  static std::optional<WindowRect> frame_of(x11::Connection& x, xcb_window_t window) {
    auto top = linux_impl::top_level_of(x.get(), x.root(), window);
    if (!top) return std::nullopt;
    Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(x.get(), xcb_get_geometry(x.get(), *top), nullptr));
    if (!g) return std::nullopt;
    return WindowRect{g->x, g->y, g->width + 2 * g->border_width, g->height + 2 * g->border_width};
  }

  x11::Display display_;
  std::mutex follow_m_;
  std::unique_ptr<linux_impl::ActiveWindowFollower> follower_;
  std::shared_ptr<linux_impl::MarkedWindows> marked_ = std::make_shared<linux_impl::MarkedWindows>();
};

}  // namespace

Screen& system_screen() {
  static X11Screen screen;
  return screen;
}

}  // namespace nelvo::sys
