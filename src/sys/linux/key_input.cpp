#include "sys/key_input.hpp"

#include <poll.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include "base/text.hpp"
#include "sys/linux/cancel_wake.hpp"
#include "sys/linux/xcb.hpp"

namespace nelvo::sys {
namespace {

using x11::Reply;

constexpr uint32_t kShiftL = 0xffe1;
constexpr uint32_t kCapsLock = 0xffe5;
constexpr uint32_t kReturn = 0xff0d;
constexpr uint32_t kTab = 0xff09;
// Characters sent before the target must have caught up: a stop leaves at
// most these typed after it.
constexpr size_t kPace = 32;
constexpr auto kPongWait = std::chrono::seconds(2);
constexpr auto kGrace = std::chrono::milliseconds(150);

// Code points of valid UTF-8; nothing for invalid text.
std::optional<std::vector<uint32_t>> code_points(std::string_view s) {
  if (!base::text::is_valid_utf8(s)) return std::nullopt;
  std::vector<uint32_t> out;
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    int n = c < 0x80 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
    uint32_t cp = n == 1 ? c : c & (0x3f >> (n - 1));
    for (int k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
    out.push_back(cp);
    i += n;
  }
  return out;
}

// Latin-1 keysyms are the code points; every other character has its Unicode keysym.
std::optional<uint32_t> keysym_for(uint32_t cp) {
  if (cp == '\n') return kReturn;
  if (cp == '\t') return kTab;
  if (cp == '\r') return std::nullopt;  // a CR before LF types nothing of its own
  if ((cp >= 0x20 && cp <= 0x7e) || (cp >= 0xa0 && cp <= 0xff)) return cp;
  if (cp < 0x20 || cp == 0x7f) return std::nullopt;
  return 0x01000000 | cp;
}

class Keyboard {
 public:
  explicit Keyboard(x11::Connection& x) : x_(x) {}

  base::Result<void> load() {
    const xcb_setup_t* setup = xcb_get_setup(x_.get());
    min_ = setup->min_keycode;
    max_ = setup->max_keycode;
    xcb_generic_error_t* raw = nullptr;
    Reply<xcb_get_keyboard_mapping_reply_t> map(xcb_get_keyboard_mapping_reply(
        x_.get(), xcb_get_keyboard_mapping(x_.get(), min_, static_cast<uint8_t>(max_ - min_ + 1)), &raw));
    Reply<xcb_generic_error_t> error(raw);
    if (!map) return base::err("the keyboard mapping could not be read: " + x11::error_name(error.get()));
    per_ = map->keysyms_per_keycode;
    auto* syms = xcb_get_keyboard_mapping_keysyms(map.get());
    syms_.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(map.get()));
    if (per_ == 0) return base::err("the keyboard mapping is empty");
    return {};
  }

  // The keycode and whether Shift is needed, for a keysym on the first two levels.
  std::optional<std::pair<xcb_keycode_t, bool>> find(uint32_t keysym) const {
    for (int kc = min_; kc <= max_; ++kc) {
      for (int level = 0; level < std::min<int>(per_, 2); ++level) {
        if (sym(kc, level) == keysym) return std::pair{static_cast<xcb_keycode_t>(kc), level == 1};
      }
    }
    return std::nullopt;
  }

  // The keycodes without any keysym (the highest keycode when there is none:
  // its keysyms are put back after each use).
  std::vector<xcb_keycode_t> spares() const {
    std::vector<xcb_keycode_t> out;
    for (int kc = max_; kc >= min_; --kc) {
      bool empty = true;
      for (int level = 0; level < per_; ++level) empty = empty && sym(kc, level) == 0;
      if (empty) out.push_back(static_cast<xcb_keycode_t>(kc));
    }
    if (out.empty()) out.push_back(static_cast<xcb_keycode_t>(max_));
    return out;
  }

  base::Result<void> remap(xcb_keycode_t kc, const std::vector<uint32_t>& keysyms) {
    return x_.check(xcb_change_keyboard_mapping_checked(x_.get(), 1, kc, per_, keysyms.data()),
                    "the keyboard mapping could not be changed");
  }
  std::vector<uint32_t> keysyms_of(xcb_keycode_t kc) const {
    auto at = syms_.begin() + static_cast<ptrdiff_t>(kc - min_) * per_;
    return {at, at + per_};
  }
  std::vector<uint32_t> only(uint32_t keysym) const {
    // The same keysym on every level: neither Shift nor a case rule changes it.
    return std::vector<uint32_t>(per_, keysym);
  }

 private:
  uint32_t sym(int kc, int level) const { return syms_[static_cast<size_t>(kc - min_) * per_ + level]; }
  x11::Connection& x_;
  int min_ = 8;
  int max_ = 255;
  uint8_t per_ = 0;
  std::vector<uint32_t> syms_;
};

// Keysyms the keymap lacks, each on a spare keycode of its own. The target
// reads a key event's keysym when it handles the event (GDK fetches the map
// again at that moment), so a mapping may change back only once the target
// has handled every key typed through it: `settle` waits for that.
class Remapper {
 public:
  Remapper(x11::Connection& x, Keyboard& keyboard) : x_(x), keyboard_(keyboard), free_(keyboard.spares()) {}

