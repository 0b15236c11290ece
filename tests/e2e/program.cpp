#include "program.hpp"

#include <cairo.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "base/crypto.hpp"
#include "base/runtime.hpp"
#include "lib/app.hpp"
#include "lib/context.hpp"
#include "lib/run.hpp"
#include "lib/setup.hpp"
#include "account/personal.hpp"
#include "net/local_route.hpp"
#include "platform/request.hpp"
#include "platform/session.hpp"
#include "sys/data_protection.hpp"
#include "sys/fake/fake_message_box.hpp"
#include "sys/folders.hpp"
#include "x_client.hpp"

namespace nelvo::testing {
namespace {
using namespace std::chrono_literals;
constexpr auto kWait = 20s;
// GTK's accessibility bridge would start a bus of its own for every shell.
const bool kNoAccessibilityBus = setenv("NO_AT_BRIDGE", "1", 1) == 0;
}  // namespace

std::map<std::string, std::string> isolated_env(const std::filesystem::path& root) {
  std::filesystem::create_directories(root / "home");
  return {{"ORLENDO_DATA_DIR", (root / "data").string()},
          {"HOME", (root / "home").string()},
          {"XDG_CONFIG_HOME", (root / "config").string()},
          {"XDG_DATA_HOME", (root / "share").string()},
          {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (root / "no-bus").string()}};
}

int run_program(const std::function<void(shell::gtk::GtkShell&, const base::Result<void>&)>& drive,
                Intercept intercept, const std::string& instance_name, std::vector<std::string> argv,
                const std::function<void(shell::gtk::GtkShell&)>& before_setup) {
  static bool ran = false;
  if (std::exchange(ran, true)) {
    ADD_FAILURE() << "the program runs once per process";
    return -1;
  }
  sys::fake::FakeMessageBox box;
  auto [tx, rx] = base::channel<base::Result<void>>(1);
  auto setup_done = std::make_shared<base::Sender<base::Result<void>>>(std::move(tx));
  std::thread driver;
  // The program's own account service, as its entry point hands it over. It
  // answers every local http origin of this start, a stored session's too;
  // a test's hosted fixture of that session listens on TCP, so its origin
  // alone goes there.
  lib::use_account_service([personal = account::personal_service_starter()](const platform::LocalServiceRequest& r) {
    auto started = personal(r);
    if (const std::string stored = platform::current_session().base_url;
        !stored.empty() && stored != platform::kPersonalOrigin) {
      net::drop_origin_route(stored);
    }
    return started;
  });
  lib::RunDeps deps{
      sys::system_folders(),
      box,
      lib::managed_state(),
      [] { lib::load_hosted_session(sys::system_folders(), sys::system_data_protection()); },
      [] { return std::optional(lib::WebkitVersion{2, 40}); },
      lib::app_context,
      [&](std::shared_ptr<const shell::Context> context) -> base::Result<std::unique_ptr<shell::Shell>> {
        // By default a guard named after the data directory, so a restart must release it.
        std::string guard = instance_name;
        if (guard.empty()) guard = "nelvo-e2e-" + base::crypto::sha256_hex(std::getenv("ORLENDO_DATA_DIR")).substr(0, 16);
        auto built = shell::gtk::GtkShell::create({guard, false, argv});
        if (!built) return std::unexpected(built.error());
        (*built)->set_context(std::move(context));
        if (before_setup) before_setup(**built);
        driver = std::thread([&, shell = built->get()] {
          auto done = rx.recv_for(kWait);
          if (!done) {
            ADD_FAILURE() << "setup did not finish";
          } else {
            drive(*shell, *done);
          }
          shell->exit(0);
        });
        return std::unique_ptr<shell::Shell>(std::move(*built));
      },
      [setup_done](shell::Shell& s) {
        auto r = lib::setup(s);
        (void)setup_done->try_send(r);
        return r;
      },
      [intercept](shell::Shell& shell, shell::InvokeRequest req, shell::Reply reply) {
        if (intercept && intercept(shell, req, reply)) return;
        lib::invoke_handler(shell, std::move(req), std::move(reply));
      },
      lib::stop_account_service,
  };
  int code = lib::run_with(deps);
  if (driver.joinable()) driver.join();
  for (const auto& shown : box.shown()) ADD_FAILURE() << shown.title << ": " << shown.text;
  return code;
}

int count_start() {
  std::filesystem::path file = std::filesystem::path(std::getenv("ORLENDO_DATA_DIR")).parent_path() / "starts";
  int n = 0;
  std::ifstream(file) >> n;
  std::ofstream(file) << ++n;
  return n;
}

// Clicks and keys reach the page by different roads: type only once the field
// has focus, and go on only once every key has arrived.
void type_into(shell::gtk::GtkShell& shell, const std::string& label, const std::string& selector,
               const std::string& text, const std::string& title) {
  const std::string field = "document.querySelector(" + shell::Json(selector).dump() + ")";
  // The click's own selection gesture ends at mouseup: selecting before it would be undone.
  // Only a mouseup on the field counts: the previous click's may still be on its way, and
  // a refused submit has already moved the focus to the field.
  page_script(shell, label,
              "window.__mouseUp = false; const f = " + field +
                  "; const up = (e) => { if (e.target !== f) return; window.__mouseUp = true;"
                  " document.removeEventListener('mouseup', up, true); };"
                  " document.addEventListener('mouseup', up, true); return 1");
  page_click(shell, label, selector, title);
  ASSERT_TRUE(page_wait(shell, label, "window.__mouseUp && document.activeElement === " + field)) << selector;
  page_script(shell, label, field + ".select(); return 1");
  ASSERT_TRUE(type_text(text));
  ASSERT_TRUE(page_wait(shell, label, field + ".value === " + shell::Json(text).dump()))
      << page_script(shell, label, "return " + field + ".value");
}

shell::Json script(shell::gtk::GtkShell& shell, const std::string& body, const std::string& label) {
  auto r = shell.run_script(label, body, kWait);
  EXPECT_TRUE(r) << r.error();
  return r ? *r : shell::Json();
}

std::string next_event_after(const std::string& event, const std::string& trigger) {
  return "let heard; const seen = new Promise((r) => { heard = r; });"
         " await window.__ORLENDO__.listen(" + shell::Json(event).dump() + ", (p) => heard(p));"
         " await " + trigger + ";"
         " return await seen;";
}

std::string screen_path(const std::string& name) {
  auto dir = std::filesystem::path(NELVO_BUILD_DIR) / "e2e-screens";
  std::filesystem::create_directories(dir);
  return (dir / (name + ".png")).string();
}

Pixels read_png(const std::string& path) {
  Pixels out;
  cairo_surface_t* surface = cairo_image_surface_create_from_png(path.c_str());
  if (cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS) {
    out.width = cairo_image_surface_get_width(surface);
    out.height = cairo_image_surface_get_height(surface);
    int stride = cairo_image_surface_get_stride(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    for (int y = 0; y < out.height; ++y) {
      for (int x = 0; x < out.width; ++x) out.argb.push_back(reinterpret_cast<const uint32_t*>(data + y * stride)[x]);
    }
  }
  cairo_surface_destroy(surface);
  return out;
}

size_t png_colours(const std::string& path) {
  Pixels p = read_png(path);
  return std::set<uint32_t>(p.argb.begin(), p.argb.end()).size();
}

// The pictures the README shows.
const std::set<std::string> kReadmeScreens = {"bar-page-streaming", "listen-panel-answer", "prefs-settings-voice",
                                              "bar-no-model",       "prefs-service-key",   "prefs-service-pull"};

void expect_screen(shell::gtk::GtkShell& shell, const std::string& label, const std::string& name) {
  std::string png = screen_path(name);
  std::filesystem::remove(png);
  // Two frames after the page's last change, so the picture shows it.
  (void)shell.run_script(label, "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))", kWait);
  auto shot = shell.snapshot(label, png, kWait);
  ASSERT_TRUE(shot) << name << ": " << shot.error();
  EXPECT_GT(png_colours(png), 8u) << name << " is blank: " << png;
  const char* docs = std::getenv("NELVO_DOCS_DIR");
  if (docs && *docs && kReadmeScreens.count(name)) {
    std::filesystem::create_directories(docs);
    std::filesystem::copy_file(png, std::filesystem::path(docs) / (name + ".png"),
                               std::filesystem::copy_options::overwrite_existing);
  }
}

shell::Json page_script(shell::gtk::GtkShell& shell, const std::string& label, const std::string& body) {
  auto r = shell.run_script(label, body, kWait);
  EXPECT_TRUE(r) << label << ": " << r.error();
  return r ? *r : shell::Json();
}

bool account_ready(shell::gtk::GtkShell& shell, const std::string& label) {
  return page_script(shell, label,
                     "for (let i = 0; i < 380; i++) {"
                     " const s = await window.__ORLENDO__.invoke('permissions_status', {});"
                     " if (s.authenticated) return true; await new Promise((r) => setTimeout(r, 50)); } return false") == true;
}

bool page_wait(shell::gtk::GtkShell& shell, const std::string& label, const std::string& expression) {
  auto r = shell.run_script(label,
                            "for (let i = 0; i < 600; i++) { if (" + expression +
                                ") return true; await new Promise((r) => setTimeout(r, 25)); } return false",
                            kWait);
  return r && *r == true;
}

std::pair<int, int> page_centre(shell::gtk::GtkShell& shell, const std::string& label, const std::string& selector,
                                const std::string& title) {
  const std::string q = shell::Json(selector).dump();
  EXPECT_TRUE(page_wait(shell, label, "document.querySelector(" + q + ")")) << selector;
  shell::Json at = page_script(shell, label,
                               "const e = document.querySelector(" + q +
                                   "); e.scrollIntoView({block: 'center', inline: 'center'});"
                                   " const r = e.getBoundingClientRect();"
                                   " return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)]");
  auto facts = window_facts(title.empty() ? label : title);
  EXPECT_TRUE(facts) << label;
  if (!facts || !at.is_array()) return {0, 0};
  return {facts->x + at[0].get<int>(), facts->y + at[1].get<int>()};
}

void page_click(shell::gtk::GtkShell& shell, const std::string& label, const std::string& selector,
                const std::string& title) {
  auto [x, y] = page_centre(shell, label, selector, title);
  EXPECT_TRUE(click(x, y));
}
namespace {
gboolean accept_save_dialog(GSignalInvocationHint*, guint, const GValue* params, gpointer data) {
  GObject* widget = G_OBJECT(g_value_get_object(&params[0]));
  if (!GTK_IS_FILE_CHOOSER_DIALOG(widget)) return TRUE;
  auto* seen = static_cast<SaveDialogAnswer*>(data);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(widget);
  if (char* name = gtk_file_chooser_get_current_name(chooser)) {
    seen->proposed = name;
    g_free(name);
  }
  if (GtkFileFilter* filter = gtk_file_chooser_get_filter(chooser)) seen->filter = gtk_file_filter_get_name(filter);
  gtk_file_chooser_set_current_folder(chooser, seen->folder.c_str());
  g_idle_add(
      [](gpointer dialog) -> gboolean {
        gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
        return G_SOURCE_REMOVE;
      },
      widget);
  return FALSE;  // one dialog only
}

struct MapWatch {
  std::string check;
  base::Sender<AtMap> out;
  gulong handler = 0;
};

// Runs the watch's check in the window's page now; the watch ends with it.
void check_at_map(GtkWidget* window, MapWatch* watch, bool before) {
  AtMap seen;
  seen.mapped_before = before;
  gtk_window_get_position(GTK_WINDOW(window), &seen.x, &seen.y);
  auto* view = WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(window)));
  auto* job = new std::pair<MapWatch*, AtMap>(watch, seen);
  webkit_web_view_call_async_javascript_function(
      view, watch->check.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::pair<MapWatch*, AtMap>> job(static_cast<std::pair<MapWatch*, AtMap>*>(data));
        std::unique_ptr<MapWatch> watch(job->first);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value) {
          char* text = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
          job->second.checked = text ? shell::Json::parse(text, nullptr, false) : shell::Json();
          g_free(text);
          g_object_unref(value);
        } else {
          job->second.checked = std::string("script failed: ") + (error ? error->message : "");
          if (error) g_error_free(error);
        }
        (void)watch->out.try_send(std::move(job->second));
      },
      job);
}
}  // namespace

