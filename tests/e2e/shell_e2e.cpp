// The real GTK shell with the embedded pages under Xvfb: the page bridge both
// ways, refusals, the asset protocol and a screenshot.
#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <webkit2/webkit2.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>
#include <unistd.h>

#include "base/crypto.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "lib/context.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "support/child.hpp"
#include "support/http_server.hpp"
#include "sys/message_box.hpp"
#include "windows/reveal.hpp"
#include "program.hpp"
#include "x_client.hpp"

namespace nelvo {
namespace {
// The engine hands script results back without their key order: compare sorted.
using Json = nlohmann::json;
using namespace std::chrono_literals;
constexpr auto kWait = 20s;
// GTK's accessibility bridge would start a bus of its own for every shell.
const bool kNoAccessibilityBus = setenv("NO_AT_BRIDGE", "1", 1) == 0;

// Runs the shell on this (main) thread and `drive` on another; the driver ends the loop.
class ShellE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto built = shell::gtk::GtkShell::create({});
    ASSERT_TRUE(built) << built.error();
    shell = std::move(*built);
    shell->set_context(std::make_shared<shell::Context>(lib::context::build_context(lib::context::embedded_assets())));
    auto [tx, rx] = base::channel<shell::InvokeRequest>(64);
    calls_tx = std::make_unique<base::Sender<shell::InvokeRequest>>(std::move(tx));
    calls = std::make_unique<base::Receiver<shell::InvokeRequest>>(std::move(rx));
    shell->set_invoke_handler([this](shell::InvokeRequest req, shell::Reply reply) {
      if (req.command == "echo") {
        reply(Json{{"label", req.label}, {"args", req.args}});
      } else if (req.command == "bytes") {
        reply(Json(req.bytes.value_or(std::vector<uint8_t>{})));
      } else if (req.command == "later") {
        // Replies from a worker thread, as asynchronous commands do.
        std::thread([reply] { reply(Json("from a worker")); }).detach();
      } else if (req.command == "drop") {
        // Never replies; the page must still hear back.
      } else if (req.command == "report") {
        reply(nullptr);
      } else {
        reply(base::err("Command " + req.command + " not found"));
      }
      (void)calls_tx->try_send(std::move(req));
    });
  }

  void run(std::vector<shell::WindowSpec> windows, std::function<void()> drive) {
    shell->set_setup([this, windows]() -> base::Result<void> {
      for (const auto& spec : windows) {
        if (auto w = shell->create_window(spec); !w) return base::err(w.error());
      }
      return {};
    });
    std::thread driver([this, drive] {
      drive();
      shell->exit(0);
    });
    int code = shell->run(nullptr);
    driver.join();
    EXPECT_EQ(code, 0);
  }

  static shell::WindowSpec page(std::string label, std::string url) {
    shell::WindowSpec spec;
    spec.label = label;
    spec.title = label;
    spec.url = std::move(url);
    spec.width = 480;
    spec.height = 160;
    return spec;
  }

  // Hidden, its page waiting for a shown one's.
  static shell::WindowSpec waiting(const std::string& label) {
    shell::WindowSpec spec = page(label, "index.html?view=" + label);
    spec.visible = false;
    spec.page_waits = true;
    return spec;
  }

  Json script(const std::string& label, const std::string& body) {
    auto r = shell->run_script(label, body, kWait);
    EXPECT_TRUE(r) << r.error();
    return r ? Json(*r) : Json();
  }

  // The next call of `command` the invoke handler saw.
  std::optional<shell::InvokeRequest> next_call(const std::string& command) {
    auto deadline = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < deadline) {
      auto req = calls->recv_for(deadline - std::chrono::steady_clock::now());
      if (!req) return std::nullopt;
      if (req->command == command) return req;
    }
    return std::nullopt;
  }

  std::unique_ptr<shell::gtk::GtkShell> shell;
  std::unique_ptr<base::Sender<shell::InvokeRequest>> calls_tx;
  std::unique_ptr<base::Receiver<shell::InvokeRequest>> calls;
};

