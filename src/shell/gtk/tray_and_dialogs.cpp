// Tray, notifications, the URL opener and the save dialog.
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>
#include <future>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "shell/gtk/gtk_shell_impl.hpp"

namespace nelvo::shell::gtk {
namespace {
constexpr const char* kTarget = "nelvo_lib::shell";
namespace fs = std::filesystem;
}  // namespace

base::Result<void> GtkShell::set_tray_menu(const std::vector<MenuItem>& items, std::function<void(std::string id)> on_click) {
  Impl& s = *impl_;
  return s.on_main_sync<void>([&s, items, on_click]() -> base::Result<void> {
    std::shared_ptr<const Context> ctx;
    {
      std::lock_guard lock(s.m);
      ctx = s.context;
      s.tray_click = on_click;
    }
    if (!s.tray) {
      std::string id = ctx ? ctx->configuration.identifier : "orlendo";
      // The indicator loads its icon by name from a folder of our own.
      fs::path dir = fs::path(g_get_user_runtime_dir()) / (id + "-tray");
      std::error_code ec;
      fs::create_directories(dir, ec);
      if (ctx && ctx->assets) {
        if (auto png = ctx->assets->get("/orlendo-icon.png")) (void)base::write_atomic(dir / "orlendo-tray.png", *png);
      }
      s.tray = app_indicator_new(id.c_str(), "orlendo-tray", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
      app_indicator_set_icon_theme_path(s.tray, dir.c_str());
      app_indicator_set_status(s.tray, APP_INDICATOR_STATUS_ACTIVE);
      if (ctx) app_indicator_set_title(s.tray, ctx->configuration.product_name.c_str());
    }
    GtkWidget* menu = gtk_menu_new();
    for (const auto& item : items) {
      GtkWidget* entry = item.separator   ? gtk_separator_menu_item_new()
                         : item.checkable ? gtk_check_menu_item_new_with_label(item.text.c_str())
                                          : gtk_menu_item_new_with_label(item.text.c_str());
      if (item.checkable) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(entry), item.checked);
      gtk_widget_set_sensitive(entry, item.enabled);
      if (!item.separator) {
        g_object_set_data_full(G_OBJECT(entry), "orlendo-id", g_strdup(item.id.c_str()), g_free);
        g_signal_connect(entry, "activate", G_CALLBACK(+[](GtkMenuItem* it, gpointer self) {
                           auto* impl = static_cast<Impl*>(self);
                           std::string id = static_cast<const char*>(g_object_get_data(G_OBJECT(it), "orlendo-id"));
                           std::function<void(std::string)> click;
                           {
                             std::lock_guard lock(impl->m);
                             click = impl->tray_click;
                           }
                           if (click) impl->guarded([&] { click(id); });
                         }),
                         &s);
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
    }
    gtk_widget_show_all(menu);
    app_indicator_set_menu(s.tray, GTK_MENU(menu));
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
  auto promise = std::make_shared<std::promise<Answer>>();
  auto future = promise->get_future();
  auto posted = impl_->post([spec, promise] {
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
    auto* slot = new std::shared_ptr<std::promise<Answer>>(promise);
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                       auto* p = static_cast<std::shared_ptr<std::promise<Answer>>*>(data);
                       std::optional<std::string> path;
                       if (response == GTK_RESPONSE_ACCEPT) {
                         if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
                           path = name;
                           g_free(name);
                         }
                       }
                       (*p)->set_value(path);
                       delete p;
                       g_object_unref(d);
                     }),
                     slot);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  });
  if (!posted) return std::unexpected(posted.error());
  // The user may take long; stop waiting only when the loop has gone.
  while (future.wait_for(std::chrono::seconds(1)) != std::future_status::ready) {
    if (!impl_->accepting) return base::err("the program is closing");
  }
  return future.get();
}

}  // namespace nelvo::shell::gtk
