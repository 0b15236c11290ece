#include "shell/gtk/appearance.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "base/log.hpp"

namespace nelvo::shell::gtk {
namespace {
constexpr const char* kTarget = "nelvo_lib::shell";
constexpr const char* kNamespace = "org.freedesktop.appearance";
constexpr const char* kKey = "color-scheme";

struct Follower {
  gboolean gtk_choice = FALSE;  // the prefer-dark value before the portal spoke
  GDBusProxy* proxy = nullptr;
};

// The colour scheme inside a reply: the portal wraps it in one or two variants.
std::optional<guint32> scheme_of(GVariant* value) {
  GVariant* v = g_variant_ref(value);
  while (g_variant_is_of_type(v, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(v);
    g_variant_unref(v);
    v = inner;
  }
  std::optional<guint32> out;
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32)) out = g_variant_get_uint32(v);
  g_variant_unref(v);
  return out;
}

void apply(Follower& f, guint32 scheme) {
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return;
  gboolean dark = scheme == 1 ? TRUE : scheme == 2 ? FALSE : f.gtk_choice;
  LOG_DEBUG(kTarget, "shell: desktop colour scheme {}", scheme);
  g_object_set(settings, "gtk-application-prefer-dark-theme", dark, nullptr);
}

void on_signal(GDBusProxy*, const char*, const char* signal, GVariant* params, gpointer data) {
  if (g_strcmp0(signal, "SettingChanged") != 0 || !g_variant_is_of_type(params, G_VARIANT_TYPE("(ssv)"))) return;
  const char* ns = nullptr;
  const char* key = nullptr;
  GVariant* value = nullptr;
  g_variant_get(params, "(&s&sv)", &ns, &key, &value);
  if (g_strcmp0(ns, kNamespace) == 0 && g_strcmp0(key, kKey) == 0) {
    if (auto scheme = scheme_of(value)) apply(*static_cast<Follower*>(data), *scheme);
  }
  g_variant_unref(value);
}

void on_read(GObject* source, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_proxy_call_finish(G_DBUS_PROXY(source), result, &error);
  if (!reply) {
    LOG_DEBUG(kTarget, "shell: no appearance portal ({})", error ? error->message : "no reply");
    if (error) g_error_free(error);
    return;
  }
  if (auto scheme = scheme_of(reply)) apply(*static_cast<Follower*>(data), *scheme);
  g_variant_unref(reply);
}

void on_proxy(GObject*, GAsyncResult* result, gpointer data) {
  auto* f = static_cast<Follower*>(data);
  GError* error = nullptr;
  f->proxy = g_dbus_proxy_new_for_bus_finish(result, &error);
  if (!f->proxy) {
    LOG_DEBUG(kTarget, "shell: no session bus for the appearance portal ({})", error ? error->message : "");
    if (error) g_error_free(error);
    return;
  }
  g_signal_connect(f->proxy, "g-signal", G_CALLBACK(on_signal), f);
  g_dbus_proxy_call(f->proxy, "Read", g_variant_new("(ss)", kNamespace, kKey), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                    on_read, f);
}

// Only an existing bus: without one GLib would start a bus of its own for the display.
bool session_bus_known() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && *address) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::error_code ec;
  return runtime && *runtime && std::filesystem::exists(std::filesystem::path(runtime) / "bus", ec);
}

}  // namespace

void follow_appearance_portal() {
  static Follower* follower = nullptr;  // lives as long as the process
  if (follower || !session_bus_known()) return;
  follower = new Follower;
  if (GtkSettings* settings = gtk_settings_get_default()) {
    g_object_get(settings, "gtk-application-prefer-dark-theme", &follower->gtk_choice, nullptr);
  }
  g_dbus_proxy_new_for_bus(G_BUS_TYPE_SESSION,
                           GDBusProxyFlags(G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES | G_DBUS_PROXY_FLAGS_DO_NOT_AUTO_START),
                           nullptr, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                           "org.freedesktop.portal.Settings", nullptr, on_proxy, follower);
}

}  // namespace nelvo::shell::gtk
