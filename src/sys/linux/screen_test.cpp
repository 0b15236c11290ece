#include "sys/screen.hpp"

#include <gtest/gtest.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/x_server.hpp"

namespace nelvo::sys {
namespace {

// A second X client that makes the windows under test and sets their properties.
class TestClient {
 public:
  TestClient() : c_(xcb_connect(nullptr, nullptr)) {
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
  }
  ~TestClient() { xcb_disconnect(c_); }
  bool ok() const { return !xcb_connection_has_error(c_); }
  xcb_window_t root() const { return screen_->root; }

  xcb_window_t window(bool override_redirect = false, bool map = true) {
    xcb_window_t w = xcb_generate_id(c_);
    const uint32_t values[] = {override_redirect ? 1u : 0u};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, w, screen_->root, 10, 20, 300, 200, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual, XCB_CW_OVERRIDE_REDIRECT, values);
    if (map) xcb_map_window(c_, w);
    sync();
    return w;
  }
  xcb_atom_t atom(const char* name) {
    auto* r = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
    xcb_atom_t a = r->atom;
    std::free(r);
    return a;
  }
  void text(xcb_window_t w, const char* property, const char* type, const std::string& value) {
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, atom(property), atom(type), 8,
                        static_cast<uint32_t>(value.size()), value.data());
    sync();
  }
  void u32(xcb_window_t w, const char* property, xcb_atom_t type, std::vector<uint32_t> values) {
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, atom(property), type, 32, static_cast<uint32_t>(values.size()),
                        values.data());
    sync();
  }
  void remove(xcb_window_t w, const char* property) {
    xcb_delete_property(c_, w, atom(property));
    sync();
  }
  void raise(xcb_window_t w) {
    const uint32_t above = XCB_STACK_MODE_ABOVE;
    xcb_configure_window(c_, w, XCB_CONFIG_WINDOW_STACK_MODE, &above);
    sync();
  }
  void destroy(xcb_window_t w) {
    xcb_destroy_window(c_, w);
    sync();
  }
  xcb_window_t focus() {
    auto* r = xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr);
    xcb_window_t f = r->focus;
    std::free(r);
    return f;
  }
  void sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

 private:
  xcb_connection_t* c_;
  xcb_screen_t* screen_;
};

class X11ScreenWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(x.display().empty()) << x.error();
    ASSERT_TRUE(client.ok());
  }
  const WindowInfo* find(const std::vector<WindowInfo>& list, xcb_window_t w) {
    for (const auto& i : list) {
      if (i.id == w) return &i;
    }
    return nullptr;
  }
  testing::XServer& x = testing::shared_x_server();
  TestClient client;
  Screen& screen = system_screen();
};

TEST_F(X11ScreenWindows, RootChildrenTopFirstWithTheirKinds) {
  xcb_window_t normal = client.window();
  client.text(normal, "_NET_WM_NAME", "UTF8_STRING", "Grüße — Notes");
  client.u32(normal, "_NET_WM_PID", XCB_ATOM_CARDINAL, {static_cast<uint32_t>(getpid())});
  xcb_window_t legacy = client.window();
  client.text(legacy, "WM_NAME", "STRING", "caf\xe9");
  xcb_window_t popup = client.window(true);
  xcb_window_t dock = client.window();
  client.u32(dock, "_NET_WM_WINDOW_TYPE", XCB_ATOM_ATOM, {client.atom("_NET_WM_WINDOW_TYPE_DOCK")});
  xcb_window_t dialog = client.window();
  client.u32(dialog, "_NET_WM_WINDOW_TYPE", XCB_ATOM_ATOM,
             {client.atom("_NET_WM_WINDOW_TYPE_UTILITY"), client.atom("_NET_WM_WINDOW_TYPE_DIALOG")});
  xcb_window_t skipped = client.window();
  client.u32(skipped, "_NET_WM_STATE", XCB_ATOM_ATOM, {client.atom("_NET_WM_STATE_SKIP_TASKBAR")});
  xcb_window_t hidden = client.window(false, false);
  client.raise(normal);

  auto list = screen.windows();
  ASSERT_TRUE(list) << list.error();
  ASSERT_GE(list->size(), 7u);
  EXPECT_EQ(list->front().id, normal);  // raised last: on top
  // The rest in reverse creation order.
  std::vector<xcb_window_t> order;
  for (const auto& w : *list) order.push_back(w.id);
  auto pos = [&](xcb_window_t w) { return std::find(order.begin(), order.end(), w) - order.begin(); };
  EXPECT_LT(pos(hidden), pos(skipped));
  EXPECT_LT(pos(skipped), pos(legacy));

  struct Case {
    xcb_window_t w;
    bool visible, tool;
  } cases[] = {{normal, true, false}, {legacy, true, false}, {popup, true, true},     {dock, true, true},
               {dialog, true, false}, {skipped, true, true}, {hidden, false, false}};
  for (const auto& c : cases) {
    const WindowInfo* info = find(*list, c.w);
    ASSERT_TRUE(info) << c.w;
    EXPECT_EQ(info->visible, c.visible) << c.w;
    EXPECT_EQ(info->tool_window, c.tool) << c.w;
  }
  const WindowInfo* n = find(*list, normal);
  EXPECT_EQ(n->rect, (WindowRect{10, 20, 300, 200}));
  EXPECT_EQ(n->pid, getpid());
  EXPECT_FALSE(find(*list, legacy)->pid);

  EXPECT_EQ(screen.window_title(normal).value(), "Grüße — Notes");
  EXPECT_EQ(screen.window_title(legacy).value(), "café");
  EXPECT_EQ(screen.window_title(popup).value(), "");
  EXPECT_EQ(screen.window_process_name(normal), "nelvo_tests");
  EXPECT_FALSE(screen.window_process_name(legacy));

  client.destroy(legacy);
  auto gone = screen.window_title(legacy);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "the window title could not be read: BadWindow");
}

TEST_F(X11ScreenWindows, TheWindowManagersStackingListWinsAndIsReversed) {
  xcb_window_t a = client.window();
  xcb_window_t b = client.window();
  client.window();  // not managed: not listed
  client.u32(client.root(), "_NET_CLIENT_LIST_STACKING", XCB_ATOM_WINDOW, {b, a});  // bottom to top
  auto list = screen.windows();
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, a);
  EXPECT_EQ((*list)[1].id, b);
  client.remove(client.root(), "_NET_CLIENT_LIST_STACKING");
}

TEST_F(X11ScreenWindows, ActivationGivesTheFocusOrSaysWhyNot) {
  xcb_window_t a = client.window();
  xcb_window_t b = client.window();
  ASSERT_TRUE(screen.activate_window(a));
  EXPECT_EQ(client.focus(), a);
  ASSERT_TRUE(screen.activate_window(b));
  EXPECT_EQ(client.focus(), b);
  // An unmapped window cannot take the focus.
  xcb_window_t hidden = client.window(false, false);
  auto refused = screen.activate_window(hidden);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the window could not be activated: BadMatch");
}

}  // namespace
}  // namespace nelvo::sys
