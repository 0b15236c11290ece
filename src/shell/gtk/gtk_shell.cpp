// The shell's life: creation, the loop, exit and restart, single instance and
// the arguments and deep links it hands on.
#include "shell/gtk/gtk_shell.hpp"
#include "shell/gtk/gtk_shell_impl.hpp"
#include "shell/gtk/appearance.hpp"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/panic.hpp"
#include "shell/gtk/single_instance.hpp"
#include "shell/serve.hpp"

namespace nelvo::shell::gtk {
namespace {
constexpr const char* kTarget = "nelvo_lib::shell";
namespace fs = std::filesystem;

// Whether `arg` is a link of `scheme`; the scheme's letters in any case.
bool has_scheme(const std::string& arg, const std::string& scheme) {
  if (arg.size() <= scheme.size() || arg[scheme.size()] != ':') return false;
  return g_ascii_strncasecmp(arg.c_str(), scheme.c_str(), scheme.size()) == 0;
}

std::vector<std::string> read_cmdline() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  std::string arg;
  while (std::getline(in, arg, '\0')) args.push_back(arg);
  return args;
}

}  // namespace

void GtkShell::Impl::deliver_arguments(const std::vector<std::string>& args, bool from_second_instance) {
  std::vector<std::string> schemes;
  std::function<void(std::vector<std::string>)> on_second;
  std::function<void(std::vector<std::string>)> on_link;
  {
    std::lock_guard lock(m);
    if (context) schemes = context->configuration.deep_link_schemes;
    on_second = second_instance;
    on_link = deep_link;
  }
  if (from_second_instance) {
    LOG_INFO(kTarget, "shell: a second launch handed over {} arguments", args.size());
    if (on_second) on_second(args);
  }
  std::vector<std::string> links;
  for (size_t i = 1; i < args.size(); ++i) {
    for (const auto& scheme : schemes) {
      if (has_scheme(args[i], scheme)) links.push_back(args[i]);
    }
  }
  if (links.empty()) return;
  {
    std::lock_guard lock(m);
    current_links = links;
  }
  LOG_INFO(kTarget, "shell: {} deep link(s) received", links.size());
  if (on_link) on_link(links);
}

void GtkShell::Impl::write_deep_link_entry() {
  std::vector<std::string> schemes;
  {
    std::lock_guard lock(m);
    if (context) schemes = context->configuration.deep_link_schemes;
  }
  if (schemes.empty()) return;
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return;
  fs::path dir = fs::path(g_get_user_data_dir()) / "applications";
  std::string mime;
  for (const auto& s : schemes) mime += "x-scheme-handler/" + s + ";";
  std::string entry = "[Desktop Entry]\nType=Application\nName=Orlendo\nExec=\"" + exe.string() +
                      "\" %u\nNoDisplay=true\nTerminal=false\nMimeType=" + mime + "\n";
  fs::path file = dir / "orlendo-url-handler.desktop";
  if (auto old = base::read_file(file); old && *old == entry) return;
  fs::create_directories(dir, ec);
  if (auto r = base::write_atomic(file, entry, 0644); !r) {
    LOG_WARN(kTarget, "shell: deep-link registration failed: {}", r.error());
  }
}