  // The keycode that now carries `keysym`; settles and restores when every spare is taken.
  base::Result<xcb_keycode_t> keycode_for(uint32_t keysym, const std::function<void()>& settle) {
    for (const auto& [kc, sym] : used_) {
      if (sym == keysym) return kc;
    }
    if (free_.empty()) {
      settle();
      if (auto r = restore(); !r) return std::unexpected(r.error());
    }
    xcb_keycode_t kc = free_.back();
    if (auto r = keyboard_.remap(kc, keyboard_.only(keysym)); !r) return std::unexpected(r.error());
    free_.pop_back();
    used_.emplace_back(kc, keysym);
    return kc;
  }
  bool used() const { return !used_.empty(); }
  base::Result<void> restore() {
    base::Result<void> out;
    for (const auto& [kc, sym] : used_) {
      if (auto r = keyboard_.remap(kc, keyboard_.keysyms_of(kc)); !r && out) out = r;
      free_.push_back(kc);
    }
    used_.clear();
    return out;
  }

 private:
  x11::Connection& x_;
  Keyboard& keyboard_;
  std::vector<xcb_keycode_t> free_;
  std::vector<std::pair<xcb_keycode_t, uint32_t>> used_;
};

// The window the keys go to, and whether it has handled every key sent so
// far: it answers a _NET_WM_PING only after the events queued before it.
class Target {
 public:
  Target(x11::Connection& x, xcb_window_t window, uint32_t& stamp)
      : x_(x), window_(window), stamp_(stamp), protocols_(x.atom("WM_PROTOCOLS")), ping_(x.atom("_NET_WM_PING")) {
    auto offered = window == XCB_NONE ? std::vector<uint32_t>{} : x.property_u32(window, protocols_, XCB_ATOM_ATOM);
    pings_ = std::find(offered.begin(), offered.end(), ping_) != offered.end();
    if (pings_) {
      // The answer goes to the root window; our client hears it there.
      const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
      xcb_change_window_attributes(x.get(), x.root(), XCB_CW_EVENT_MASK, &mask);
    }
  }
  ~Target() {
    if (!pings_) return;
    const uint32_t none = XCB_EVENT_MASK_NO_EVENT;
    xcb_change_window_attributes(x_.get(), x_.root(), XCB_CW_EVENT_MASK, &none);
    xcb_flush(x_.get());
  }
  Target(const Target&) = delete;
  Target& operator=(const Target&) = delete;

  // Before a remapped key changes back: a target without pings gets a short grace.
  void settle() {
    if (pings_ && !unanswered_) {
      await_pong(base::never_cancelled());
    } else {
      xcb_flush(x_.get());
      base::sleep_for(kGrace);
    }
    drop_events();
  }
  // Between two runs of characters; a stop ends the wait.
  void pace(const base::CancellationToken& token) {
    if (pings_ && !unanswered_) {
      await_pong(token);
    } else {
      (void)x_.sync();
    }
    drop_events();
  }

 private:
  void await_pong(const base::CancellationToken& token) {
    xcb_client_message_event_t ev{};
    ev.response_type = XCB_CLIENT_MESSAGE;
    ev.format = 32;
    ev.window = window_;
    ev.type = protocols_;
    ev.data.data32[0] = ping_;
    ev.data.data32[1] = ++stamp_;
    ev.data.data32[2] = window_;
    xcb_send_event(x_.get(), 0, window_, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&ev));
    xcb_flush(x_.get());
    linux_impl::CancelWake wake(token);
    const auto deadline = std::chrono::steady_clock::now() + kPongWait;
    for (;;) {
      while (auto* raw = xcb_poll_for_event(x_.get())) {
        x11::Reply<xcb_generic_event_t> got(raw);
        if ((got->response_type & 0x7f) != XCB_CLIENT_MESSAGE) continue;
        auto* msg = reinterpret_cast<xcb_client_message_event_t*>(got.get());
        if (msg->type == protocols_ && msg->data.data32[0] == ping_ && msg->data.data32[1] == stamp_) return;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // A target that lets a ping go unanswered is not asked again: the
      // rest of the text would wait out the limit every few characters.
      if (left.count() <= 0) {
        unanswered_ = true;
        return;
      }
      if (x_.broken() || token.is_cancelled()) return;
      pollfd fds[2] = {{xcb_get_file_descriptor(x_.get()), POLLIN, 0}, {wake.fd(), POLLIN, 0}};
      ::poll(fds, wake.fd() >= 0 ? 2 : 1, static_cast<int>(left.count()));
    }
  }
  // Keyboard mapping notices and the like: nobody reads them.
  void drop_events() {
    while (auto* raw = xcb_poll_for_event(x_.get())) std::free(raw);
  }