TEST_F(ShellE2E, PageCallsCommandsAndReceivesEvents) {
  run({page("bar", "index.html?view=bar"), page("alert", "index.html?view=alert")}, [&] {
    EXPECT_EQ(script("bar", "return await window.__ORLENDO__.invoke('echo', {x: 1, s: 'é'})"),
              (Json{{"label", "bar"}, {"args", {{"s", "é"}, {"x", 1}}}}));
    EXPECT_EQ(script("bar", "try { await window.__ORLENDO__.invoke('nope', {}); return 'resolved'; }"
                            " catch (e) { return e; }"),
              "Command nope not found");

    EXPECT_EQ(script("bar", "return await window.__ORLENDO__.invoke('bytes', new Uint8Array([1, 2, 255]))"),
              (Json{1, 2, 255}));
    EXPECT_EQ(script("bar", "return await window.__ORLENDO__.invoke('later', {})"), "from a worker");
    EXPECT_EQ(script("bar", "try { await window.__ORLENDO__.invoke('drop', {}); return 'resolved'; }"
                            " catch (e) { return e; }"),
              "Command drop gave no reply");

    // An event for one label reaches only that window; one for all reaches every window.
    const char* subscribe =
        "await window.__ORLENDO__.listen('test:ping', (p) => window.__ORLENDO__.invoke('report', p)); return true";
    EXPECT_EQ(script("bar", subscribe), true);
    EXPECT_EQ(script("alert", subscribe), true);
    ASSERT_TRUE(shell->emit_to("alert", "test:ping", Json{{"n", 1}}));
    auto first = next_call("report");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->label, "alert");
    EXPECT_EQ(first->args, (Json{{"n", 1}}));
    ASSERT_TRUE(shell->emit("test:ping", Json{{"n", 2}}));
    std::set<std::string> labels;
    for (int i = 0; i < 2; ++i) {
      auto r = next_call("report");
      ASSERT_TRUE(r);
      EXPECT_EQ(r->args, (Json{{"n", 2}}));
      labels.insert(r->label);
    }
    EXPECT_EQ(labels, (std::set<std::string>{"alert", "bar"}));
  });
}

// A hidden window whose page waits leaves it unloaded while another window's
// page loads and draws, however long: only its own show loads it.
TEST_F(ShellE2E, WaitingPagesLoadOnlyWhenTheirWindowShows) {
  run({waiting("alert"), page("bar", "index.html?view=bar")}, [&] {
    // The bar's page has drawn two frames, then stays a while longer than
    // any start-up delay would hold a waiting page back. Nothing can bring
    // the alert's page in meanwhile, so the wait cannot make this fail.
    EXPECT_EQ(script("bar", "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));"
                            " await new Promise((r) => setTimeout(r, 1500)); return 'drawn'"),
              "drawn");
    // The alert page asks for the current alert as it mounts; the bar's does not.
    while (auto call = calls->try_recv()) EXPECT_NE(call->label, "alert") << call->command;
    ASSERT_TRUE(shell->window("alert")->show());
    auto asked = next_call("alert_current");
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->label, "alert");
  });
}

// With no shown page yet, waiting in the page or showing the window loads it.
TEST_F(ShellE2E, WaitingPagesLoadWhenAwaitedOrShown) {
  run({waiting("alert"), waiting("palette")}, [&] {
    EXPECT_EQ(script("palette", "return location.search"), "?view=palette");
    // The palette's page is hidden: the alert's still waits, until its window shows.
    ASSERT_TRUE(shell->window("alert")->show());
    // The alert page asks for the current alert as it mounts.
    auto asked = next_call("alert_current");
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->label, "alert");
  });
}

// A window whose page waits maps once the page has drawn, or shows anyway at
// the limit; it counts as shown meanwhile, so a reveal does not fail. A page
// whose load fails is logged and keeps its window back no longer.
TEST_F(ShellE2E, AWaitingWindowShowsAtTheLimitOrAtOnceWhenItsPageFails) {
  base::log::Capture logs;
  auto broken = waiting("broken");
  broken.url = "nelvo://[x/";
  run({waiting("alert"), broken}, [&] {
    // The windows are there once the loop runs.
    std::promise<void> looping;
    ASSERT_TRUE(shell->run_on_main([&looping] { looping.set_value(); }));
    looping.get_future().wait();
    auto w = shell->window("broken");
    ASSERT_TRUE(w->show());
    EXPECT_EQ(w->read_mapped(), true);
    EXPECT_TRUE(logs.contains("shell: the page of broken failed to load: ")) << "no error logged";
    EXPECT_FALSE(logs.contains("shown before its page drew"));
    // Without an alert to show (nothing answers alert_current) the alert page draws nothing.
    auto alert = shell->window("alert");
    ASSERT_TRUE(alert->show());
    EXPECT_TRUE(alert->is_visible());
    auto revealed = windows::reveal::reveal_window(*alert);
    EXPECT_TRUE(revealed) << revealed.error();
    EXPECT_TRUE(logs.contains("shell: alert shown before its page drew"));
  });
}

