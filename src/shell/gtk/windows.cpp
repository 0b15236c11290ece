// Windows: one webview each, all sharing the first one's web process.
#include <cairo.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <future>

#include "shell/gtk/navigation.hpp"
#include "shell/gtk/gtk_shell_impl.hpp"
#include "shell/gtk/shim.hpp"

namespace nelvo::shell::gtk {
namespace {

std::string page_url(const std::string& url) {
  if (url.find(':') != std::string::npos) return url;  // already a full address
  std::string path = url;
  while (path.starts_with('/')) path.erase(0, 1);
  return std::string(kPageScheme) + "://localhost/" + path;
}

std::optional<GdkRGBA> parse_colour(const std::string& text) {
  if (text.size() != 9 || text[0] != '#') return std::nullopt;
  unsigned v[4];
  for (int i = 0; i < 4; ++i) {
    char* end = nullptr;
    std::string part = text.substr(1 + 2 * i, 2);
    v[i] = static_cast<unsigned>(std::strtoul(part.c_str(), &end, 16));
    if (!end || *end) return std::nullopt;
  }
  return GdkRGBA{v[0] / 255.0, v[1] / 255.0, v[2] / 255.0, v[3] / 255.0};
}

}  // namespace

base::Result<std::shared_ptr<Window>> GtkShell::create_window(const WindowSpec& spec) {
  Impl& s = *impl_;
  return s.on_main_sync<std::shared_ptr<Window>>([&s, spec]() -> base::Result<std::shared_ptr<Window>> {
    if (spec.label.empty()) return base::err("a window needs a label");
    if (s.find(spec.label)) return base::err("a window labelled " + spec.label + " already exists");
    s.ensure_web_context();
    auto handle = std::make_shared<GtkWindowHandle>(s, spec.label);

    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    handle->window = win;
    GtkWindow* gw = GTK_WINDOW(win);
    gtk_window_set_title(gw, spec.title.c_str());
    gtk_widget_set_name(win, spec.label.c_str());
    // Sizes arrive in physical pixels; GTK wants logical ones.
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (!monitor) monitor = gdk_display_get_monitor(display, 0);
    double scale = monitor ? std::max(1, gdk_monitor_get_scale_factor(monitor)) : 1.0;
    int w = std::max(1, static_cast<int>(spec.width / scale)), h = std::max(1, static_cast<int>(spec.height / scale));
    gtk_window_set_default_size(gw, w, h);
    gtk_window_set_resizable(gw, spec.resizable);
    if (!spec.resizable) gtk_widget_set_size_request(win, w, h);
    if (spec.x && spec.y) {
      gtk_window_move(gw, static_cast<int>(*spec.x / scale), static_cast<int>(*spec.y / scale));
    } else {
      gtk_window_set_position(gw, GTK_WIN_POS_CENTER);
    }
    gtk_window_set_decorated(gw, spec.decorations);
    gtk_window_set_keep_above(gw, spec.always_on_top);
    gtk_window_set_skip_taskbar_hint(gw, spec.skip_taskbar);
    gtk_window_set_skip_pager_hint(gw, spec.skip_taskbar);
    gtk_window_set_focus_on_map(gw, spec.focus);
    if (spec.transparent) {
      if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(win))) gtk_widget_set_visual(win, rgba);
      gtk_widget_set_app_paintable(win, TRUE);
    }

    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    std::string shim = page_shim(s.key);
    std::string allow = std::string(kPageScheme) + "://*/*";
    const char* allow_list[] = {allow.c_str(), nullptr};
    WebKitUserScript* script = webkit_user_script_new(shim.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(ucm, script);
    webkit_user_script_unref(script);
    g_signal_connect(ucm, "script-message-with-reply-received::orlendo",
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer data) -> gboolean {
                       auto* handle = static_cast<GtkWindowHandle*>(data);
                       handle->shell_.guarded([&] { handle->shell_.on_message(*handle, value, reply); });
                       return TRUE;
                     }),
                     handle.get());
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "orlendo", nullptr);

    // Every view after the first shares the first one's web process.
    WebKitWebView* related = nullptr;
    {
      std::lock_guard lock(s.m);
      for (const auto& label : s.window_order) {
        auto it = s.windows.find(label);
        if (it != s.windows.end() && it->second->view) {
          related = it->second->view;
          break;
        }
      }
    }
    GtkWidget* view = related ? GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                                        "user-content-manager", ucm, nullptr))
                              : GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", s.web,
                                                        "user-content-manager", ucm, nullptr));
    g_object_unref(ucm);
    handle->view = WEBKIT_WEB_VIEW(view);
    refuse_foreign_main_frames(handle->view, spec.label);
    WebKitSettings* settings = webkit_web_view_get_settings(handle->view);
    webkit_settings_set_enable_developer_extras(settings, TRUE);
    webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
    GdkRGBA background{1, 1, 1, 1};
    if (auto c = parse_colour(spec.background)) background = *c;
    if (spec.transparent) background.alpha = 0;
    webkit_web_view_set_background_color(handle->view, &background);
    gtk_container_add(GTK_CONTAINER(win), view);

    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                       auto* handle = static_cast<GtkWindowHandle*>(data);
                       if (event == WEBKIT_LOAD_STARTED) handle->loaded = false;
                       if (event != WEBKIT_LOAD_FINISHED) return;
                       handle->loaded = true;
                       auto jobs = std::move(handle->pending);
                       handle->pending.clear();
                       for (auto& job : jobs) handle->shell_.guarded(job);
                     }),
                     handle.get());
    // Pages cannot open windows of their own.
    g_signal_connect(view, "create",
                     G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* { return nullptr; }),
                     nullptr);
    g_signal_connect(win, "realize", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                       static_cast<GtkWindowHandle*>(data)->apply_input_shape();
                     }),
                     handle.get());
    g_signal_connect(win, "configure-event", G_CALLBACK(+[](GtkWidget*, GdkEventConfigure* event, gpointer data) -> gboolean {
                       auto* handle = static_cast<GtkWindowHandle*>(data);
                       if (handle->requested_size &&
                           *handle->requested_size == std::pair<int, int>{event->width, event->height}) {
                         handle->requested_size.reset();
                       }
                       return FALSE;
                     }),
                     handle.get());
    g_signal_connect(win, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                       static_cast<GtkWindowHandle*>(data)->user_closed = true;
                       return FALSE;
                     }),
                     handle.get());
    g_signal_connect(win, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                       auto* handle = static_cast<GtkWindowHandle*>(data);
                       GtkShell::Impl& s = handle->shell_;
                       handle->window = nullptr;
                       handle->view = nullptr;
                       handle->pending.clear();
                       bool last = false;
                       std::shared_ptr<GtkWindowHandle> keep;
                       {
                         std::lock_guard lock(s.m);
                         auto it = s.windows.find(handle->label());
                         if (it != s.windows.end()) {
                           keep = it->second;  // outlives this callback
                           s.windows.erase(it);
                         }
                         std::erase(s.window_order, handle->label());
                         last = s.windows.empty();
                       }
                       // Closing the last window by hand ends the program.
                       if (last && handle->user_closed && gtk_main_level() > 0) {
                         std::lock_guard lock(s.m);
                         if (!s.exit_code) s.exit_code = 0;
                         gtk_main_quit();
                       }
                       if (keep) (void)s.post([keep] {});
                     }),
                     handle.get());

    {
      std::lock_guard lock(s.m);
      s.windows[spec.label] = handle;
      s.window_order.push_back(spec.label);
    }
    webkit_web_view_load_uri(handle->view, page_url(spec.url).c_str());
    gtk_widget_show(view);
    if (spec.visible) gtk_widget_show_all(win);
    return std::shared_ptr<Window>(handle);
  });
}

