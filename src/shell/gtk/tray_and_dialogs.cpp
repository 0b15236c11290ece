// Tray, notifications, the URL opener and the save dialog.
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "shell/gtk/accelerator.hpp"
#include "shell/gtk/gtk_shell_impl.hpp"

namespace nelvo::shell::gtk {
namespace {
constexpr const char* kTarget = "nelvo_lib::shell";
namespace fs = std::filesystem;

// An accelerator the pages' way ("CmdOrCtrl+B") as a GTK key and modifiers;
// nothing when it does not parse.
std::optional<std::pair<guint, GdkModifierType>> gtk_accelerator(const std::string& text) {
  auto acc = parse_accelerator(text);
  if (!acc) return std::nullopt;
  guint key = gdk_keyval_from_name(acc->keysym.c_str());
  if (key == GDK_KEY_VoidSymbol || key == 0) return std::nullopt;
  unsigned mods = 0;
  if (acc->modifiers & kCtrl) mods |= GDK_CONTROL_MASK;
  if (acc->modifiers & kShift) mods |= GDK_SHIFT_MASK;
  if (acc->modifiers & kAlt) mods |= GDK_MOD1_MASK;
  if (acc->modifiers & kSuper) mods |= GDK_SUPER_MASK;
  auto modifiers = static_cast<GdkModifierType>(mods);
  if (!gtk_accelerator_valid(key, modifiers)) return std::nullopt;
  return std::pair{key, modifiers};
}

}  // namespace

void GtkShell::Impl::menu_clicked(const std::string& id) {
  std::function<void(std::string)> handler;
  {
    std::lock_guard lock(m);
    handler = menu_handler;
  }
  if (handler) guarded([&] { handler(id); });
}

GtkWidget* GtkShell::Impl::build_menu(const std::vector<MenuItem>& items, GtkAccelGroup* accels) {
  GtkWidget* menu = gtk_menu_new();
  gtk_menu_set_accel_group(GTK_MENU(menu), accels);
  for (const auto& item : items) {
    GtkWidget* entry = item.separator   ? gtk_separator_menu_item_new()
                       : item.checkable ? gtk_check_menu_item_new_with_label(item.text.c_str())
                                        : gtk_menu_item_new_with_label(item.text.c_str());
    // Before the click handler: setting the state activates the item.
    if (item.checkable) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(entry), item.checked);
    gtk_widget_set_sensitive(entry, item.enabled);
    // The menu export carries a shortcut only when it comes from an accelerator closure.
    if (auto acc = item.accelerator.empty() ? std::nullopt : gtk_accelerator(item.accelerator)) {
      gtk_widget_add_accelerator(entry, "activate", accels, acc->first, acc->second, GTK_ACCEL_VISIBLE);
      // The group lives until the item is finalized: its label lets go of the
      // closure while the item is disposed, after the menu has dropped the group.
      g_object_set_data_full(G_OBJECT(entry), "orlendo-accels", g_object_ref(accels), g_object_unref);
    }
    if (!item.submenu.empty()) {
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(entry), build_menu(item.submenu, accels));
    } else if (!item.separator) {
      g_object_set_data_full(G_OBJECT(entry), "orlendo-id", g_strdup(item.id.c_str()), g_free);
      g_signal_connect(entry, "activate", G_CALLBACK(+[](GtkMenuItem* it, gpointer self) {
                         static_cast<Impl*>(self)->menu_clicked(
                             static_cast<const char*>(g_object_get_data(G_OBJECT(it), "orlendo-id")));
                       }),
                       this);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
  }
  gtk_widget_show_all(menu);
  return menu;
}

void GtkShell::set_menu_handler(std::function<void(std::string id)> handler) {
  std::lock_guard lock(impl_->m);
  impl_->menu_handler = std::move(handler);
}