// A worker waiting for the map of a window whose map waits for its page
// (nothing answers alert_current: the alert page draws nothing) returns once
// the loop ends, without a map.
TEST_F(ShellE2E, AWaitForAMapEndsWithTheLoop) {
  std::optional<base::Result<bool>> read;
  std::thread worker;
  run({waiting("alert")}, [&] {
    std::promise<void> looping;
    ASSERT_TRUE(shell->run_on_main([&looping] { looping.set_value(); }));
    looping.get_future().wait();
    auto alert = shell->window("alert");
    ASSERT_TRUE(alert->show());
    worker = std::thread([&read, alert] { read = alert->read_mapped(); });
  });
  auto ended = std::chrono::steady_clock::now();
  ASSERT_TRUE(worker.joinable());
  worker.join();
  EXPECT_LT(std::chrono::steady_clock::now() - ended, 3s) << "the wait outlived the loop";
  ASSERT_TRUE(read);
  EXPECT_FALSE(*read && **read) << "a map was read";
}

TEST_F(ShellE2E, ShellOperationsFollowTheGrants) {
  run({page("bar", "index.html?view=bar")}, [&] {
    EXPECT_EQ(script("bar", "return await window.__ORLENDO__.invoke('app:version', {})"), "1.0.5");
    EXPECT_EQ(script("bar", "return await window.__ORLENDO__.invoke('app:name', {})"), "Orlendo");
    for (const char* op : {"window:close", "window:set_size", "global_shortcut:register"}) {
      EXPECT_EQ(script("bar", std::string("try { await window.__ORLENDO__.invoke('") + op +
                                  "', {}); return 'resolved'; } catch (e) { return e; }"),
                std::string("Command ") + op + " not allowed by ACL");
    }
    EXPECT_EQ(script("bar", "try { await window.__ORLENDO__.invoke('opener:open_url', {url: 'file:///etc/passwd'});"
                            " return 'resolved'; } catch (e) { return e; }"),
              "Not allowed to open url file:///etc/passwd");
    EXPECT_EQ(script("bar", "await window.__ORLENDO__.invoke('window:set_title', {title: 'T'});"
                            " return await window.__ORLENDO__.invoke('window:title', {})"),
              "T");
  });
}

// Only our pages load, and a refused address is never asked for: a foreign
// window address, a script setting `location` and a foreign frame are refused
// before any request. A frame our page makes itself reaches no bridge and no
// local file.
TEST_F(ShellE2E, ForeignAddressesAreRefusedBeforeAnyRequest) {
  // Records every request, ready before the windows open.
  testing::LoopbackServer server;
  const std::string origin = server.base_url();
  base::log::Capture log;
  // Waits until `label` has refused `origin` `times` times in all.
  auto refused = [&](const std::string& label, size_t times) {
    std::string line = "shell: refused to open " + origin + " in " + label;
    auto count = [&] {
      auto records = log.records();
      return static_cast<size_t>(
          std::count_if(records.begin(), records.end(), [&](const auto& r) { return r.message == line; }));
    };
    // The foreign window's refusal waits on its own web process, which the
    // bar's round trips do not: wait for the line itself.
    return testing::eventually([&] { return count() >= times; }, kWait) && count() == times;
  };
  run({page("bar", "index.html?view=bar"), page("foreign", origin + "/")}, [&] {
    // The window's own address: it stays empty.
    EXPECT_TRUE(refused("foreign", 1));

    // A script of our page sends its window elsewhere; the page stays.
    EXPECT_EQ(script("bar", "location.href = " + Json(origin + "/?token=abc").dump() + "; return 1"), 1);
    EXPECT_TRUE(refused("bar", 1));
    EXPECT_FALSE(log.contains("token=abc")) << "the refused address's query stays out of the log";
    EXPECT_EQ(script("bar", "return location.protocol"), "nelvo:");
    EXPECT_EQ(script("bar", "return (await window.__ORLENDO__.invoke('echo', {})).label"), "bar");
    // The web process's bridge function is the shim's alone.
    EXPECT_EQ(script("bar", "return typeof window.__orlendo_post"), "undefined");

    // Nor does a frame load a foreign page.
    EXPECT_EQ(script("bar", "const f = document.createElement('iframe'); f.src = " + Json(origin + "/framed").dump() +
                                "; document.body.appendChild(f); return 1"),
              1);
    EXPECT_TRUE(refused("bar", 2));

    // A page of no origin inside a frame of ours: the bridge stays out of its reach.
    Json framed = script("bar", R"(const seen = new Promise((r) => addEventListener('message', (e) => r(e.data), {once: true}));
      const f = document.createElement('iframe');
      f.sandbox = 'allow-scripts';
      f.srcdoc = `<script>
        (async () => {
          const out = { bridge: typeof window.__ORLENDO__, post: typeof window.__orlendo_post };
          try { out.asset = (await fetch("nelvo-asset://localhost/etc/hostname")).status; } catch (e) { out.asset = "blocked"; }
          parent.postMessage(out, "*");
        })();
      </scr` + `ipt>`;
      document.body.appendChild(f);
      return await seen;)");
    EXPECT_EQ(framed["bridge"], "undefined");
    EXPECT_EQ(framed["post"], "undefined");
    EXPECT_EQ(framed["asset"], "blocked");
    // The frame made no call: the only echo is the bar's own. The bar page's
    // other calls (a height report, say) may still come in after it.
    auto echo = next_call("echo");
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->label, "bar");
    while (auto later = calls->recv_for(std::chrono::milliseconds(0))) EXPECT_NE(later->command, "echo");
  });
  EXPECT_TRUE(server.requests().empty());
}

