// The shell's own operations that pages may call, once the grants allow them.
#include <libnotify/notify.h>

#include <cmath>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "shell/gtk/gtk_shell_impl.hpp"

namespace nelvo::shell::gtk {
namespace {
constexpr const char* kTarget = "nelvo_lib::shell";

// The card's box as the page measured it: finite CSS pixels of a sane size,
// or null for a page that shows no card now.
base::Result<Json> set_card_shape(GtkWindowHandle& window, const Json& args) {
  constexpr double kLimit = 100000;
  std::optional<GdkRGBA> colour;
  if (args.is_object() && args.contains("surface") && args["surface"].is_string()) {
    GdkRGBA c;
    if (!gdk_rgba_parse(&c, args["surface"].get<std::string>().c_str())) {
      return base::err("window:set_card_shape: surface is not a colour");
    }
    colour = c;
  }
  if (!args.is_object() || !args.contains("card") || args["card"].is_null()) {
    window.set_card(std::nullopt, colour);
    return nullptr;
  }
  const Json& card = args["card"];
  double v[5];
  const char* names[] = {"x", "y", "width", "height", "radius"};
  for (int i = 0; i < 5; ++i) {
    if (!card.is_object() || !card.contains(names[i]) || !card[names[i]].is_number()) {
      return base::err(std::string("window:set_card_shape: missing ") + names[i]);
    }
    v[i] = card[names[i]].get<double>();
    if (!std::isfinite(v[i]) || std::abs(v[i]) > kLimit || (i >= 2 && v[i] < 0)) {
      return base::err(std::string("window:set_card_shape: ") + names[i] + " out of range");
    }
  }
  window.set_card(GtkWindowHandle::Card{v[0], v[1], v[2], v[3], v[4]}, colour);
  return nullptr;
}

}  // namespace

base::Result<void> show_notification(const std::string& app, const std::string& title, const std::string& body) {
  if (!notify_is_initted() && !notify_init(app.c_str())) return base::err("notifications are not available");
  NotifyNotification* n = notify_notification_new(title.c_str(), body.c_str(), nullptr);
  GError* error = nullptr;
  bool ok = notify_notification_show(n, &error);
  std::string text = error ? error->message : "the notification was not shown";
  if (error) g_error_free(error);
  g_object_unref(n);
  if (!ok) return base::err(text);
  return {};
}

base::Result<Json> GtkShell::Impl::shell_operation(GtkWindowHandle& window, const std::string& op, const Json& args) {
  std::shared_ptr<const Context> ctx;
  {
    std::lock_guard lock(m);
    ctx = context;
  }
  GtkWindow* gw = GTK_WINDOW(window.window);
  auto text_arg = [&](const char* name) -> std::optional<std::string> {
    if (args.is_object() && args.contains(name) && args[name].is_string()) return args[name].get<std::string>();
    return std::nullopt;
  };
  if (op == "app:version") return ctx->configuration.version;
  if (op == "app:name") return ctx->configuration.product_name;
  if (op == "app:identifier") return ctx->configuration.identifier;
  if (op == "app:shell_version") {
    return std::to_string(webkit_get_major_version()) + "." + std::to_string(webkit_get_minor_version()) + "." +
           std::to_string(webkit_get_micro_version());
  }
  if (op == "app:bundle_type") return nullptr;
  if (op == "app:supports_multiple_windows") return true;
  if (op == "app:register_listener" || op == "app:remove_listener" || op == "event:listen" || op == "event:unlisten") {
    return nullptr;  // page-side registrations
  }
  if (op == "event:emit" || op == "event:emit_to") {
    auto event = text_arg("event");
    if (!event) return base::err(op + ": missing event");
    Json payload = args.value("payload", Json());
    std::string script = dispatch_script(*event, payload.dump(-1, ' ', false, Json::error_handler_t::replace));
    if (op == "event:emit") {
      evaluate("", script);
    } else {
      auto label = text_arg("label");
      if (!label) return base::err(op + ": missing label");
      evaluate(*label, script);
    }
    return nullptr;
  }
  if (op == "window:set_title") {
    auto title = text_arg("title");
    if (!title) return base::err(op + ": missing title");
    gtk_window_set_title(gw, title->c_str());
    return nullptr;
  }
  if (op == "window:title") return std::string(gtk_window_get_title(gw) ? gtk_window_get_title(gw) : "");
  if (op == "window:start_dragging") {
    GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
    int x = 0, y = 0;
    gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &x, &y);
    gtk_window_begin_move_drag(gw, 1, x, y, GDK_CURRENT_TIME);
    return nullptr;
  }
  if (op == "window:toggle_maximize_on_double_click") {
    if (gtk_window_is_maximized(gw)) {
      gtk_window_unmaximize(gw);
    } else {
      gtk_window_maximize(gw);
    }
    return nullptr;
  }
  if (op == "window:scale_factor") return window.scale();
  if (op == "window:set_card_shape") return set_card_shape(window, args);
  if (op == "window:composited") return pages_composited();
  if (op == "window:inner_size" || op == "window:outer_size") {
    int w = 0, h = 0;
    gtk_window_get_size(gw, &w, &h);
    return Json{{"width", static_cast<int>(w * window.scale())}, {"height", static_cast<int>(h * window.scale())}};
  }
  if (op == "window:inner_position" || op == "window:outer_position") {
    int x = 0, y = 0;
    gtk_window_get_position(gw, &x, &y);
    return Json{{"x", static_cast<int>(x * window.scale())}, {"y", static_cast<int>(y * window.scale())}};
  }
  if (op == "window:is_visible") return static_cast<bool>(gtk_widget_get_visible(window.window));
  if (op == "window:is_focused") return static_cast<bool>(gtk_window_is_active(gw));
  if (op == "window:is_decorated") return static_cast<bool>(gtk_window_get_decorated(gw));
  if (op == "window:is_resizable") return static_cast<bool>(gtk_window_get_resizable(gw));
  if (op == "window:is_maximized") return static_cast<bool>(gtk_window_is_maximized(gw));
  if (op == "window:list") {
    Json labels = Json::array();
    std::lock_guard lock(m);
    for (const auto& label : window_order) labels.push_back(label);
    return labels;
  }
  if (op == "webview:toggle_devtools") {
    WebKitWebInspector* inspector = webkit_web_view_get_inspector(window.view);
    if (webkit_web_inspector_get_web_view(inspector)) {
      webkit_web_inspector_close(inspector);
    } else {
      webkit_web_inspector_show(inspector);
    }
    return nullptr;
  }
  if (op == "opener:open_url") {
    auto url = text_arg("url");
    if (!url) return base::err(op + ": missing url");
    if (auto allowed = check_open_url(ctx->permissions.opener_scope, *url); !allowed) {
      return std::unexpected(allowed.error());
    }
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(url->c_str(), nullptr, &error)) {
      std::string text = error ? error->message : "cannot open the address";
      if (error) g_error_free(error);
      return base::err(text);
    }
    return nullptr;
  }
  if (op == "deep_link:get_current") {
    std::lock_guard lock(m);
    if (current_links.empty()) return nullptr;
    return current_links;
  }
  if (op == "notification:is_permission_granted") return true;
  if (op == "notification:request_permission" || op == "notification:permission_state" ||
      op == "notification:check_permissions") {
    return "granted";
  }
  if (op == "notification:notify" || op == "notification:show") {
    auto title = text_arg("title");
    std::string body = text_arg("body").value_or("");
    if (!title) return base::err(op + ": missing title");
    base::spawn_blocking([app = ctx->configuration.product_name, title = *title, body] {
      if (auto r = show_notification(app, title, body); !r) LOG_WARN(kTarget, "shell: notification failed: {}", r.error());
    });
    return nullptr;
  }
  return base::err("Command " + op + " is not available on this system");
}

}  // namespace nelvo::shell::gtk
