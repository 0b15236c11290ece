#include "lib/context.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "base/compress.hpp"
#include "base/log.hpp"

namespace nelvo::lib::context {
namespace {
constexpr const char* kTarget = "nelvo_lib";

// Unmaps the whole pages inside `bytes`, a part of a read-only file mapping;
// a later read maps them again from the page cache. A page's loaded assets
// are read once each, so a start would otherwise keep all it has read.
void release_pages(std::string_view bytes) {
  static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  uintptr_t begin = (reinterpret_cast<uintptr_t>(bytes.data()) + page - 1) & ~(page - 1);
  uintptr_t end = (reinterpret_cast<uintptr_t>(bytes.data()) + bytes.size()) & ~(page - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

class AssetTable final : public shell::AssetSource {
 public:
  explicit AssetTable(const EmbeddedAssets& record) : record_(record) {}

  std::optional<std::string> get(std::string_view path) const override {
    auto it = std::lower_bound(record_.assets.begin(), record_.assets.end(), path,
                               [](const EmbeddedAsset& a, std::string_view p) { return a.path < p; });
    if (it == record_.assets.end() || it->path != path) return std::nullopt;
    auto bytes = base::compress::brotli_decompress(it->brotli);
    if (record_.file_mapped) release_pages(it->brotli);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
  }

  std::vector<std::string> paths() const override {
    std::vector<std::string> out;
    for (const auto& a : record_.assets) out.emplace_back(a.path);
    return out;
  }

  std::vector<std::string> csp_hashes(std::string_view) const override {
    return {record_.script_hashes.begin(), record_.script_hashes.end()};
  }

 private:
  EmbeddedAssets record_;
};

base::Result<shell::Icon> decode_icon(const std::string& png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return base::err("no PNG loader");
  GError* error = nullptr;
  bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), &error) &&
            gdk_pixbuf_loader_close(loader, &error);
  if (!ok) {
    std::string text = error ? error->message : "undecodable image";
    if (error) g_error_free(error);
    gdk_pixbuf_loader_close(loader, nullptr);
    g_object_unref(loader);
    return base::err(text);
  }
  GdkPixbuf* rgba = gdk_pixbuf_add_alpha(gdk_pixbuf_loader_get_pixbuf(loader), FALSE, 0, 0, 0);
  g_object_unref(loader);
  if (!rgba) return base::err("cannot convert the icon to RGBA");
  shell::Icon icon;
  icon.width = gdk_pixbuf_get_width(rgba);
  icon.height = gdk_pixbuf_get_height(rgba);
  int stride = gdk_pixbuf_get_rowstride(rgba);
  const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
  for (int y = 0; y < icon.height; ++y) {
    icon.rgba.insert(icon.rgba.end(), pixels + y * stride, pixels + y * stride + icon.width * 4);
  }
  g_object_unref(rgba);
  return icon;
}

std::optional<shell::Icon> default_icon(const shell::AssetSource& assets) {
  auto png = assets.get("/orlendo-icon.png");
  auto icon = png ? decode_icon(*png) : base::Result<shell::Icon>(base::err("the icon asset is missing"));
  if (!icon) {
    LOG_WARN(kTarget, "failed to load the default window icon from the application icon resource: {}", icon.error());
    return std::nullopt;
  }
  return std::move(*icon);
}

shell::PackageDescription package_description() {
  shell::PackageDescription p;
  p.name = kProductName;
  p.version = kVersion;
  int* parts[] = {&p.major, &p.minor, &p.patch};
  std::string_view rest = kVersion;
  for (int* part : parts) {
    std::from_chars(rest.data(), rest.data() + rest.size(), *part);
    size_t dot = rest.find('.');
    rest = dot == std::string_view::npos ? std::string_view{} : rest.substr(dot + 1);
  }
  p.authors = "Ines Marlow <ines.marlow@orlendo.example>";
  p.description = "A desktop AI assistant that answers from a small always-on-top bar";
  p.package_name = "orlendo-desktop";
  return p;
}

struct AreaSpec {
  const char* name;
  std::vector<const char*> defaults;  // granted by the area's default set
  std::vector<const char*> others;
};

// The shell's own operations by area, named "area:operation".
const std::vector<AreaSpec>& area_specs() {
  static const std::vector<AreaSpec> areas = {
      {"app",
       {"version", "name", "shell_version", "identifier", "bundle_type", "register_listener", "remove_listener",
        "supports_multiple_windows"},
       {"show", "hide", "exit", "default_window_icon", "set_theme", "set_dock_visibility", "list_data_stores",
        "remove_data_store", "list_profiles", "remove_profile"}},
      {"event", {"listen", "unlisten", "emit", "emit_to"}, {}},
      {"image", {"new", "from_bytes", "from_path", "rgba", "size"}, {}},
      {"menu",
       {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup", "create_default",
        "set_as_app_menu", "set_as_window_menu", "text", "set_text", "is_enabled", "set_enabled", "set_accelerator",
        "is_checked", "set_checked", "set_icon", "set_as_system_window_menu", "set_as_system_help_menu"},
       {}},
      {"path",
       {"resolve_directory", "resolve_sidecar", "resolve", "normalize", "join", "dirname", "extname", "basename",
        "is_absolute"},
       {}},
      {"resources", {"close"}, {}},
      {"tray",
       {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title", "show", "hide",
        "set_temp_dir_path", "set_show_menu_on_left_click", "open_menu", "set_native_icon", "set_icon_as_template",
        "set_template_icon", "set_template_menu"},
       {}},
      {"webview",
       {"list", "position", "size", "toggle_devtools"},
       {"create", "create_window", "close", "hide", "show", "set_position", "set_size", "set_focus", "set_zoom",
        "set_background_color", "set_auto_resize", "clear_browsing_data", "print", "reparent"}},
      {"window",
       {"list",
        "title",
        "theme",
        "scale_factor",
        "inner_position",
        "outer_position",
        "inner_size",
        "outer_size",
        "is_fullscreen",
        "is_minimized",
        "is_maximized",
        "is_focused",
        "is_decorated",
        "is_resizable",
        "is_maximizable",
        "is_minimizable",
        "is_closable",
        "is_visible",
        "is_enabled",
        "is_always_on_top",
        "current_monitor",
        "primary_monitor",
        "monitor_from_point",
        "available_monitors",
        "cursor_position",
        "activity_name",
        "scene_identifier",
        "toggle_maximize_on_double_click"},
       {"set_title",
        "start_dragging",
        "set_card_shape",
        "composited",
        "create",
        "destroy",
        "close",
        "show",
        "hide",
        "center",
        "set_position",
        "set_size",
        "maximize",
        "unmaximize",
        "toggle_maximize",
        "minimize",
        "unminimize",
        "request_user_attention",
        "set_focus",
        "set_enabled",
        "set_focusable",
        "set_closable",
        "set_maximizable",
        "set_minimizable",
        "set_resizable",
        "set_decorations",
        "set_effects",
        "set_shadow",
        "set_background_color",
        "set_icon",
        "set_theme",
        "set_title_bar_style",
        "set_skip_taskbar",
        "set_badge_count",
        "set_badge_label",
        "set_progress_bar",
        "set_overlay_icon",
        "set_cursor_icon",
        "set_cursor_position",
        "set_cursor_visible",
        "set_cursor_grab",
        "set_min_size",
        "set_max_size",
        "set_size_constraints",
        "set_fullscreen",
        "set_always_on_top",
        "set_always_on_bottom",
        "set_content_protected",
        "set_ignore_cursor_events",
        "set_visible_on_all_workspaces",
        "start_resize_dragging",
        "set_title_bar_visible",
        "set_traffic_light_position"}},
      {"deep_link", {"get_current"}, {"is_registered", "register", "unregister"}},
      {"global_shortcut", {}, {"register", "register_all", "unregister", "unregister_all", "is_registered"}},
      {"notification",
       {"is_permission_granted", "request_permission", "permission_state", "check_permissions", "show", "batch",
        "cancel", "get_pending", "get_active", "remove_active", "register_action_types", "register_listener",
        "create_channel", "delete_channel", "list_channels", "notify"},
       {}},
      {"opener", {"open_url", "reveal_item_in_dir"}, {"open_path"}},
  };
  return areas;
}

}  // namespace

std::shared_ptr<const shell::AssetSource> make_asset_table(const EmbeddedAssets& record) {
  return std::make_shared<AssetTable>(record);
}

shell::PagePermissions page_permissions() {
  shell::PagePermissions perms;
  shell::PermissionArea core{"core", {}, {}};
  static const std::vector<std::string> kCoreAreas = {"app",  "event",     "image",   "menu",  "path",
                                                      "resources", "tray", "webview", "window"};
  for (const auto& spec : area_specs()) {
    shell::PermissionArea area{spec.name, {}, {}};
    for (const char* op : spec.defaults) {
      area.operations.push_back(std::string(spec.name) + ":" + op);
      area.default_set.push_back(area.operations.back());
    }
    for (const char* op : spec.others) area.operations.push_back(std::string(spec.name) + ":" + op);
    if (std::find(kCoreAreas.begin(), kCoreAreas.end(), spec.name) != kCoreAreas.end()) {
      core.default_set.insert(core.default_set.end(), area.default_set.begin(), area.default_set.end());
    }
    perms.catalogue.push_back(std::move(area));
  }
  perms.catalogue.insert(perms.catalogue.begin(), core);

  const shell::OperationGrant grant{true, {"*"}};
  auto grant_all = [&](const std::vector<std::string>& ops) {
    for (const auto& op : ops) perms.grants[op].push_back(grant);
  };
  auto area = [&](std::string_view name) -> const shell::PermissionArea& {
    return *std::find_if(perms.catalogue.begin(), perms.catalogue.end(), [&](const auto& a) { return a.name == name; });
  };
  grant_all(core.default_set);
  // The event and window defaults come again through the page capability; the
  // second grant changes nothing.
  grant_all(area("event").default_set);
  grant_all(area("window").default_set);
  grant_all(area("deep_link").default_set);
  grant_all(area("notification").default_set);
  grant_all(area("opener").default_set);
  grant_all({"window:set_title", "window:start_dragging", "window:set_card_shape", "window:composited"});

  perms.opener_scope.allow = {"mailto:*", "tel:*", "http://*", "https://*"};
  return perms;
}

shell::Context build_context(const EmbeddedAssets& record) {
  shell::Context ctx;
  auto& c = ctx.configuration;
  c.product_name = kProductName;
  c.version = kVersion;
  c.identifier = kIdentifier;
  c.dev_url = "http://localhost:1420/";
  c.page_folder = "../dist";
  c.asset_protocol = true;
  c.asset_scope = {"$HOME/.orlendo-commercial/accounts/*/audios/**",
                   "$HOME/.orlendo-commercial/accounts/*/attachments/**"};
  c.deep_link_schemes = {"orlendo"};
  ctx.assets = make_asset_table(record);
  ctx.default_icon = default_icon(*ctx.assets);
  ctx.package = package_description();
  ctx.permissions = page_permissions();
  return ctx;
}

}  // namespace nelvo::lib::context