// The context menu keeps copying and the inspector and offers no way to open
// or save anything; a download a page starts is cancelled.
TEST_F(ShellE2E, TheContextMenuOpensAndSavesNothingAndDownloadsAreCancelled) {
  using Action = WebKitContextMenuAction;
  const std::set<Action> open_or_save = {
      WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK,          WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW,
      WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK, WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW,
      WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK, WEBKIT_CONTEXT_MENU_ACTION_OPEN_FRAME_IN_NEW_WINDOW,
      WEBKIT_CONTEXT_MENU_ACTION_GO_BACK,            WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD,
      WEBKIT_CONTEXT_MENU_ACTION_STOP,               WEBKIT_CONTEXT_MENU_ACTION_RELOAD,
  };
  struct Case {
    const char* selector;
    std::set<Action> kept;
  } cases[] = {
      {"#link", {WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD, WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT}},
      {"#picture", {WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_TO_CLIPBOARD, WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT}},
      {"#plain", {WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT}},
  };
  auto [menus_tx, menus_rx] = base::channel<std::vector<Action>>(4);
  base::log::Capture log;
  run({page("bar", "index.html?view=bar")}, [&, menus = std::move(menus_tx)] {
    EXPECT_EQ(script("bar", R"(const box = document.createElement('div');
      box.style = 'position: fixed; inset: 0; z-index: 99999; background: white; font-size: 24px';
      box.innerHTML = '<a id="link" href="https://example.com/away">away</a> ' +
        '<img id="picture" width="40" height="40" src="data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGP4z8DwHwAFAAH/iZk9HQAAAABJRU5ErkJggg=="> ' +
        '<span id="plain">text</span> <a id="save" href="index.html" download="copy.html">save</a>';
      document.body.appendChild(box);
      return 1)"),
              1);
    // Sees each menu as the page's view would show it, and keeps it closed.
    auto* sender = new base::Sender<std::vector<Action>>(menus);
    ASSERT_TRUE(shell->run_on_main([sender] {
      for (GList* l = gtk_window_list_toplevels(); l; l = g_list_delete_link(l, l)) {
        if (g_strcmp0(gtk_widget_get_name(GTK_WIDGET(l->data)), "bar") != 0) continue;
        g_signal_connect_data(gtk_bin_get_child(GTK_BIN(l->data)), "context-menu",
                              G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                                             gpointer data) -> gboolean {
                                std::vector<Action> actions;
                                for (GList* i = webkit_context_menu_get_items(menu); i; i = i->next) {
                                  actions.push_back(webkit_context_menu_item_get_stock_action(
                                      WEBKIT_CONTEXT_MENU_ITEM(i->data)));
                                }
                                (void)static_cast<base::Sender<std::vector<Action>>*>(data)->try_send(actions);
                                return TRUE;
                              }),
                              sender, [](gpointer data, GClosure*) {
                                delete static_cast<base::Sender<std::vector<Action>>*>(data);
                              }, GConnectFlags(0));
      }
    }));
    for (const auto& c : cases) {
      auto [x, y] = testing::page_centre(*shell, "bar", c.selector);
      ASSERT_TRUE(testing::click(x, y, 3));
      auto menu = menus_rx.recv_for(kWait);
      ASSERT_TRUE(menu) << c.selector;
      std::set<Action> offered(menu->begin(), menu->end());
      for (Action a : c.kept) EXPECT_TRUE(offered.contains(a)) << c.selector << " lost " << a;
      for (Action a : offered) EXPECT_FALSE(open_or_save.contains(a)) << c.selector << " offers " << a;
    }

    EXPECT_EQ(script("bar", "document.getElementById('save').click(); return 1"), 1);
    const std::string cancelled = "shell: cancelled a download of nelvo://localhost";
    // The download starts in the network process, which the page's round trips do not follow.
    EXPECT_TRUE(testing::eventually([&] { return log.contains(cancelled); }, kWait));
    const char* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(downloads ? downloads : g_get_home_dir()) / "copy.html"));
    EXPECT_EQ(script("bar", "return location.protocol"), "nelvo:");
  });
}