std::shared_ptr<Window> GtkShell::window(std::string_view label) const { return impl_->find(label); }

std::vector<std::string> GtkShell::window_labels() const {
  std::lock_guard lock(impl_->m);
  return impl_->window_order;
}

base::Result<void> GtkShell::snapshot(const std::string& label, const std::string& png_path,
                                      std::chrono::milliseconds timeout) {
  auto promise = std::make_shared<std::promise<base::Result<void>>>();
  auto future = promise->get_future();
  auto posted = impl_->post([impl = impl_.get(), label, png_path, promise] {
    auto handle = impl->find(label);
    if (!handle || !handle->view) {
      promise->set_value(base::err("no window " + label));
      return;
    }
    struct Job {
      std::string path;
      std::shared_ptr<std::promise<base::Result<void>>> promise;
    };
    webkit_web_view_get_snapshot(
        handle->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* job = static_cast<Job*>(data);
          GError* error = nullptr;
          cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (!surface) {
            job->promise->set_value(base::err(error ? error->message : "snapshot failed"));
            if (error) g_error_free(error);
          } else {
            auto status = cairo_surface_write_to_png(surface, job->path.c_str());
            cairo_surface_destroy(surface);
            job->promise->set_value(status == CAIRO_STATUS_SUCCESS ? base::Result<void>{}
                                                                   : base::err(cairo_status_to_string(status)));
          }
          delete job;
        },
        new Job{png_path, promise});
  });
  if (!posted) return std::unexpected(posted.error());
  if (future.wait_for(timeout) != std::future_status::ready) return base::err("the snapshot did not finish in time");
  return future.get();
}

}  // namespace nelvo::shell::gtk
