#include "sys/app_launcher.hpp"

#include <gio/gdesktopappinfo.h>

#include <memory>

#include "base/text.hpp"

namespace nelvo::sys {
namespace {

struct Unref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
using AppInfo = std::unique_ptr<GDesktopAppInfo, Unref>;

std::string folded(std::string_view s) { return base::text::to_lower(base::text::trim(s)); }

AppInfo by_id(const std::string& query) {
  std::string id = query.ends_with(".desktop") ? query : query + ".desktop";
  return AppInfo(g_desktop_app_info_new(id.c_str()));
}

// The first entry the menus would show whose name matches, ignoring case.
AppInfo by_name(const std::string& query) {
  const std::string wanted = folded(query);
  GList* all = g_app_info_get_all();
  AppInfo found;
  for (GList* l = all; l && !found; l = l->next) {
    auto* info = static_cast<GAppInfo*>(l->data);
    if (!G_IS_DESKTOP_APP_INFO(info) || !g_app_info_should_show(info)) continue;
    for (const char* name : {g_app_info_get_display_name(info), g_app_info_get_name(info)}) {
      if (name && folded(name) == wanted) {
        found.reset(G_DESKTOP_APP_INFO(g_object_ref(info)));
        break;
      }
    }
  }
  g_list_free_full(all, g_object_unref);
  return found;
}

class GioAppLauncher final : public AppLauncher {
 public:
  base::Result<LaunchedApp> launch(std::string_view id_or_name) override {
    std::string query = base::text::trim(id_or_name);
    if (query.empty()) return base::err("no application was named");
    // A path is no desktop entry id; GIO would read the file.
    AppInfo info = query.find('/') == std::string::npos ? by_id(query) : nullptr;
    if (!info) info = by_name(query);
    if (!info) return base::err("no installed application is called \"" + query + "\"");
    GAppInfo* app = G_APP_INFO(info.get());
    GError* error = nullptr;
    if (!g_app_info_launch(app, nullptr, nullptr, &error)) {
      std::string why = error && error->message ? error->message : "unknown error";
      if (error) g_error_free(error);
      return base::err("the application could not be started: " + why);
    }
    const char* id = g_app_info_get_id(app);
    const char* name = g_app_info_get_display_name(app);
    return LaunchedApp{id ? id : query, name ? name : query};
  }
};

}  // namespace

AppLauncher& system_app_launcher() {
  static GioAppLauncher launcher;
  return launcher;
}

}  // namespace nelvo::sys
