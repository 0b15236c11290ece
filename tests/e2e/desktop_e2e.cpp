// The window subsystem on a real X desktop of the test's own: Xvfb with
// openbox and a dock that keeps the bottom 40 pixels, the program in this
// process with its GTK shell, read back through a separate X client.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <future>

#include "base/crypto.hpp"
#include "base/image.hpp"
#include "base/log.hpp"
#include "chrome.hpp"
#include "config/config.hpp"
#include "config/load.hpp"
#include "config/save.hpp"
#include "gate.hpp"
#include "lib/app.hpp"
#include "platform/account.hpp"
#include "platform/session.hpp"
#include "program.hpp"
#include "support/app_fixture.hpp"
#include "support/ask_fixture.hpp"
#include "support/child.hpp"
#include "support/hosted_service.hpp"
#include "support/status_watcher.hpp"
#include "support/x_window.hpp"
#include "sys/data_protection.hpp"
#include "sys/folders.hpp"
#include "sys/process.hpp"
#include "windows/pool.hpp"
#include "x_client.hpp"

namespace nelvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using shell::Json;
using testing::XRect;

constexpr const char* kBar = "Orlendo — 工作区";
constexpr const char* kAlert = "Orlendo — 提示";
constexpr auto kWait = 20s;

// The program's environment inside `root`, signed out, onboarded, with the
// second side button bound to the screenshot.
struct Desktop {
  explicit Desktop(bool own_bus = false) {
    for (auto [name, value] : testing::isolated_env(root.path())) {
      if (own_bus && name == "DBUS_SESSION_BUS_ADDRESS") continue;
      env.push_back(std::make_unique<testing::ScopedEnv>(name, value));
    }
    config::Config record = config::default_config();
    record.app.onboarding_done = true;
    record.mouse_bindings.xbutton2 = config::MouseBindingAction::Capture;
    fs::create_directories(root / "data");
    saved = config::save(record, config::config_path(root / "data"));
  }
  testing::TempDir root;
  std::vector<std::unique_ptr<testing::ScopedEnv>> env;
  base::Result<void> saved;
  testing::XDesktop x;
};

// Signs the hosted account in as a resume would and waits for the bar.
void sign_in(shell::gtk::GtkShell& shell, testing::XClient& x) {
  platform::replace_session(testing::hosted_session("tok"));
  gate::mark_account_ready(shell, lib::managed_state().get());
  ASSERT_TRUE(testing::eventually([&] { return x.viewable(kBar); }, kWait)) << "the bar did not show";
}

