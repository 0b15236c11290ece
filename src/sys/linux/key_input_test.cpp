#include "sys/key_input.hpp"

#include <gtest/gtest.h>
// After gtest: Xlib's macros (None, Bool) clash with its names.
#include <gdk/gdkx.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "support/gtk_loop.hpp"
#include "support/x_server.hpp"
#include "sys/screen.hpp"

namespace nelvo::sys {
namespace {

using namespace std::chrono_literals;

// The keyboard mapping as a second client reads it.
std::vector<uint32_t> keymap() {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  const xcb_setup_t* setup = xcb_get_setup(c);
  auto* r = xcb_get_keyboard_mapping_reply(
      c, xcb_get_keyboard_mapping(c, setup->min_keycode, setup->max_keycode - setup->min_keycode + 1), nullptr);
  std::vector<uint32_t> out(xcb_get_keyboard_mapping_keysyms(r),
                            xcb_get_keyboard_mapping_keysyms(r) + xcb_get_keyboard_mapping_keysyms_length(r));
  std::free(r);
  xcb_disconnect(c);
  return out;
}

// Presses (and optionally releases) the key of a keysym, as a user would.
void user_key(uint32_t keysym, bool release) {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  const xcb_setup_t* setup = xcb_get_setup(c);
  auto syms = keymap();
  int per = static_cast<int>(syms.size()) / (setup->max_keycode - setup->min_keycode + 1);
  for (size_t i = 0; i < syms.size(); ++i) {
    if (syms[i] != keysym) continue;
    auto kc = static_cast<xcb_keycode_t>(setup->min_keycode + i / per);
    xcb_test_fake_input(c, XCB_KEY_PRESS, kc, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    if (release) xcb_test_fake_input(c, XCB_KEY_RELEASE, kc, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    break;
  }
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  xcb_disconnect(c);
}

class SysKeyInput : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(x.display().empty()) << x.error();
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    entry = gtk_entry_new();
    gtk_container_add(GTK_CONTAINER(window), entry);
    gtk_widget_show_all(window);
    ASSERT_TRUE(testing::run_gtk_until([&] { return gtk_widget_get_mapped(window) && gtk_widget_is_visible(window); }, 10s));
    gtk_widget_grab_focus(entry);
    // GTK counts the window mapped once the map request is queued; the server must have it
    // before another connection can focus it.
    gdk_display_sync(gdk_display_get_default());
    auto xid = static_cast<WindowId>(gdk_x11_window_get_xid(gtk_widget_get_window(window)));
    std::atomic<bool> active = false;
    std::thread activate([&] {
      auto r = system_screen().activate_window(xid);
      ASSERT_TRUE(r) << r.error();
      active = true;
    });
    testing::run_gtk_until([&] { return active.load() && gtk_window_has_toplevel_focus(GTK_WINDOW(window)); }, 10s);
    activate.join();
    ASSERT_TRUE(gtk_window_has_toplevel_focus(GTK_WINDOW(window)));
  }
  void TearDown() override {
    if (window) gtk_widget_destroy(window);
  }

  // Types on a worker thread while this one runs the loop, until the entry shows `expected`.
  std::string type(const std::string& text, const std::string& expected) {
    std::atomic<bool> done = false;
    base::Result<void> result;
    std::thread typist([&] {
      result = system_key_input().type_text(text, base::never_cancelled());
      done = true;
    });
    testing::run_gtk_until([&] { return done.load() && gtk_entry_get_text(GTK_ENTRY(entry)) == expected; }, 10s);
    typist.join();
    EXPECT_TRUE(result) << result.error();
    return gtk_entry_get_text(GTK_ENTRY(entry));
  }

  std::string entry_text() const { return gtk_entry_get_text(GTK_ENTRY(entry)); }

  testing::XServer& x = testing::shared_x_server();
  GtkWidget* window = nullptr;
  GtkWidget* entry = nullptr;
};

TEST_F(SysKeyInput, TypesCharactersTheKeymapLacksAndRestoresIt) {
  auto before = keymap();
  EXPECT_EQ(type("Grüße, 世界", "Grüße, 世界"), "Grüße, 世界");
  EXPECT_EQ(keymap(), before);
}

TEST_F(SysKeyInput, CapsLockAndHeldModifiersDoNotChangeTheText) {
  user_key(0xffe5, true);   // Caps Lock on
  user_key(0xffe1, false);  // Shift held down
  EXPECT_EQ(type("abc Xyz!", "abc Xyz!"), "abc Xyz!");
  user_key(0xffe5, true);  // Caps Lock off again
}

// A stop as soon as the first key arrives: the typing ends within a few
// characters, Caps Lock and the keymap as they were. A marker typed after it
// shows that nothing of the stopped text came later.
TEST_F(SysKeyInput, AStopEndsTheTypingSoonAndPutsTheKeyboardBack) {
  auto before = keymap();
  user_key(0xffe5, true);  // Caps Lock on
  std::string text;
  while (text.size() < 2000) text += "stop Grüße 世界 ";
  base::CancellationToken stop;
  gulong changed = g_signal_connect(entry, "changed", G_CALLBACK(+[](GtkEditable*, gpointer token) {
                                      static_cast<base::CancellationToken*>(token)->cancel();
                                    }),
                                    &stop);
  std::atomic<bool> done = false;
  base::Result<void> result;
  std::thread typist([&] {
    result = system_key_input().type_text(text, stop);
    done = true;
  });
  testing::run_gtk_until([&] { return done.load(); }, 20s);
  typist.join();
  g_signal_handler_disconnect(entry, changed);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "the typing was stopped");
  EXPECT_EQ(keymap(), before);

  auto marked = [&] { return entry_text().ends_with("#"); };
  std::thread marker([&] { EXPECT_TRUE(system_key_input().type_text("#", base::never_cancelled())); });
  testing::run_gtk_until(marked, 10s);
  marker.join();
  ASSERT_TRUE(marked());
  std::string got = entry_text();
  got.pop_back();
  EXPECT_FALSE(got.empty());
  EXPECT_LT(got.size(), text.size() / 4);
  EXPECT_TRUE(text.starts_with(got)) << got;
  EXPECT_EQ(keymap(), before);
  // Caps Lock is still on for the user.
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  auto* pointer = xcb_query_pointer_reply(c, xcb_query_pointer(c, xcb_setup_roots_iterator(xcb_get_setup(c)).data->root), nullptr);
  EXPECT_TRUE(pointer && (pointer->mask & XCB_MOD_MASK_LOCK));
  std::free(pointer);
  xcb_disconnect(c);
  user_key(0xffe5, true);  // Caps Lock off again
}

TEST_F(SysKeyInput, RefusesInvalidText) {
  auto r = system_key_input().type_text("bad \xff byte", base::never_cancelled());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the text is not valid UTF-8");
}

}  // namespace
}  // namespace nelvo::sys
