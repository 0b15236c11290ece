#pragma once
// The shell on GTK 3 and WebKitGTK 4.1: windows with webviews that share one
// web process, pages from the embedded assets on a custom secure scheme, the
// page bridge, tray, notifications, shortcuts, single instance and restart.
#include <chrono>
#include <future>
#include <memory>

#include "shell/context.hpp"
#include "shell/shell.hpp"

namespace nelvo::shell::gtk {

// Scheme of the program's own pages ("nelvo://localhost/index.html?view=bar")
// and of the asset protocol ("nelvo-asset://localhost/<absolute path>").
inline constexpr std::string_view kPageScheme = "nelvo";
inline constexpr std::string_view kAssetScheme = "nelvo-asset";

struct GtkShellOptions {
  // Name of the single-instance guard; empty: several instances may run.
  std::string instance_name;
  // Writes the desktop entry that makes the deep-link scheme open this program.
  bool register_deep_link = false;
  // The program's arguments (argv[0] first); read from /proc/self/cmdline when empty.
  std::vector<std::string> argv;
};

class GtkShell final : public Shell {
 public:
  // Opens the display; must be called on the thread that will run the loop.
  static base::Result<std::unique_ptr<GtkShell>> create(GtkShellOptions options);
  ~GtkShell() override;

  // The application context; given before run().
  void set_context(std::shared_ptr<const Context> context);

  void register_plugin(std::string name) override;
  std::vector<std::string> plugins() const override;
  void set_setup(std::function<base::Result<void>()> setup) override;
  void set_invoke_handler(InvokeHandler handler) override;
  void set_second_instance_handler(std::function<void(std::vector<std::string>)> handler) override;
  void set_deep_link_handler(std::function<void(std::string url)> handler) override;

  int run(std::function<void(RunEvent)> on_event) override;
  void exit(int code) override;
  void restart() override;
  base::Result<void> run_on_main(std::function<void()> fn) override;
  bool on_main_thread() const override;

  base::Result<std::shared_ptr<Window>> create_window(const WindowSpec& spec) override;
  std::shared_ptr<Window> window(std::string_view label) const override;
  std::vector<std::string> window_labels() const override;

  base::Result<void> emit(std::string_view event, const Json& payload) override;
  base::Result<void> emit_to(std::string_view label, std::string_view event, const Json& payload) override;
  base::Result<void> emit_json_text(std::string_view event, const std::string& payload) override;
  base::Result<void> emit_json_text_to(std::string_view label, std::string_view event,
                                       const std::string& payload) override;

  base::Result<void> set_tray_menu(const std::vector<MenuItem>& items, std::function<void(std::string id)> on_click) override;
  base::Result<void> register_shortcut(const std::string& accelerator, std::function<void()> on_press) override;
  base::Result<void> unregister_shortcut(const std::string& accelerator) override;
  base::Result<void> notify(const std::string& title, const std::string& body) override;
  base::Result<void> open_url(const std::string& url) override;
  base::Result<void> allow_asset_directory(const std::string& dir) override;
  base::Result<std::optional<std::string>> save_dialog(const SaveDialogSpec& spec) override;

  // For real-window tests, callable from any thread but the main one.
  // Runs `body` as an async function in the page of `label` once it has loaded
  // and answers its (awaited) result as JSON.
  base::Result<Json> run_script(const std::string& label, const std::string& body, std::chrono::milliseconds timeout);
  // Writes a PNG of the window's visible page.
  base::Result<void> snapshot(const std::string& label, const std::string& png_path, std::chrono::milliseconds timeout);

  struct Impl;

 private:
  explicit GtkShell(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace nelvo::shell::gtk