std::string invoke(const std::string& command, const Json& args = Json::object()) {
  return "return await window.__ORLENDO__.invoke(" + Json(command).dump() + ", " + args.dump() + ")";
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

TEST(X11Desktop, StartupWindowsPanelPreferencesAndClickThrough) {
  Desktop d;
  ASSERT_TRUE(d.x.ok()) << d.x.error();
  ASSERT_TRUE(d.saved) << d.saved.error();
  testing::XClient x;
  ASSERT_TRUE(x.open_window("below", {100, 100, 400, 300}));
  // The bar's page is drawn before its window shows, and on entering the
  // workspace it would open the panel and size it to its card at once; the
  // test moves the bar itself.
  auto own_moves = [](shell::Shell&, shell::InvokeRequest& req, const shell::Reply& reply) {
    if (req.command != "window_set_bar_expanded" && req.command != "window_set_chat_open" &&
        req.command != "window_adjust_height") {
      return false;
    }
    reply(nullptr);
    return true;
  };
  int code = testing::run_program([&](shell::gtk::GtkShell& shell, const base::Result<void>& setup) {
    ASSERT_TRUE(setup) << setup.error();
    EXPECT_EQ(x.work_area(), (XRect{0, 0, 1920, 1040}));
    // Built hidden; the bar shows once the workspace opens.
    EXPECT_FALSE(x.viewable(kBar));
    EXPECT_FALSE(x.viewable("Orlendo — 提示"));
    sign_in(shell, x);
    EXPECT_EQ(x.geometry(kBar), (XRect{874, 488, 172, 64})) << "centred in the work area above the dock";
    auto state = x.net_wm_state(kBar);
    EXPECT_TRUE(contains(state, "_NET_WM_STATE_ABOVE"));
    EXPECT_TRUE(contains(state, "_NET_WM_STATE_SKIP_TASKBAR"));
    EXPECT_EQ(x.net_wm_desktop(kBar), 0xFFFFFFFFUL) << "on every workspace";
    EXPECT_EQ(x.normal_hints(kBar), (testing::XSizeLimits{172, 64, 172, 64}));
    auto stack = x.stacking();
    auto bar_at = std::find(stack.begin(), stack.end(), kBar), below_at = std::find(stack.begin(), stack.end(), "below");
    ASSERT_NE(bar_at, stack.end());
    ASSERT_NE(below_at, stack.end());
    EXPECT_GT(bar_at, below_at) << "the bar stays above";

    // A position save on the main thread while a worker opens the panel: the
    // worker hands the pool section over instead of holding the lock.
    auto& s = lib::managed_state().get();
    ASSERT_TRUE(shell.run_on_main([&shell, &s] { chrome::save_bar_position(shell, s); }));
    s.services.windows.set_chat_open(true);
    std::vector<XRect> frames;
    XRect panel{660, 364, 600, 312};
    ASSERT_TRUE(testing::eventually(
        [&] {
          if (auto g = x.geometry(kBar); g && (frames.empty() || !(*g == frames.back()))) frames.push_back(*g);
          return !frames.empty() && frames.back() == panel;
        },
        5s))
        << "the panel did not open";
    EXPECT_GE(frames.size(), 2u) << "animated";
    for (size_t i = 1; i < frames.size(); ++i) {
      EXPECT_GE(frames[i].width, frames[i - 1].width);
      EXPECT_GE(frames[i].height, frames[i - 1].height);
    }
    EXPECT_EQ(x.normal_hints(kBar), (testing::XSizeLimits{600, 312, 600, 624}));
    EXPECT_EQ(testing::script(shell, "return 1"), 1) << "the main thread answers";

    // A minimized bar is restored: the reveal's checks wait for the window manager.
    base::log::Capture logs;
    ASSERT_TRUE(x.iconify(kBar));
    ASSERT_TRUE(testing::eventually([&] { return !x.viewable(kBar); }, kWait));
    testing::script(shell, invoke("window_focus_bar"));
    EXPECT_TRUE(testing::eventually([&] { return x.viewable(kBar); }, kWait)) << "restored";
    auto& pool = *windows::pool_of(s.window_host);
    pool.wait_idle();
    EXPECT_FALSE(logs.contains("window restore/focus failed")) << "confirmed once the window manager restored it";

    // The settings stay above the bar and off the taskbar.
    testing::script(shell, invoke("window_show_settings"));
    ASSERT_TRUE(testing::eventually([&] { return x.viewable("Orlendo — 设置"); }, kWait));
    EXPECT_EQ(x.transient_for("Orlendo — 设置"), kBar);
    EXPECT_TRUE(contains(x.net_wm_state("Orlendo — 设置"), "_NET_WM_STATE_SKIP_TASKBAR"));

    // Click-through is the bar's input shape, read back from the server.
    EXPECT_GT(x.input_rectangles(kBar).value_or(0), 0);
    Json on = testing::script(shell, invoke("desktop_privacy_toggle_mouse"));
    EXPECT_EQ(on["click_through"], true) << on.dump();
    EXPECT_EQ(on["capture_supported"], false);
    EXPECT_EQ(on["capture_active"], false) << "nothing is hidden from other programs' captures";
    EXPECT_EQ(x.input_rectangles(kBar), 0);
    Json off = testing::script(shell, invoke("desktop_privacy_toggle_mouse"));
    EXPECT_EQ(off["click_through"], false) << off.dump();
    EXPECT_GT(x.input_rectangles(kBar).value_or(0), 0);
  }, own_moves);
  EXPECT_EQ(code, 0);
  platform::replace_session({});
}

// Written mode's full-screen capture from the bar page: another program's
// window in its colour, the bar itself black; the picker lists that window.
TEST(X11Desktop, AFullScreenCaptureShowsOtherProgramsButNotTheBar) {
  Desktop d;
  ASSERT_TRUE(d.x.ok()) << d.x.error();
  ASSERT_TRUE(d.saved) << d.saved.error();
  testing::XClient x;
  testing::ForeignWindow other("Colour sheet", 100, 150, 500, 400, 0x20c040);
  ASSERT_NE(other.id(), 0u) << other.error();
  int code = testing::run_program([&](shell::gtk::GtkShell& shell, const base::Result<void>& setup) {
    ASSERT_TRUE(setup) << setup.error();
    sign_in(shell, x);
    ASSERT_TRUE(testing::eventually([&] { return x.viewable("Colour sheet"); }, kWait));
    auto sheet = x.geometry("Colour sheet");
    auto bar = x.geometry(kBar);
    ASSERT_TRUE(sheet && bar);

    Json list = testing::script(shell, invoke("capture_pick_list"));
    ASSERT_TRUE(list.is_array()) << list.dump();
    EXPECT_EQ(list[0]["kind"], "display");
    bool listed = false;
    for (const auto& c : list) {
      if (c["label"] != "Colour sheet") continue;
      listed = true;
      EXPECT_EQ(c["id"], "w:" + std::to_string(other.id()));
      EXPECT_EQ(c["sub"], "x-window");
    }
    EXPECT_TRUE(listed) << list.dump();
    for (const auto& c : list) EXPECT_NE(c["label"], kBar) << "our own windows are never offered";

    Json shot = testing::script(shell, invoke("written_capture_fullscreen"));
    ASSERT_TRUE(shot.is_object()) << shot.dump();
    EXPECT_EQ(shot["id"], 1);
    EXPECT_EQ(shot["name"], "截图-1.jpg");
    EXPECT_EQ(shot["width"], 1920);
    EXPECT_EQ(shot["height"], 1080);
    auto jpeg = base::crypto::base64_decode(shot["jpegBase64"].get<std::string>());
    ASSERT_TRUE(jpeg);
    auto rgb = base::image::decode_jpeg_rgb(*jpeg);
    ASSERT_TRUE(rgb);
    auto at = [&](int px, int py) {
      size_t i = (size_t(py) * rgb->width + px) * 3;
      return std::array<int, 3>{rgb->rgb[i], rgb->rgb[i + 1], rgb->rgb[i + 2]};
    };
    auto near = [](std::array<int, 3> got, std::array<int, 3> want) {
      for (int c = 0; c < 3; ++c) {
        if (std::abs(got[c] - want[c]) > 12) return false;
      }
      return true;
    };
    auto sheet_px = at(sheet->x + sheet->width / 2, sheet->y + sheet->height / 2);
    EXPECT_TRUE(near(sheet_px, {0x20, 0xc0, 0x40})) << sheet_px[0] << "," << sheet_px[1] << "," << sheet_px[2];
    auto bar_px = at(bar->x + bar->width / 2, bar->y + bar->height / 2);
    EXPECT_TRUE(near(bar_px, {0, 0, 0})) << bar_px[0] << "," << bar_px[1] << "," << bar_px[2];

    // A region selection: the region window stands over the whole display.
    EXPECT_EQ(testing::script(shell, invoke("written_region_begin")), 2);
    constexpr const char* kRegion = "Orlendo — 屏幕选区";
    EXPECT_TRUE(testing::eventually([&] { return x.viewable(kRegion); }, kWait));
    EXPECT_TRUE(testing::eventually([&] { return x.geometry(kRegion) == XRect{0, 0, 1920, 1080}; }, kWait))
        << "region at " << (x.geometry(kRegion) ? x.geometry(kRegion)->width : -1);
    testing::script(shell, invoke("written_region_cancel"));
    EXPECT_TRUE(testing::eventually([&] { return !x.viewable(kRegion); }, kWait));
  });
  EXPECT_EQ(code, 0);
}

TEST(X11Desktop, CtrlBHidesAndShowsTheWorkspace) {
  Desktop d;
  ASSERT_TRUE(d.x.ok()) << d.x.error();
  testing::XClient x;
  int code = testing::run_program([&](shell::gtk::GtkShell& shell, const base::Result<void>& setup) {
    ASSERT_TRUE(setup) << setup.error();
    sign_in(shell, x);
    ASSERT_TRUE(testing::press_keys({"Control_L", "b"}));
    EXPECT_TRUE(testing::eventually([&] { return !x.viewable(kBar); }, kWait));
    EXPECT_TRUE(lib::managed_state().get().workspace_hidden.load());
    ASSERT_TRUE(testing::press_keys({"Control_L", "b"}));
    EXPECT_TRUE(testing::eventually([&] { return x.viewable(kBar); }, kWait));
  });
  EXPECT_EQ(code, 0);
  platform::replace_session({});
}

TEST(X11Desktop, SideButtonNineIsSwallowedAndEightReplayed) {
  Desktop d;
  ASSERT_TRUE(d.x.ok()) << d.x.error();
  testing::XClient x;
  ASSERT_TRUE(x.open_window("below", {100, 100, 400, 300}));
  int code = testing::run_program([&](shell::gtk::GtkShell& shell, const base::Result<void>& setup) {
    ASSERT_TRUE(setup) << setup.error();
    sign_in(shell, x);
    testing::script(shell, "window.__heard = []; await window.__ORLENDO__.listen('written:action',"
                           " (p) => window.__heard.push(p)); return true");
    x.move_pointer(300, 250);
    x.click(9);
    Json heard = testing::script(shell,
                                 "for (let i = 0; i < 200 && !window.__heard.length; ++i)"
                                 " await new Promise((r) => setTimeout(r, 25)); return window.__heard");
    EXPECT_EQ(heard, (Json::array({Json{{"action", "capture"}}})));
    x.click(8);
    EXPECT_TRUE(testing::eventually(
        [&] {
          auto b = x.pressed_buttons();
          return std::find(b.begin(), b.end(), 8) != b.end();
        },
        kWait))
        << "button 8 reaches the window below";
    auto buttons = x.pressed_buttons();
    EXPECT_EQ(std::count(buttons.begin(), buttons.end(), 9), 0) << "button 9 was swallowed";
    EXPECT_EQ(testing::script(shell, "return window.__heard.length"), 1);
  });
  EXPECT_EQ(code, 0);
  platform::replace_session({});
}

TEST(X11Desktop, TrayMenuIsExportedWithItsShortcuts) {
  testing::StatusNotifierWatcher watcher;
  Desktop d(true);
  ASSERT_TRUE(d.x.ok()) << d.x.error();
  int code = testing::run_program([&](shell::gtk::GtkShell&, const base::Result<void>& setup) {
    ASSERT_TRUE(setup) << setup.error();
    ASSERT_TRUE(watcher.wait_item(kWait)) << "no tray item registered";
    nlohmann::json layout;
    ASSERT_TRUE(testing::eventually(
        [&] {
          auto l = watcher.menu_layout();
          if (l && l->value("children", nlohmann::json::array()).size() == 10) layout = *l;
          return !layout.is_null();
        },
        kWait))
        << (watcher.menu_layout() ? watcher.menu_layout()->dump() : watcher.menu_layout().error());
    const auto& items = layout["children"];
    EXPECT_EQ(items[0]["label"], "显示/隐藏工作区");
    EXPECT_EQ(items[0]["shortcut"], (nlohmann::json::array({nlohmann::json::array({"Control", "b"})}))) << items[0].dump();
    EXPECT_EQ(items[2]["shortcut"], (nlohmann::json::array({nlohmann::json::array({"Control", "Shift", "h"})}))) << items[2].dump();
    EXPECT_EQ(items[4]["type"], "separator");
    EXPECT_EQ(items[5]["label"], "位置");
    ASSERT_EQ(items[5]["children"].size(), 6u) << items[5].dump();
    int checked = 0;
    for (const auto& p : items[5]["children"]) {
      if (p.value("toggle-type", "") == "checkmark" && p.value("toggle-state", 0) == 1) ++checked;
    }
    EXPECT_EQ(checked, 1) << "one position is checked";
    EXPECT_EQ(items[6]["label"], "锁定工作区位置");
    EXPECT_EQ(items[6]["toggle-type"], "checkmark");
    EXPECT_EQ(items[8]["shortcut"], (nlohmann::json::array({nlohmann::json::array({"Control", "comma"})})));
    EXPECT_EQ(items[9]["label"], "退出 Orlendo");
    EXPECT_FALSE(items[9].contains("shortcut"));
  });
  EXPECT_EQ(code, 0);
}

// The real program started a second time with a link hands it to the running one.
sys::WaitResult launch_with(const std::string& link) {
  sys::ProcessSpec spec;
  spec.program = NELVO_ORLENDO_BIN;
  spec.args = {link};
  auto child = sys::Process::spawn(spec);
  EXPECT_TRUE(child) << (child ? "" : child.error());
  if (!child) return {};
  auto done = child->wait(kWait);
  EXPECT_TRUE(done && done->state == sys::IoState::Ok) << "the second launch did not end";
  return done ? *done : sys::WaitResult{};
}

TEST(X11Desktop, ASecondLaunchAsksItsLinkWhenSignedIn) {
  Desktop d;
  ASSERT_TRUE(d.x.ok()) << d.x.error();
  testing::HostedService service;
  service.set("POST", "/v1/assist/written",
              testing::ServiceReply(200, testing::chat_stream({"你好"}), "text/event-stream"));
  // A stored session, as a sign-in leaves it; the page resumes it.
  ASSERT_TRUE(testing::store_signed_in_session(service));
  testing::XClient x;
  base::log::Capture logs;
  Json seen;
  int code = testing::run_program(
      [&](shell::gtk::GtkShell& shell, const base::Result<void>& setup) {
        ASSERT_TRUE(setup) << setup.error();
        EXPECT_EQ(testing::script(shell, testing::next_event_after("app:state", "window.__ORLENDO__.invoke('platform_resume', {})")),
                  (Json{{"gate", "main"}}));
        ASSERT_TRUE(testing::eventually([&] { return x.viewable(kBar); }, kWait)) << "the bar did not show";
        testing::script(shell,
                        "const api = window.__ORLENDO__; window.__runs = []; let ended;"
                        " window.__over = new Promise((r) => { ended = r; });"
                        " await api.listen('ask:state', (p) => { if (p.state === 'loading') window.__runs.push(p);"
                        "   if (p.state === 'idle') ended(); });"
                        " return true");
        EXPECT_EQ(launch_with("orlendo://ASK?text=%E4%BD%A0").status.code, 0);
        seen = testing::script(shell,
                               "const api = window.__ORLENDO__; await window.__over;"
                               " const sessions = await api.invoke('session_list', {});"
                               " const rows = await api.invoke('session_get', {id: window.__runs[0].session_id});"
                               " return {runs: window.__runs.length, sessions: sessions.length, rows};");
        EXPECT_FALSE(logs.contains("deeplink: ask gated off"));
      },
      {}, lib::instance_name());
  EXPECT_EQ(code, 0);
  ASSERT_TRUE(seen.is_object()) << seen.dump();
  EXPECT_EQ(seen["runs"], 1) << "one question asked";
  EXPECT_EQ(seen["sessions"], 1) << seen.dump();
  const Json rows = seen["rows"];
  ASSERT_EQ(rows.size(), 2u) << rows.dump();
  EXPECT_EQ(rows[0]["role"], "user");
  EXPECT_EQ(rows[0]["content"], "你");
  EXPECT_EQ(rows[1]["content"], "你好");
  auto asked = service.requests_to("POST", "/v1/assist/written");
  ASSERT_GE(asked.size(), 1u);
  EXPECT_NE(asked[0].body.find("你"), std::string::npos);
  platform::replace_session({});
}

TEST(X11Desktop, ASecondLaunchSignedOutOnlyWarns) {
  Desktop d;
  ASSERT_TRUE(d.x.ok()) << d.x.error();
  std::map<std::string, std::string> env{{"ORLENDO_LOG", "nelvo_lib=info"}};
  testing::Child first({NELVO_ORLENDO_BIN}, env);
  ASSERT_TRUE(first.wait_stderr_contains("setup: started", kWait)) << first.stderr_text();
  testing::Child second({NELVO_ORLENDO_BIN, "orlendo://ASK?text=%E4%BD%A0"}, env);
  EXPECT_EQ(second.wait(kWait), 0) << second.stderr_text();
  EXPECT_TRUE(first.wait_stderr_contains("deeplink: ask gated off (gate = NeedsPermission)", kWait))
      << first.stderr_text();
  EXPECT_EQ(first.stderr_text().find("ask pipeline is not built"), std::string::npos);
  first.terminate();
  EXPECT_EQ(first.wait(kWait), 0) << first.stderr_text();
}

// What the X server shows of the window, saved as the e2e screen `name`, is
// soon more than a blank rectangle.
void expect_drawn_on_screen(testing::XClient& x, const char* title, const std::string& name) {
  auto at = x.geometry(title);
  ASSERT_TRUE(at) << title;
  std::string png = testing::screen_path(name);
  EXPECT_TRUE(testing::eventually([&] { return x.save_screen(*at, png) && testing::png_colours(png) > 8; }, kWait))
      << title << " shows nothing of its page on screen: " << png;
}

// Right after start-up, while the toast's page still waits for its window to
// show: a toast maps only once its page shows the message, then slides the
// last 10 pixels into place.
TEST(X11Desktop, AToastRaisedWhileThePagesWaitMapsWithItsPageAndSlidesAfter) {
  Desktop d;
  ASSERT_TRUE(d.x.ok()) << d.x.error();
  testing::XClient x;
  base::log::Capture logs;
  int code = testing::run_program([&](shell::gtk::GtkShell& shell, const base::Result<void>& setup) {
    ASSERT_TRUE(setup) << setup.error();
    auto at_map = testing::watch_map(
        shell, kAlert, "const card = document.querySelector('[role=alert]'); return card ? card.textContent : null");
    double raised = std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
    std::promise<base::Result<Json>> replied;
    lib::invoke_handler(shell, {"bar", "alert_show", Json{{"message", "导出失败"}}, std::nullopt},
                        [&replied](base::Result<Json> r) { replied.set_value(std::move(r)); });
    auto reply = replied.get_future().get();
    ASSERT_TRUE(reply) << reply.error();
    auto seen = at_map.recv_for(kWait);
    ASSERT_TRUE(seen) << "the toast did not map";
    EXPECT_FALSE(seen->mapped_before);
    ASSERT_TRUE(seen->checked.is_string()) << "no message on the page at the map: " << seen->checked.dump();
    EXPECT_NE(seen->checked.get<std::string>().find("导出失败"), std::string::npos) << seen->checked.dump();
    // The toast's page started loading with the toast: the pages still waited.
    EXPECT_GT(testing::script(shell, "return performance.timeOrigin", "alert").get<double>(), raised);
    EXPECT_TRUE(testing::eventually(
        [&] {
          auto g = x.geometry(kAlert);
          return g && g->y == seen->y + 10;
        },
        kWait))
        << "the slide did not start at the map (y " << seen->y << " then)";
    expect_drawn_on_screen(x, kAlert, "toast-at-start");
    EXPECT_FALSE(logs.contains("shown before its page drew"));
  });
  EXPECT_EQ(code, 0);
}

// Signed in, a link the program starts with waits for the start's resume:
// asked once the workspace opens, refused (with the warning) only once the
// service has rejected the session.
struct LinkAtStart {
  const char* name;
  int me_status;
  bool asked;
};

class LinkAtStartE2E : public ::testing::TestWithParam<LinkAtStart> {};

TEST_P(LinkAtStartE2E, WaitsForTheResume) {
  Desktop d;
  ASSERT_TRUE(d.x.ok()) << d.x.error();
  testing::HostedService service;
  if (GetParam().me_status != 200) service.set("GET", "/v1/me", testing::ServiceReply(GetParam().me_status, "{}"));
  service.set("POST", "/v1/assist/written",
              testing::ServiceReply(200, testing::chat_stream({"你好"}), "text/event-stream"));
  ASSERT_TRUE(testing::store_signed_in_session(service));
  base::log::Capture logs;
  int code = testing::run_program(
      [&](shell::gtk::GtkShell& shell, const base::Result<void>& setup) {
        ASSERT_TRUE(setup) << setup.error();
        if (GetParam().asked) {
          ASSERT_TRUE(testing::eventually([&] { return !service.requests_to("POST", "/v1/assist/written").empty(); },
                                          kWait))
              << "the link's question was not asked";
          EXPECT_NE(service.requests_to("POST", "/v1/assist/written")[0].body.find("你"), std::string::npos);
          EXPECT_FALSE(logs.contains("deeplink: ask gated off"));
        } else {
          ASSERT_TRUE(testing::eventually([&] { return logs.contains("deeplink: ask gated off (gate = NeedsPermission)"); },
                                          kWait));
          auto checks = service.requests_to("GET", "/v1/me");
          EXPECT_EQ(checks.size(), 1u) << "refused before the service answered";
          // The sign-in window shows for the rejected session.
          EXPECT_TRUE(testing::page_wait(shell, "prefs", "document.querySelector('.account-form')"));
          EXPECT_TRUE(service.requests_to("POST", "/v1/assist/written").empty());
        }
      },
      {}, "", {"orlendo", "orlendo://ask?text=%E4%BD%A0"});
  EXPECT_EQ(code, 0);
}

INSTANTIATE_TEST_SUITE_P(Resumes, LinkAtStartE2E,
                         ::testing::Values(LinkAtStart{"Accepted", 200, true}, LinkAtStart{"Rejected", 401, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A second launch with a link while the service holds the start's resume:
// nothing shows until it ends, and then the question is asked.
TEST(X11Desktop, ASecondLaunchDuringTheResumeAsksOnceTheWorkspaceOpens) {
  Desktop d;
  ASSERT_TRUE(d.x.ok()) << d.x.error();
  testing::HostedService service;
  service.set("GET", "/v1/me", testing::ServiceReply::hanging());
  service.set("POST", "/v1/assist/written",
              testing::ServiceReply(200, testing::chat_stream({"你好"}), "text/event-stream"));
  ASSERT_TRUE(testing::store_signed_in_session(service));
  testing::XClient x;
  std::optional<base::Receiver<testing::MapSeen>> maps;
  int code = testing::run_program(
      [&](shell::gtk::GtkShell&, const base::Result<void>& setup) {
        ASSERT_TRUE(setup) << setup.error();
        ASSERT_TRUE(testing::eventually([&] { return !service.requests_to("GET", "/v1/me").empty(); }, kWait))
            << "the page did not resume";
        EXPECT_EQ(launch_with("orlendo://ask?text=%E4%BD%A0").status.code, 0);
        // The hand-over has been taken (the second launch waited for it) and kept.
        EXPECT_TRUE(service.requests_to("POST", "/v1/assist/written").empty());
        service.set("GET", "/v1/me",
                    testing::ServiceReply::json(200, {{"id", testing::HostedService::kAccountId}}));
        service.release_hangs();
        ASSERT_TRUE(testing::eventually([&] { return !service.requests_to("POST", "/v1/assist/written").empty(); },
                                        kWait))
            << "the link's question was not asked";
        EXPECT_TRUE(testing::eventually([&] { return x.viewable(kBar); }, kWait));
        while (auto m = maps->try_recv()) EXPECT_NE(m->title, "Orlendo — 登录") << "the sign-in window showed";
      },
      {}, lib::instance_name(), {},
      [&](shell::gtk::GtkShell&) { maps = testing::watch_every_map(testing::kMountedCheck); });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(service.requests_to("POST", "/v1/assist/written").size(), 1u);
}

// Gone, or ended and waiting to be reaped.
bool ended(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string id, comm, state;
  return !(stat >> id >> comm >> state) || state == "Z";
}

// The names of those of `pids` still running.
std::string still_running(const std::vector<int>& pids) {
  std::string names;
  for (int pid : pids) {
    if (!ended(pid)) names += std::to_string(pid) + " ";
  }
  return names;
}

// Set for the child run of the toast's quit test.
constexpr const char* kToastQuitChildEnv = "NELVO_E2E_TOAST_QUIT_CHILD";

// The program as the toast's quit test runs it: the toast raised while its
// page hears of no alert (so it mounts nothing and the map waits), then a
// quit; it tells its web and network processes first.
TEST(X11Desktop, AQuitWhileTheToastWaitsChildRun) {
  if (!std::getenv(kToastQuitChildEnv)) {
    GTEST_SKIP() << "runs only as the child of X11Desktop.AQuitWhileTheToastWaitsForItsPageEndsAtOnce";
  }
  auto [asked_tx, asked] = base::channel<bool>(1);
  auto hold_alert = [asked_tx = std::move(asked_tx)](shell::Shell&, shell::InvokeRequest& req,
                                                     const shell::Reply& reply) mutable {
    if (req.command != "alert_current") return false;
    reply(nullptr);
    (void)asked_tx.try_send(true);
    return true;
  };
  int code = testing::run_program(
      [&](shell::gtk::GtkShell& shell, const base::Result<void>& setup) {
        ASSERT_TRUE(setup) << setup.error();
        std::promise<base::Result<Json>> replied;
        lib::invoke_handler(shell, {"bar", "alert_show", Json{{"message", "导出失败"}}, std::nullopt},
                            [&replied](base::Result<Json> r) { replied.set_value(std::move(r)); });
        ASSERT_TRUE(replied.get_future().get());
        ASSERT_TRUE(asked.recv_for(kWait)) << "the toast's page did not ask for its alert";
        std::string engine;
        for (int pid : testing::children_named(getpid(), "WebKit")) engine += " " + std::to_string(pid);
        std::cerr << "phase: quitting" << engine << std::endl;
      },
      hold_alert);
  EXPECT_EQ(code, 0);
}

// The program and its web and network processes end at once after the quit,
// while the toast's page is still held: well before the limits of its show.
TEST(X11Desktop, AQuitWhileTheToastWaitsForItsPageEndsAtOnce) {
  Desktop d;
  ASSERT_TRUE(d.x.ok()) << d.x.error();
  testing::Child child({fs::read_symlink("/proc/self/exe").string(),
                        "--gtest_filter=X11Desktop.AQuitWhileTheToastWaitsChildRun"},
                       {{kToastQuitChildEnv, "1"}});
  ASSERT_TRUE(child.wait_stderr_contains("phase: quitting", kWait)) << child.stderr_text();
  auto quit = std::chrono::steady_clock::now();
  const std::string err = child.stderr_text(), marker = "phase: quitting";
  auto at = err.find(marker) + marker.size();
  std::istringstream line(err.substr(at, err.find('\n', at) - at));
  std::vector<int> engine;
  for (int pid; line >> pid;) engine.push_back(pid);
  EXPECT_GE(engine.size(), 2u) << "no web and network process: " << err;
  auto code = child.wait(7s);
  ASSERT_TRUE(code) << "the program outlived the quit\n" << child.stderr_text();
  EXPECT_EQ(*code, 0) << child.stderr_text();
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(quit + 7s - std::chrono::steady_clock::now());
  EXPECT_TRUE(testing::eventually([&] { return std::all_of(engine.begin(), engine.end(), ended); }, left))
      << "the web or network process outlived the quit: " << still_running(engine);
}

// A second launch, which only hands its link over, starts no web process:
// the test holds the instance's socket and looks at the launch's child
// processes before it answers the hand-over.
TEST(X11Desktop, ASecondLaunchStartsNoWebProcess) {
  Desktop d;
  ASSERT_TRUE(d.x.ok()) << d.x.error();
  std::string name = lib::instance_name();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  name = name.substr(0, sizeof(addr.sun_path) - 2);
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  int listening = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listening, 0);
  ASSERT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&addr), len), 0) << std::strerror(errno);
  ASSERT_EQ(::listen(listening, 1), 0);
  sys::ProcessSpec spec;
  spec.program = NELVO_ORLENDO_BIN;
  spec.args = {"orlendo://ask?text=hi"};
  auto launch = sys::Process::spawn(spec);
  ASSERT_TRUE(launch) << launch.error();
  pollfd p{listening, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 20000), 1) << "the second launch did not hand over";
  int client = accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(client, 0);
  std::string line;
  char buf[4096];
  pollfd c{client, POLLIN, 0};
  while (line.find('\n') == std::string::npos && poll(&c, 1, 20000) > 0) {
    ssize_t n = read(client, buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  EXPECT_TRUE(testing::children_named(launch->pid(), "WebKit").empty()) << "a web process runs for the hand-over";
  (void)!send(client, "ok\n", 3, MSG_NOSIGNAL);
  close(client);
  close(listening);
  EXPECT_NE(line.find("orlendo://ask?text=hi"), std::string::npos) << line;
  auto done = launch->wait(kWait);
  ASSERT_TRUE(done && done->state == sys::IoState::Ok) << "the second launch did not end";
  EXPECT_EQ(done->status.code, 0);
}

// A link the program starts with focuses the bar while its page still waits
// (signed out, no page of it loaded): the bar maps only with its page drawn.
TEST(X11Desktop, ALinkAtStartShowsTheWaitingBarOnlyWithItsPage) {
  Desktop d;
  ASSERT_TRUE(d.x.ok()) << d.x.error();
  testing::XClient x;
  base::log::Capture logs;
  int code = testing::run_program(
      [&](shell::gtk::GtkShell& shell, const base::Result<void>& setup) {
        ASSERT_TRUE(setup) << setup.error();
        auto at_map = testing::watch_map(shell, kBar, "return !!document.querySelector('main')");
        auto seen = at_map.recv_for(kWait);
        ASSERT_TRUE(seen) << "the bar did not map";
        EXPECT_EQ(seen->checked, true) << "the bar mapped before its page drew";
        EXPECT_TRUE(logs.contains("deeplink: ask gated off"));
        ASSERT_TRUE(testing::eventually([&] { return x.viewable(kBar); }, kWait));
        expect_drawn_on_screen(x, kBar, "bar-from-link-at-start");
        EXPECT_FALSE(logs.contains("shown before its page drew"));
      },
      {}, "", {"orlendo", "orlendo://ask?text=hi"});
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace nelvo