// A worker in the middle of window calls when the loop ends hears so at once
// rather than after the main thread's time limit: exit waits for such workers.
TEST_F(ShellE2E, WaitsForTheMainThreadEndWithTheLoop) {
  auto [busy_tx, busy_rx] = base::channel<bool>(1);
  std::string last_error;
  std::thread worker;
  run({page("bar", "index.html?view=bar")}, [&, busy = std::move(busy_tx)]() mutable {
    EXPECT_EQ(script("bar", "return 1"), 1);
    auto bar = shell->window("bar");
    ASSERT_TRUE(bar);
    worker = std::thread([&last_error, bar, busy]() mutable {
      for (;;) {
        auto r = bar->geometry();
        if (!r) {
          last_error = r.error();
          return;
        }
        (void)busy.try_send(true);
      }
    });
    ASSERT_TRUE(busy_rx.recv_for(kWait));
  });
  auto ended = std::chrono::steady_clock::now();
  ASSERT_TRUE(worker.joinable());
  worker.join();
  EXPECT_LT(std::chrono::steady_clock::now() - ended, 3s);
  EXPECT_TRUE(last_error == "the program is closing" || last_error == "main thread unavailable") << last_error;
}

// Web processes started by this test process (earlier shells' may still be ending).
std::set<std::string> web_processes() {
  std::set<std::string> pids;
  std::string self = std::to_string(getpid());
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string pid, comm, state, ppid;
    if (!(stat >> pid >> comm >> state >> ppid)) continue;
    if (ppid == self && comm.find("WebKitWebProces") != std::string::npos) pids.insert(pid);
  }
  return pids;
}

// Both windows' webviews live in one web process.
TEST_F(ShellE2E, WindowsShareOneWebProcessAndServeAssets) {
  testing::TempDir dir;
  auto audios = std::filesystem::path(dir.path()) / "accounts/k/audios";
  std::filesystem::create_directories(audios);
  std::ofstream(audios / "a.wav") << "abcdefgh";
  std::ofstream(std::filesystem::path(dir.path()) / "secret.txt") << "secret";
  ASSERT_TRUE(shell->allow_asset_directory(audios.string()));
  run({page("bar", "index.html?view=bar"), page("prefs", "index.html?view=prefs")}, [&] {
    EXPECT_EQ(script("bar", "return 1"), 1);
    EXPECT_EQ(script("prefs", "return 1"), 1);
    // The one the shell started as it was made, before any window.
    EXPECT_EQ(web_processes().size(), 1u);
    auto fetch = [&](const std::string& path, const std::string& range) {
      return script("bar", "const r = await fetch('nelvo-asset://localhost' + " + Json(path).dump() +
                               ", {headers: " + (range.empty() ? "{}" : "{Range: " + Json(range).dump() + "}") +
                               "}); return [r.status, await r.text()]");
    };
    EXPECT_EQ(fetch((audios / "a.wav").string(), ""), (Json{200, "abcdefgh"}));
    EXPECT_EQ(fetch((audios / "a.wav").string(), "bytes=2-4"), (Json{206, "cde"}));
    EXPECT_EQ(fetch((audios / "missing.wav").string(), "")[0], 404);
    EXPECT_EQ(fetch((audios / "../../../secret.txt").string(), "")[0], 403);
  });
}

TEST_F(ShellE2E, ScreenshotIsWrittenAndNotBlank) {
  run({page("bar", "index.html?view=bar")}, [&] {
    // Wait until the page has drawn its view.
    EXPECT_EQ(script("bar", "for (let i = 0; i < 400 && !document.querySelector('main'); i++)"
                            " await new Promise((r) => setTimeout(r, 10)); return !!document.querySelector('main')"),
              true);
    testing::expect_screen(*shell, "bar", "shell-bar");
  });
}