base::Result<void> GtkShell::set_tray_menu(const std::vector<MenuItem>& items) {
  Impl& s = *impl_;
  return s.on_main_sync<void>([&s, items]() -> base::Result<void> {
    std::shared_ptr<const Context> ctx;
    {
      std::lock_guard lock(s.m);
      ctx = s.context;
    }
    if (!s.tray) {
      std::string id = ctx ? ctx->configuration.identifier : "orlendo";
      // The icon is a file of our own, named by its absolute path: with an icon
      // theme path the indicator's fallback (no status-notifier host) reads
      // past the end of GTK's search-path list and crashes.
      fs::path dir = fs::path(g_get_user_runtime_dir()) / (id + "-tray");
      std::error_code ec;
      fs::create_directories(dir, ec);
      fs::path icon = dir / "orlendo-tray.png";
      if (ctx && ctx->assets) {
        if (auto png = ctx->assets->get("/orlendo-icon.png")) (void)base::write_atomic(icon, *png);
      }
      s.tray = app_indicator_new(id.c_str(), icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
      app_indicator_set_status(s.tray, APP_INDICATOR_STATUS_ACTIVE);
      if (ctx) app_indicator_set_title(s.tray, ctx->configuration.product_name.c_str());
    }
    GtkAccelGroup* accels = gtk_accel_group_new();
    GtkWidget* menu = s.build_menu(items, accels);
    g_object_unref(accels);  // the menu holds it
    app_indicator_set_menu(s.tray, GTK_MENU(menu));
    return {};
  });
}

base::Result<void> GtkShell::popup_menu(std::string_view label, const std::vector<MenuItem>& items) {
  Impl& s = *impl_;
  return s.on_main_sync<void>([&s, label = std::string(label), items]() -> base::Result<void> {
    auto handle = s.find(label);
    if (!handle || !handle->window) return base::err("no window " + label);
    GtkAccelGroup* accels = gtk_accel_group_new();
    GtkWidget* menu = s.build_menu(items, accels);
    g_object_unref(accels);
    gtk_menu_attach_to_widget(GTK_MENU(menu), handle->window, nullptr);
    // The menu goes once it closes (after its item's activate has run).
    g_signal_connect(menu, "deactivate", G_CALLBACK(+[](GtkMenuShell* shell, gpointer) {
                       g_idle_add(
                           [](gpointer m) -> gboolean {
                             gtk_widget_destroy(GTK_WIDGET(m));
                             return G_SOURCE_REMOVE;
                           },
                           shell);
                     }),
                     nullptr);
    gtk_menu_popup_at_pointer(GTK_MENU(menu), nullptr);
    if (!gtk_widget_get_visible(menu)) {
      gtk_widget_destroy(menu);
      return base::err("the menu could not be shown");
    }
    return {};
  });
}

base::Result<void> GtkShell::notify(const std::string& title, const std::string& body) {
  std::string app;
  {
    std::lock_guard lock(impl_->m);
    app = impl_->context ? impl_->context->configuration.product_name : "Orlendo";
  }
  auto show = [app, title, body] { return show_notification(app, title, body); };
  // Showing talks to the notification service; the main thread never waits on it.
  if (impl_->on_main()) {
    base::spawn_blocking([show] {
      if (auto r = show(); !r) LOG_WARN(kTarget, "shell: notification failed: {}", r.error());
    });
    return {};
  }
  return show();
}

base::Result<void> GtkShell::open_url(const std::string& url) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
    std::string text = error ? error->message : "cannot open " + url;
    if (error) g_error_free(error);
    return base::err(text);
  }
  return {};
}

base::Result<std::optional<std::string>> GtkShell::save_dialog(const SaveDialogSpec& spec) {
  using Answer = base::Result<std::optional<std::string>>;
  if (impl_->on_main()) return base::err("the save dialog cannot run on the main thread");
  auto [answer, answered] = base::channel<Answer>(1);
  auto posted = impl_->post([spec, answer] {
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(spec.title.c_str(), nullptr,
                                                               GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (!spec.extensions.empty()) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, spec.filter_name.c_str());
      for (const auto& ext : spec.extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
      gtk_file_chooser_add_filter(chooser, filter);
    }
    if (!spec.proposed_name.empty()) gtk_file_chooser_set_current_name(chooser, spec.proposed_name.c_str());
    auto* slot = new base::Sender<Answer>(answer);
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                       auto* p = static_cast<base::Sender<Answer>*>(data);
                       std::optional<std::string> path;
                       if (response == GTK_RESPONSE_ACCEPT) {
                         if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
                           path = name;
                           g_free(name);
                         }
                       }
                       (void)p->try_send(path);
                       delete p;
                       g_object_unref(d);
                     }),
                     slot);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  });
  if (!posted) return std::unexpected(posted.error());
  // The user may take long; the wait ends only with an answer or the loop.
  return impl_->await_main(answered, std::nullopt, "the save dialog gave no answer");
}

}  // namespace nelvo::shell::gtk