base::Receiver<AtMap> watch_map(shell::gtk::GtkShell& shell, const std::string& title, const std::string& check) {
  auto [tx, rx] = base::channel<AtMap>(1);
  auto* watch = new MapWatch{check, std::move(tx)};
  auto posted = shell.run_on_main([watch, title] {
    GtkWidget* found = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next) {
      const char* t = gtk_window_get_title(GTK_WINDOW(l->data));
      if (t && title == t) found = GTK_WIDGET(l->data);
    }
    g_list_free(all);
    if (!found) {
      (void)watch->out.try_send(AtMap{shell::Json("no window " + title)});
      delete watch;
      return;
    }
    if (gtk_widget_get_mapped(found)) {
      check_at_map(found, watch, true);
      return;
    }
    // The X server's map, the window manager's placement done; the program's
    // own handler of it has run, anything that handler starts has not.
    watch->handler = g_signal_connect(found, "map-event",
                                      G_CALLBACK(+[](GtkWidget* window, GdkEvent*, gpointer data) -> gboolean {
                                        auto* watch = static_cast<MapWatch*>(data);
                                        g_signal_handler_disconnect(window, watch->handler);
                                        check_at_map(window, watch, false);
                                        return FALSE;
                                      }),
                                      watch);
  });
  EXPECT_TRUE(posted) << posted.error();
  return std::move(rx);
}

