// A foreign X client for the screen tests: one top-level window of a solid
// colour with a title and this process's pid, shown until the process is
// killed. Usage: x-window TITLE X Y WIDTH HEIGHT RRGGBB [keys]
// Prints the window id in decimal once the window is mapped; with "keys",
// then every printable ASCII character typed into it.
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
  auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
  xcb_atom_t a = r ? r->atom : XCB_NONE;
  std::free(r);
  return a;
}

// The printable character of a key press on the first two levels of the keymap, or 0.
char typed_char(xcb_connection_t* c, const xcb_key_press_event_t* key) {
  const xcb_setup_t* setup = xcb_get_setup(c);
  auto* map = xcb_get_keyboard_mapping_reply(
      c, xcb_get_keyboard_mapping(c, setup->min_keycode, setup->max_keycode - setup->min_keycode + 1), nullptr);
  if (!map) return 0;
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map);
  const int level = (key->state & XCB_MOD_MASK_SHIFT) ? 1 : 0;
  const xcb_keysym_t sym = syms[(key->detail - setup->min_keycode) * map->keysyms_per_keycode + level];
  std::free(map);
  return sym >= 0x20 && sym <= 0x7e ? static_cast<char>(sym) : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool keys = argc == 8 && std::strcmp(argv[7], "keys") == 0;
  if (argc != 7 && !keys) {
    std::fprintf(stderr, "usage: x-window TITLE X Y WIDTH HEIGHT RRGGBB [keys]\n");
    return 2;
  }
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) return 1;
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const std::string title = argv[1];
  const int x = std::atoi(argv[2]), y = std::atoi(argv[3]);
  const int w = std::atoi(argv[4]), h = std::atoi(argv[5]);
  const uint32_t rgb = static_cast<uint32_t>(std::strtoul(argv[6], nullptr, 16));
  // On a 16-bit screen the server keeps what fits of the colour.
  const uint32_t values[] = {rgb, XCB_EVENT_MASK_EXPOSURE | (keys ? uint32_t{XCB_EVENT_MASK_KEY_PRESS} : 0u)};
  xcb_window_t win = xcb_generate_id(c);
  xcb_create_window(c, XCB_COPY_FROM_PARENT, win, screen->root, int16_t(x), int16_t(y), uint16_t(w), uint16_t(h), 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, win, atom(c, "_NET_WM_NAME"), atom(c, "UTF8_STRING"), 8,
                      uint32_t(title.size()), title.data());
  const uint32_t pid = static_cast<uint32_t>(getpid());
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, win, atom(c, "_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
  // WM_NORMAL_HINTS with a position of its own (USPosition | PPosition): the
  // window manager keeps it where it was asked to be, not where it would place it.
  const uint32_t hints[18] = {1 | 4, uint32_t(x), uint32_t(y), uint32_t(w), uint32_t(h)};
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, win, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 32, 18, hints);
  xcb_map_window(c, win);
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  std::printf("%u\n", win);
  std::fflush(stdout);
  while (xcb_generic_event_t* ev = xcb_wait_for_event(c)) {
    if ((ev->response_type & 0x7f) == XCB_KEY_PRESS) {
      if (char ch = typed_char(c, reinterpret_cast<xcb_key_press_event_t*>(ev))) {
        std::fputc(ch, stdout);
        std::fflush(stdout);
      }
    }
    std::free(ev);
  }
  return 0;
}
