#include "sys/clipboard.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <xcb/xcb.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include "support/gtk_loop.hpp"
#include "support/x_server.hpp"

namespace nelvo::sys {
namespace {

using namespace std::chrono_literals;

// Another program on the display: it owns the clipboard with its own text,
// or asks whoever owns it for the text. Runs on its own thread and connection.
class OtherClient {
 public:
  OtherClient() : c_(xcb_connect(nullptr, nullptr)) {
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    window_ = xcb_generate_id(c_);
    const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      screen->root_visual, XCB_CW_EVENT_MASK, &mask);
    clipboard_ = atom("CLIPBOARD");
    utf8_ = atom("UTF8_STRING");
    targets_ = atom("TARGETS");
    slot_ = atom("OTHER_CLIENT_SLOT");
  }
  ~OtherClient() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    xcb_disconnect(c_);
  }

  // Takes the clipboard and serves `text` until destroyed.
  void own(std::string text) {
    text_ = std::move(text);
    xcb_set_selection_owner(c_, window_, clipboard_, XCB_CURRENT_TIME);
    sync();
    thread_ = std::thread([this] { serve(); });
  }

  // Asks the clipboard's owner for its text (runs on the caller's thread).
  std::optional<std::string> fetch() {
    xcb_convert_selection(c_, window_, clipboard_, utf8_, slot_, XCB_CURRENT_TIME);
    xcb_flush(c_);
    while (xcb_generic_event_t* ev = xcb_wait_for_event(c_)) {
      bool notify = (ev->response_type & 0x7f) == XCB_SELECTION_NOTIFY;
      auto property = notify ? reinterpret_cast<xcb_selection_notify_event_t*>(ev)->property : XCB_NONE;
      std::free(ev);
      if (!notify) continue;
      if (property == XCB_NONE) return std::nullopt;
      auto* reply = xcb_get_property_reply(c_, xcb_get_property(c_, 1, window_, slot_, XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 20), nullptr);
      std::string out(static_cast<const char*>(xcb_get_property_value(reply)), xcb_get_property_value_length(reply));
      std::free(reply);
      return out;
    }
    return std::nullopt;
  }

 private:
  xcb_atom_t atom(const char* name) {
    auto* r = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
    xcb_atom_t a = r->atom;
    std::free(r);
    return a;
  }
  void sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

  void serve() {
    while (!stop_) {
      xcb_generic_event_t* ev = xcb_poll_for_event(c_);
      if (!ev) {
        // Wakes for the next event, or to notice the stop.
        pollfd fd{xcb_get_file_descriptor(c_), POLLIN, 0};
        ::poll(&fd, 1, 50);
        continue;
      }
      if ((ev->response_type & 0x7f) == XCB_SELECTION_REQUEST) {
        auto* req = reinterpret_cast<xcb_selection_request_event_t*>(ev);
        xcb_selection_notify_event_t reply{};
        reply.response_type = XCB_SELECTION_NOTIFY;
        reply.requestor = req->requestor;
        reply.selection = req->selection;
        reply.target = req->target;
        reply.time = req->time;
        reply.property = req->property;
        if (req->target == utf8_) {
          xcb_change_property(c_, XCB_PROP_MODE_REPLACE, req->requestor, req->property, utf8_, 8,
                              static_cast<uint32_t>(text_.size()), text_.data());
        } else if (req->target == targets_) {
          xcb_atom_t offered[] = {targets_, utf8_};
          xcb_change_property(c_, XCB_PROP_MODE_REPLACE, req->requestor, req->property, XCB_ATOM_ATOM, 32, 2, offered);
        } else {
          reply.property = XCB_NONE;
        }
        xcb_send_event(c_, 0, req->requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&reply));
        xcb_flush(c_);
      }
      std::free(ev);
    }
  }

  xcb_connection_t* c_;
  xcb_window_t window_;
  xcb_atom_t clipboard_, utf8_, targets_, slot_;
  std::string text_;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

class SysClipboard : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(x.display().empty()) << x.error();
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  }
  // Runs `work` on a worker thread while this thread runs GTK's loop.
  template <class F>
  auto off_main(F work) {
    std::optional<decltype(work())> result;
    std::atomic<bool> done = false;
    std::thread worker([&] {
      result.emplace(work());
      done = true;
    });
    testing::run_gtk_until([&] { return done.load(); }, 20s);
    worker.join();
    return std::move(*result);
  }
  testing::XServer& x = testing::shared_x_server();
  Clipboard& clipboard = system_clipboard();
};

TEST_F(SysClipboard, ReadsWhatAnotherProgramCopied) {
  OtherClient other;
  other.own("von nebenan ✓");
  auto text = off_main([&] { return clipboard.read_text(); });
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "von nebenan ✓");
}

TEST_F(SysClipboard, AnotherProgramPastesWhatWeWrote) {
  auto written = off_main([&] { return clipboard.write_text("Grüße, 世界"); });
  ASSERT_TRUE(written) << written.error();
  // GTK answers the other program from its loop, so it keeps running meanwhile.
  OtherClient other;
  std::optional<std::string> pasted;
  std::atomic<bool> done = false;
  std::thread paster([&] {
    pasted = other.fetch();
    done = true;
  });
  testing::run_gtk_until([&] { return done.load(); }, 20s);
  paster.join();
  EXPECT_EQ(pasted, "Grüße, 世界");
  // And reading back gives the same.
  EXPECT_EQ(off_main([&] { return clipboard.read_text(); }).value(), "Grüße, 世界");
}

TEST_F(SysClipboard, FromTheLoopsOwnThreadItRefusesInsteadOfHanging) {
  bool refused = false;
  g_idle_add(
      [](gpointer p) -> gboolean {
        auto r = system_clipboard().read_text();
        *static_cast<bool*>(p) = !r && r.error() == "the clipboard cannot be used from the main loop's own thread";
        return G_SOURCE_REMOVE;
      },
      &refused);
  testing::run_gtk_until([&] { return refused; }, 5s);
  EXPECT_TRUE(refused);
}

}  // namespace
}  // namespace nelvo::sys