// The sanitizer build runs the real pages: a page runs its script, calls the
// bridge and renders, and the engine's teardown in this process (a script
// context released, its VM destroyed, as happens some seconds after a bridge
// call) is no report. The engine's code is built without type information.
TEST_F(ShellE2E, PagesRunUnderTheSanitizerBuild) {
  run({page("bar", "index.html?view=bar")}, [&] {
    EXPECT_EQ(script("bar", "const echoed = await window.__ORLENDO__.invoke('echo', {n: [1, 2, 3].map((x) => x * 2)});"
                            " for (let i = 0; i < 200 && !document.querySelector('main'); i++)"
                            " await new Promise((r) => setTimeout(r, 10));"
                            " return [echoed.args.n, !!document.querySelector('main')]"),
              (Json{Json{2, 4, 6}, true}));
    std::promise<std::string> evaluated;
    ASSERT_TRUE(shell->run_on_main([&] {
      JSCContext* context = jsc_context_new();
      JSCValue* value = jsc_context_evaluate(context, "JSON.stringify({a: [1, 'b']})", -1);
      char* text = jsc_value_to_string(value);
      evaluated.set_value(text);
      g_free(text);
      g_object_unref(value);
      g_object_unref(context);  // the last context of its VM: the VM goes too
    }));
    auto done = evaluated.get_future();
    ASSERT_EQ(done.wait_for(kWait), std::future_status::ready);
    EXPECT_EQ(done.get(), R"({"a":[1,"b"]})");
  });
}

// A global shortcut hears the press and the release of a key from another X
// client, and nothing once unregistered.
TEST_F(ShellE2E, GlobalShortcutsFireFromTheXServer) {
  auto [tx, rx] = base::channel<int>(8);
  auto presses = std::make_shared<base::Sender<int>>(std::move(tx));
  run({page("bar", "index.html?view=bar")}, [&] {
    ASSERT_TRUE(shell->register_shortcut("CmdOrCtrl+Shift+F9", [presses](shell::ShortcutState state) {
      (void)presses->try_send(state == shell::ShortcutState::Pressed ? 1 : -1);
    }));
    auto again = shell->register_shortcut("Ctrl+Shift+F9", [](shell::ShortcutState) {});
    EXPECT_FALSE(again);
    EXPECT_FALSE(shell->register_shortcut("Ctrl+Nope", [](shell::ShortcutState) {}));

    ASSERT_TRUE(testing::press_keys({"Control_L", "Shift_L", "F9"}));
    EXPECT_EQ(rx.recv_for(kWait), 1);
    EXPECT_EQ(rx.recv_for(kWait), -1);
    ASSERT_TRUE(shell->unregister_shortcut("Ctrl+Shift+F9"));
    ASSERT_TRUE(testing::press_keys({"Control_L", "Shift_L", "F9"}));
    // A shortcut that is still registered proves the first press would have arrived by now.
    ASSERT_TRUE(shell->register_shortcut("Alt+F8", [presses](shell::ShortcutState state) {
      if (state == shell::ShortcutState::Pressed) (void)presses->try_send(2);
    }));
    ASSERT_TRUE(testing::press_keys({"Alt_L", "F8"}));
    EXPECT_EQ(rx.recv_for(kWait), 2);
  });
}