namespace {
struct EveryMap {
  std::string check;
  bool frames;
  base::Sender<MapSeen> out;
};

gboolean on_any_map(GSignalInvocationHint*, guint, const GValue* params, gpointer data) {
  auto* watch = static_cast<EveryMap*>(data);
  GtkWidget* widget = GTK_WIDGET(g_value_get_object(&params[0]));
  if (!GTK_IS_WINDOW(widget) || !WEBKIT_IS_WEB_VIEW(gtk_bin_get_child(GTK_BIN(widget)))) return TRUE;
  const char* title = gtk_window_get_title(GTK_WINDOW(widget));
  auto* seen = new MapSeen{title ? title : "", gtk_widget_get_opacity(widget), nullptr, nullptr,
                           std::chrono::steady_clock::now()};
  auto* job = new std::pair<EveryMap*, MapSeen*>(watch, seen);
  std::string check = "(async () => { " + watch->check + " })()";
  std::string body = "const checked = await " + check + ";";
  if (watch->frames) {
    body += " await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));"
            " return [checked, await " + check + "]";
  } else {
    body += " return [checked, null]";
  }
  webkit_web_view_call_async_javascript_function(
      WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(widget))), body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::pair<EveryMap*, MapSeen*>> job(static_cast<std::pair<EveryMap*, MapSeen*>*>(data));
        std::unique_ptr<MapSeen> seen(job->second);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value) {
          char* text = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
          auto both = text ? shell::Json::parse(text, nullptr, false) : shell::Json();
          g_free(text);
          g_object_unref(value);
          if (both.is_array() && both.size() == 2) {
            seen->checked = both[0];
            seen->drawn = both[1];
          }
        } else {
          seen->checked = std::string("script failed: ") + (error ? error->message : "");
          if (error) g_error_free(error);
        }
        (void)job->first->out.try_send(std::move(*seen));
      },
      job);
  return TRUE;
}
}  // namespace

base::Receiver<MapSeen> watch_every_map(const std::string& check, bool frames) {
  auto [tx, rx] = base::channel<MapSeen>(64);
  // Lives as long as the process: maps keep coming until the end.
  auto* watch = new EveryMap{check, frames, std::move(tx)};
  g_signal_add_emission_hook(g_signal_lookup("map-event", GTK_TYPE_WIDGET), 0, on_any_map, watch, nullptr);
  return std::move(rx);
}

void answer_next_save_dialog(shell::gtk::GtkShell& shell, SaveDialogAnswer& answer) {
  auto hooked = shell.run_on_main([&answer] {
    g_signal_add_emission_hook(g_signal_lookup("map", GTK_TYPE_WIDGET), 0, accept_save_dialog, &answer, nullptr);
  });
  EXPECT_TRUE(hooked) << hooked.error();
}

std::vector<int> children_named(int parent, const std::string& prefix) {
  std::vector<int> pids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string pid, comm, state, ppid;
    if (!(stat >> pid >> comm >> state >> ppid)) continue;
    if (ppid == std::to_string(parent) && comm.rfind("(" + prefix, 0) == 0) pids.push_back(std::stoi(pid));
  }
  return pids;
}

}  // namespace nelvo::testing