GtkShell::GtkShell(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

GtkShell::~GtkShell() {
  impl_->guard.release();
  std::vector<std::shared_ptr<GtkWindowHandle>> windows;
  {
    std::lock_guard lock(impl_->m);
    for (auto& [label, w] : impl_->windows) windows.push_back(w);
    impl_->windows.clear();
  }
  for (auto& w : windows) {
    if (w->window) gtk_widget_destroy(w->window);
  }
  impl_->release_shortcuts();
  impl_->release_engine_view();
  if (impl_->tray) g_object_unref(impl_->tray);
  if (impl_->web) g_object_unref(impl_->web);
  g_main_context_release(g_main_context_default());
}

base::Result<std::unique_ptr<GtkShell>> GtkShell::create(GtkShellOptions options) {
  // The program targets X11 (XWayland on Wayland): shortcuts and input shapes need it.
  gdk_set_allowed_backends("x11");
  // Other threads keep X connections of their own (side buttons, capture).
  XInitThreads();
  if (!gtk_init_check(nullptr, nullptr)) return base::err("cannot open the X display (is DISPLAY set?)");
  if (!GDK_IS_X11_DISPLAY(gdk_display_get_default())) return base::err("the display is not an X11 display");
  // Only a window that asks for it on a screen that composites is drawn with
  // the compositor (create_window). Elsewhere the engine's DMA-BUF renderer
  // is never used; switched off, the engine does not start OpenGL in this
  // process (some 5 MB and a thread per core, and the first view built in
  // half the time). Read once, when the first web context is made.
  if (!gdk_screen_is_composited(gdk_screen_get_default())) {
    g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
  }
  // The compositor's views paint their content on the CPU and composite it
  // with OpenGL: painting through OpenGL too, where that is a software
  // renderer, made the bar's first frame come some 250 ms after its page had
  // mounted. (Read by the web process, which inherits it.)
  g_setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", FALSE);
  // The pages' scripts move from the engine's interpreter to its JIT once
  // they run hot. At the engine's own thresholds the start-up code of a page,
  // which runs once, is compiled too: some 2.5 MB of the web process (the
  // compiler's pages and the code it writes). Forty times later, a streamed
  // answer's rendering still compiles within its first chunks. (Read by the
  // web process, which inherits it.)
  g_setenv("JSC_thresholdForJITAfterWarmUp", "20000", FALSE);
  g_setenv("JSC_thresholdForJITSoon", "20000", FALSE);
  // GTK is this thread's from now on; other threads (message boxes, panics)
  // see the main context owned and hand their work to it.
  g_main_context_acquire(g_main_context_default());
  follow_appearance_portal();
  auto impl = std::make_shared<Impl>();
  if (options.argv.empty()) options.argv = read_cmdline();
  impl->options = std::move(options);
  impl->scope = std::make_unique<AssetScope>(std::vector<std::string>{}, std::vector<std::string>{}, g_get_home_dir());
  return std::unique_ptr<GtkShell>(new GtkShell(std::move(impl)));
}

void GtkShell::set_context(std::shared_ptr<const Context> context) {
  std::lock_guard lock(impl_->m);
  const char* home = g_get_home_dir();
  auto scope = std::make_unique<AssetScope>(context->configuration.asset_scope, context->configuration.asset_scope_deny,
                                            home ? home : "/");
  for (const auto& dir : impl_->allowed_dirs) (void)scope->allow_directory(dir);  // each was allowed once already
  impl_->scope = std::move(scope);
  if (context->default_icon && !context->default_icon->rgba.empty()) {
    const auto& icon = *context->default_icon;
    auto* copy = new std::vector<uint8_t>(icon.rgba);
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(
        copy->data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4,
        [](guchar*, gpointer data) { delete static_cast<std::vector<uint8_t>*>(data); }, copy);
    gtk_window_set_default_icon(pixbuf);
    g_object_unref(pixbuf);
  }
  if (!g_get_prgname() || context->configuration.identifier != g_get_prgname()) {
    g_set_prgname(context->configuration.identifier.c_str());
    g_set_application_name(context->configuration.product_name.c_str());
  }
  impl_->context = std::move(context);
}

void GtkShell::register_plugin(std::string name) {
  std::lock_guard lock(impl_->m);
  impl_->plugins.push_back(std::move(name));
}
std::vector<std::string> GtkShell::plugins() const {
  std::lock_guard lock(impl_->m);
  return impl_->plugins;
}
void GtkShell::set_setup(std::function<base::Result<void>()> setup) {
  std::lock_guard lock(impl_->m);
  impl_->setup = std::move(setup);
}
void GtkShell::set_invoke_handler(InvokeHandler handler) {
  std::lock_guard lock(impl_->m);
  impl_->invoke = std::move(handler);
}
void GtkShell::set_second_instance_handler(std::function<void(std::vector<std::string>)> handler) {
  std::lock_guard lock(impl_->m);
  impl_->second_instance = std::move(handler);
}
void GtkShell::set_deep_link_handler(std::function<void(std::vector<std::string> urls)> handler) {
  std::lock_guard lock(impl_->m);
  impl_->deep_link = std::move(handler);
}

int GtkShell::run(std::function<void(RunEvent)> on_event) {
  Impl& s = *impl_;
  s.main_thread = std::this_thread::get_id();
  bool holds = s.options.instance_name.empty() ||
               s.guard.acquire(s.options.instance_name, s.options.argv, [&s](std::vector<std::string> args) {
                 s.guarded([&] { s.deliver_arguments(args, true); });
               });
  if (!holds) return 0;
  // A second launch only hands its link over: the web process starts only
  // here, and boots while setup builds the windows.
  s.start_engine();
  if (s.options.register_deep_link) s.write_deep_link_entry();
  std::function<base::Result<void>()> setup;
  {
    std::lock_guard lock(s.m);
    setup = s.setup;
  }
  if (on_event) on_event(RunEvent::Ready);
  if (setup) {
    if (auto r = setup(); !r) base::panic("Failed to setup app: " + r.error());
  }
  // Links the program was started with reach the handler once setup has run.
  (void)s.post([&s] { s.deliver_arguments(s.options.argv, false); });
  gtk_main();
  s.loop_ended.cancel();
  {
    std::lock_guard lock(s.m);
    for (const auto& [label, w] : s.windows) w->wake();
  }
  if (on_event) {
    on_event(RunEvent::ExitRequested);
    on_event(RunEvent::Exit);
  }
  std::exception_ptr held;
  int code = 0;
  bool restart = false;
  {
    std::lock_guard lock(s.m);
    held = s.held;
    code = s.exit_code.value_or(0);
    restart = s.restart_requested;
  }
  if (held) std::rethrow_exception(held);
  if (restart) {
    s.guard.release();
    std::vector<char*> argv;
    for (auto& a : s.options.argv) argv.push_back(a.data());
    argv.push_back(nullptr);
    LOG_INFO(kTarget, "shell: restarting");
    // The new image must not inherit this one's sockets and files, whoever
    // opened them (libraries' own descriptors never pass our flags).
    if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
      LOG_WARN(kTarget, "shell: descriptors could not be marked close-on-exec: {}", std::strerror(errno));
    }
    execv("/proc/self/exe", argv.data());
    LOG_ERROR(kTarget, "shell: restart failed: {}", std::strerror(errno));
  }
  return code;
}

void GtkShell::exit(int code) {
  {
    std::lock_guard lock(impl_->m);
    if (!impl_->exit_code) impl_->exit_code = code;
  }
  if (impl_->quit_posted.exchange(true)) return;
  g_idle_add(
      [](gpointer) -> gboolean {
        if (gtk_main_level() > 0) gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

void GtkShell::restart() {
  {
    std::lock_guard lock(impl_->m);
    impl_->restart_requested = true;
  }
  exit(0);
}

base::Result<void> GtkShell::run_on_main(std::function<void()> fn) { return impl_->post(std::move(fn)); }

bool GtkShell::on_main_thread() const { return impl_->on_main(); }

}  // namespace nelvo::shell::gtk