  x11::Connection& x_;
  const xcb_window_t window_;
  uint32_t& stamp_;
  const xcb_atom_t protocols_;
  const xcb_atom_t ping_;
  bool pings_ = false;       // offered, so we hear the answers on the root window
  bool unanswered_ = false;  // a ping went unanswered: no more waits on them
};

class XTestKeyInput final : public KeyInput {
 public:
  base::Result<void> type_text(std::string_view text, const base::CancellationToken& token) override {
    auto points = code_points(text);
    if (!points) return base::err("the text is not valid UTF-8");
    auto lock = display_.lock();
    auto c = display_.connection();
    if (!c) return std::unexpected(c.error());
    x11::Connection& x = **c;
    Keyboard keyboard(x);
    if (auto r = keyboard.load(); !r) return r;
    auto shift = keyboard.find(kShiftL);
    auto caps = keyboard.find(kCapsLock);
    Target target(x, focused_client(x), stamp_);
    auto settle = [&] { target.settle(); };

    if (auto r = release_held_modifiers(x); !r) return r;
    const bool caps_on = lock_active(x);
    if (caps_on && caps) tap(x, caps->first);

    Remapper remapper(x, keyboard);
    auto type_one = [&](uint32_t keysym) -> base::Result<void> {
      if (auto key = keyboard.find(keysym)) {
        if (key->second && shift) send(x, XCB_KEY_PRESS, shift->first);
        tap(x, key->first);
        if (key->second && shift) send(x, XCB_KEY_RELEASE, shift->first);
        return {};
      }
      auto kc = remapper.keycode_for(keysym, settle);
      if (!kc) return std::unexpected(kc.error());
      tap(x, *kc);
      return {};
    };
    // A stop or a failure ends the same way: Caps Lock and the spare keys put back.
    base::Result<void> typed;
    size_t unpaced = 0;
    for (uint32_t cp : *points) {
      if (token.is_cancelled()) {
        typed = base::err(kTypingStopped);
        break;
      }
      auto keysym = keysym_for(cp);
      if (!keysym) continue;
      if (typed = type_one(*keysym); !typed) break;
      if (++unpaced == kPace) {
        unpaced = 0;
        target.pace(token);
      }
    }
    if (caps_on && caps) tap(x, caps->first);
    if (remapper.used()) {
      settle();
      if (auto r = remapper.restore(); !r && typed) typed = r;
    }
    if (auto r = x.sync(); !r) return r;
    return typed;
  }

 private:
  static void send(x11::Connection& x, uint8_t type, xcb_keycode_t kc) {
    xcb_test_fake_input(x.get(), type, kc, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  }
  static void tap(x11::Connection& x, xcb_keycode_t kc) {
    send(x, XCB_KEY_PRESS, kc);
    send(x, XCB_KEY_RELEASE, kc);
  }

  // The top-level client that holds the focus: the focus window or the first
  // of its ancestors that speaks the window-manager protocols.
  static xcb_window_t focused_client(x11::Connection& x) {
    Reply<xcb_get_input_focus_reply_t> focus(xcb_get_input_focus_reply(x.get(), xcb_get_input_focus(x.get()), nullptr));
    xcb_window_t w = focus ? focus->focus : XCB_NONE;
    const xcb_atom_t protocols = x.atom("WM_PROTOCOLS");
    for (int depth = 0; depth < 64 && w != XCB_NONE && w != XCB_INPUT_FOCUS_POINTER_ROOT && w != x.root(); ++depth) {
      if (!x.property_u32(w, protocols, XCB_ATOM_ATOM).empty()) return w;
      Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(x.get(), xcb_query_tree(x.get(), w), nullptr));
      if (!tree) break;
      w = tree->parent;
    }
    return XCB_NONE;
  }

  // Modifiers the user still holds (a shortcut that asked for the typing)
  // would change every character.
  static base::Result<void> release_held_modifiers(x11::Connection& x) {
    Reply<xcb_query_keymap_reply_t> keys(xcb_query_keymap_reply(x.get(), xcb_query_keymap(x.get()), nullptr));
    Reply<xcb_get_modifier_mapping_reply_t> mods(
        xcb_get_modifier_mapping_reply(x.get(), xcb_get_modifier_mapping(x.get()), nullptr));
    if (!keys || !mods) return base::err("the keyboard state could not be read");
    const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(mods.get());
    const int n = xcb_get_modifier_mapping_keycodes_length(mods.get());
    for (int i = 0; i < n; ++i) {
      xcb_keycode_t kc = codes[i];
      if (kc && (keys->keys[kc / 8] >> (kc % 8) & 1)) send(x, XCB_KEY_RELEASE, kc);
    }
    return {};
  }

  static bool lock_active(x11::Connection& x) {
    Reply<xcb_query_pointer_reply_t> pointer(
        xcb_query_pointer_reply(x.get(), xcb_query_pointer(x.get(), x.root()), nullptr));
    return pointer && (pointer->mask & XCB_MOD_MASK_LOCK);
  }

  x11::Display display_;
  uint32_t stamp_ = 0;
};

}  // namespace

KeyInput& system_key_input() {
  static XTestKeyInput input;
  return input;
}

}  // namespace nelvo::sys