// Window work from another thread hops to the main thread and answers there.
TEST_F(ShellE2E, WindowsFollowTheirSpecFromAnyThread) {
  auto spec = page("picker", "index.html?view=picker");
  spec.x = 100;
  spec.y = 120;
  spec.width = 300;
  spec.height = 200;
  spec.decorations = false;
  spec.resizable = false;
  spec.transparent = true;
  spec.always_on_top = true;
  spec.skip_taskbar = true;
  run({spec}, [&] {
    EXPECT_EQ(script("picker", "return 1"), 1);
    auto w = shell->window("picker");
    ASSERT_TRUE(w);
    EXPECT_EQ(w->geometry(), (shell::Rect{100, 120, 300, 200}));
    EXPECT_EQ(w->scale_factor(), 1.0);
    EXPECT_TRUE(w->is_visible());
    ASSERT_TRUE(w->hide());
    EXPECT_FALSE(w->is_visible());
    ASSERT_TRUE(w->show());
    EXPECT_TRUE(w->is_visible());
    ASSERT_TRUE(w->set_position(40, 50));
    ASSERT_TRUE(w->set_size(320, 100));
    EXPECT_EQ(w->geometry(), (shell::Rect{40, 50, 320, 100}));
    // The server sees an alpha channel and, with click-through, an empty input shape.
    auto before = testing::window_facts("picker");
    ASSERT_TRUE(before);
    EXPECT_EQ(before->depth, 32);
    EXPECT_GT(before->input_rectangles, 0);
    ASSERT_TRUE(w->set_click_through(true));
    EXPECT_EQ(testing::window_facts("picker")->input_rectangles, 0);
    ASSERT_TRUE(w->set_click_through(false));
    EXPECT_GT(testing::window_facts("picker")->input_rectangles, 0);
    EXPECT_EQ(shell->window_labels(), std::vector<std::string>{"picker"});
    EXPECT_FALSE(shell->create_window(spec)) << "a label is unique";
    ASSERT_TRUE(w->close());
    auto gone = w->geometry();
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), "window closed");
    EXPECT_EQ(shell->window("picker"), nullptr);
    EXPECT_TRUE(shell->window_labels().empty());
  });
}

// Shown is not on screen: a window the window manager never maps does not
// pass the reveal's check.
TEST_F(ShellE2E, AWindowTheWindowManagerNeverMapsIsNotRevealed) {
  testing::XClient x;
  ASSERT_TRUE(x.ok());
  auto spec = page("held", "index.html?view=bar");
  spec.visible = false;
  run({spec}, [&] {
    EXPECT_EQ(script("held", "return 1"), 1);
    ASSERT_TRUE(x.hold_maps());
    auto w = shell->window("held");
    ASSERT_TRUE(w);
    auto revealed = windows::reveal::reveal_window(*w);
    ASSERT_FALSE(revealed);
    EXPECT_EQ(revealed.error(), "The window is still hidden or minimized.");
    EXPECT_FALSE(x.viewable("held"));
  });
}

// The save dialog opens on the main thread with the proposed name and filter,
// and the waiting caller gets the chosen path.
TEST_F(ShellE2E, SaveDialogAnswersTheChosenPath) {
  testing::TempDir dir;
  testing::SaveDialogAnswer seen{dir.path(), "", ""};
  run({page("bar", "index.html?view=bar")}, [&] {
    testing::answer_next_save_dialog(*shell, seen);
    auto chosen = shell->save_dialog({"Export", "Markdown", {"md"}, "notes.md"});
    ASSERT_TRUE(chosen) << chosen.error();
    ASSERT_TRUE(*chosen);
    EXPECT_EQ(**chosen, (std::filesystem::path(dir.path()) / "notes.md").string());
  });
  EXPECT_EQ(seen.proposed, "notes.md");
  EXPECT_EQ(seen.filter, "Markdown");
}

// Message boxes from a worker and from the main thread both run on the loop
// and return once dismissed.
gboolean dismiss_message_box(GSignalInvocationHint*, guint, const GValue* params, gpointer data) {
  GObject* widget = G_OBJECT(g_value_get_object(&params[0]));
  if (!GTK_IS_MESSAGE_DIALOG(widget)) return TRUE;
  static_cast<std::atomic<int>*>(data)->fetch_add(1);
  g_idle_add(
      [](gpointer dialog) -> gboolean {
        gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
        return G_SOURCE_REMOVE;
      },
      widget);
  return TRUE;
}

TEST_F(ShellE2E, MessageBoxRunsOnTheLoopFromAnyThread) {
  std::atomic<int> shown{0};
  run({page("bar", "index.html?view=bar")}, [&] {
    ASSERT_TRUE(shell->run_on_main([&] {
      g_signal_add_emission_hook(g_signal_lookup("map", GTK_TYPE_WIDGET), 0, dismiss_message_box, &shown, nullptr);
    }));
    sys::system_message_box().show("Orlendo failed to start", "from a worker", sys::MessageIcon::Error);
    EXPECT_EQ(shown.load(), 1);
    auto [tx, rx] = base::channel<int>(1);
    auto done = std::make_shared<base::Sender<int>>(std::move(tx));
    ASSERT_TRUE(shell->run_on_main([done] {
      sys::system_message_box().show("Orlendo", "from the main thread", sys::MessageIcon::Info);
      (void)done->try_send(1);
    }));
    EXPECT_EQ(rx.recv_for(kWait), 1);
    EXPECT_EQ(shown.load(), 2);
  });
}

TEST(ShellSingleInstanceE2E, SecondLaunchHandsOverAndEnds) {
  testing::TempDir dir;
  std::map<std::string, std::string> env{
      {"ORLENDO_DATA_DIR", dir.path()}, {"ORLENDO_LOG", "nelvo_lib=info"}, {"XDG_DATA_HOME", dir.path()}};
  testing::Child first({NELVO_ORLENDO_BIN}, env);
  ASSERT_TRUE(first.wait_stderr_contains("setup: started", kWait)) << first.stderr_text();
  testing::Child second({NELVO_ORLENDO_BIN, "orlendo://ask?text=hi"}, env);
  auto code = second.wait(kWait);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0) << second.stderr_text();
  EXPECT_NE(second.stderr_text().find("handed over to the running instance"), std::string::npos) << second.stderr_text();
  EXPECT_TRUE(first.wait_stderr_contains("a second launch handed over 2 arguments", kWait)) << first.stderr_text();
  EXPECT_TRUE(first.wait_stderr_contains("1 deep link(s) received", kWait)) << first.stderr_text();
  // The deep-link scheme is registered for this program.
  std::ifstream entry(std::filesystem::path(dir.path()) / "applications/orlendo-url-handler.desktop");
  std::string text((std::istreambuf_iterator<char>(entry)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("MimeType=x-scheme-handler/orlendo;"), std::string::npos) << text;

  // Another user cannot hand arguments over (the guard is an abstract socket).
  std::string name = "com.orlendo.desktop-" + std::to_string(getuid()) + "-" +
                     base::crypto::sha256_hex(dir.path()).substr(0, 16);
  int code_other = testing::run_forked([&] {
    if (setgid(65534) != 0 || setuid(65534) != 0) return 2;
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) return 3;
    std::string line = "[\"x\", \"orlendo://ask?text=intruder\"]\n";
    // The program may have closed the connection already: no SIGPIPE for this child.
    (void)!send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    char buf[8];
    return read(fd, buf, sizeof buf) > 0 ? 4 : 0;  // no answer for strangers
  });
  if (getuid() == 0) {
    EXPECT_EQ(code_other, 0);
    EXPECT_TRUE(first.wait_stderr_contains("refused a hand-over from another user", kWait)) << first.stderr_text();
  }
  first.terminate();
  EXPECT_EQ(first.wait(kWait), 0) << first.stderr_text();
  EXPECT_EQ(first.stderr_text().find("a second launch handed over 2 arguments", first.stderr_text().find("refused")),
            std::string::npos);
}

}  // namespace
}  // namespace nelvo

namespace nelvo {
namespace {

void append(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::app) << text; }

std::string read_all(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Run only as the child of the test below: restarts once, then ends.
TEST(DISABLED_ShellRestartProbe, Run) {
  std::string log = std::getenv("NELVO_RESTART_PROBE");
  bool restarted = !read_all(log).empty();
  auto shell = shell::gtk::GtkShell::create({std::getenv("NELVO_RESTART_INSTANCE"), false, {}});
  ASSERT_TRUE(shell) << shell.error();
  auto& s = **shell;
  s.set_setup([&]() -> base::Result<void> {
    append(log, "setup;");
    if (restarted) {
      s.exit(0);
    } else {
      s.restart();
    }
    return {};
  });
  int code = s.run([&](shell::RunEvent e) {
    if (e == shell::RunEvent::Exit) append(log, "exit;");
  });
  append(log, "end " + std::to_string(code) + ";");
}

// A restart runs the exit handling, gives up the single-instance guard and
// starts the same program again with the same arguments.
TEST(ShellRestartE2E, RestartRunsExitHandlingAndStartsAgain) {
  testing::TempDir dir;
  std::string log = dir.path() + "/log";
  auto self = std::filesystem::read_symlink("/proc/self/exe").string();
  testing::Child child({self, "--gtest_also_run_disabled_tests", "--gtest_filter=DISABLED_ShellRestartProbe.Run"},
                       {{"NELVO_RESTART_PROBE", log}, {"NELVO_RESTART_INSTANCE", "nelvo-restart-test-" + std::to_string(getpid())}});
  auto code = child.wait(kWait);
  ASSERT_TRUE(code) << child.stderr_text();
  EXPECT_EQ(*code, 0) << child.stdout_text() << child.stderr_text();
  EXPECT_EQ(read_all(log), "setup;exit;setup;exit;end 0;");
}

}  // namespace
}  // namespace nelvo
