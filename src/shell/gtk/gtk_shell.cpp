#include "shell/gtk/gtk_shell.hpp"
#include "shell/gtk/gtk_shell_impl.hpp"

#include <X11/Xlib.h>
#include <cairo.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "base/crypto.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/panic.hpp"
#include "base/runtime.hpp"
#include "shell/gtk/accelerator.hpp"
#include "shell/gtk/appearance.hpp"
#include "shell/gtk/navigation.hpp"
#include "shell/gtk/shim.hpp"
#include "shell/gtk/single_instance.hpp"
#include "shell/serve.hpp"

namespace nelvo::shell::gtk {
namespace {
constexpr const char* kTarget = "nelvo_lib::shell";
namespace fs = std::filesystem;

std::string page_url(const std::string& url) {
  if (url.find(':') != std::string::npos) return url;  // already a full address
  std::string path = url;
  while (path.starts_with('/')) path.erase(0, 1);
  return std::string(kPageScheme) + "://localhost/" + path;
}

bool is_own_page(const char* uri) {
  std::string prefix = std::string(kPageScheme) + "://";
  return uri && std::string_view(uri).starts_with(prefix);
}

std::vector<std::string> read_cmdline() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  std::string arg;
  while (std::getline(in, arg, '\0')) args.push_back(arg);
  return args;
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

// The reply of one page call: sent once, on the main thread; dropping it unsent
// answers the page with an error so no promise waits for ever.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* js;
  std::atomic<bool> sent{false};
  std::string command;

  PendingReply(WebKitScriptMessageReply* r, JSCContext* c, std::string cmd)
      : reply(webkit_script_message_reply_ref(r)), js(JSC_CONTEXT(g_object_ref(c))), command(std::move(cmd)) {}
  ~PendingReply() {
    if (!sent.exchange(true)) deliver(reply, js, envelope(base::err("Command " + command + " gave no reply")));
  }
  static std::string envelope(const base::Result<Json>& result) {
    Json out = result ? Json{{"ok", true}, {"value", *result}} : Json{{"ok", false}, {"error", result.error()}};
    return out.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  // Takes over both references and answers on the main thread.
  static void deliver(WebKitScriptMessageReply* reply, JSCContext* js, std::string json) {
    struct Job {
      WebKitScriptMessageReply* reply;
      JSCContext* js;
      std::string json;
    };
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          auto* job = static_cast<Job*>(p);
          JSCValue* value = jsc_value_new_from_json(job->js, job->json.c_str());
          webkit_script_message_reply_return_value(job->reply, value);
          g_object_unref(value);
          return G_SOURCE_REMOVE;
        },
        new Job{reply, js, std::move(json)},
        [](gpointer p) {
          auto* job = static_cast<Job*>(p);
          webkit_script_message_reply_unref(job->reply);
          g_object_unref(job->js);
          delete job;
        });
  }
  // Callable from any thread; the references move into the main-thread job.
  void send(base::Result<Json> result) {
    if (sent.exchange(true)) return;
    deliver(std::exchange(reply, nullptr), std::exchange(js, nullptr), envelope(result));
  }
};

}  // namespace

void GtkShell::Impl::ensure_web_context() {
  if (web) return;
  web = webkit_web_context_new_ephemeral();
  webkit_web_context_set_cache_model(web, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  auto page_cb = [](WebKitURISchemeRequest* request, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    impl->guarded([&] { impl->serve_page_request(request); });
  };
  auto asset_cb = [](WebKitURISchemeRequest* request, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    impl->guarded([&] { impl->serve_asset_request(request); });
  };
  webkit_web_context_register_uri_scheme(web, std::string(kPageScheme).c_str(), page_cb, this, nullptr);
  webkit_web_context_register_uri_scheme(web, std::string(kAssetScheme).c_str(), asset_cb, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  for (auto scheme : {kPageScheme, kAssetScheme}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(scheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(scheme).c_str());
  }
}

namespace {

void finish(WebKitURISchemeRequest* request, int status, const std::string& type, std::string body,
            SoupMessageHeaders* headers = nullptr) {
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  if (headers) webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// The path and query of "scheme://host/path?query".
std::string request_target(WebKitURISchemeRequest* request) {
  std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  size_t start = uri.find("://");
  start = start == std::string_view::npos ? 0 : uri.find('/', start + 3);
  return start == std::string_view::npos ? "/" : std::string(uri.substr(start));
}

}  // namespace

void GtkShell::Impl::serve_page_request(WebKitURISchemeRequest* request) {
  std::shared_ptr<const AssetSource> assets;
  {
    std::lock_guard lock(m);
    if (context) assets = context->assets;
  }
  if (!assets) {
    finish(request, 404, "text/plain", "no pages");
    return;
  }
  auto reply = serve_page(*assets, request_target(request));
  finish(request, reply.status, reply.content_type, std::move(reply.body));
}

void GtkShell::Impl::serve_asset_request(WebKitURISchemeRequest* request) {
  // Local files are for the program's own pages; a window navigated elsewhere reads none.
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  if (!view || !is_own_page(webkit_web_view_get_uri(view))) {
    LOG_WARN(kTarget, "shell: refused a local file to a page outside the program");
    finish(request, 403, "text/plain", "forbidden");
    return;
  }
  std::optional<std::string> range;
  if (SoupMessageHeaders* in = webkit_uri_scheme_request_get_http_headers(request)) {
    if (const char* r = soup_message_headers_get_one(in, "Range")) range = r;
  }
  FileReply plan;
  {
    std::lock_guard lock(m);
    if (!scope) scope = std::make_unique<AssetScope>(std::vector<std::string>{}, std::vector<std::string>{}, g_get_home_dir());
    plan = plan_asset_file(*scope, request_target(request), range);
  }
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Accept-Ranges", "bytes");
  std::string origin = std::string(kPageScheme) + "://localhost";
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", origin.c_str());
  if (!plan.content_range.empty()) soup_message_headers_append(headers, "Content-Range", plan.content_range.c_str());
  if (plan.status == 200) {
    // Whole files are streamed rather than read into memory.
    GFile* file = g_file_new_for_path(plan.file.c_str());
    GFileInputStream* stream = g_file_read(file, nullptr, nullptr);
    g_object_unref(file);
    if (stream) {
      WebKitURISchemeResponse* response =
          webkit_uri_scheme_response_new(G_INPUT_STREAM(stream), static_cast<gint64>(plan.total));
      webkit_uri_scheme_response_set_status(response, 200, nullptr);
      webkit_uri_scheme_response_set_content_type(response, plan.content_type.c_str());
      webkit_uri_scheme_response_set_http_headers(response, headers);
      webkit_uri_scheme_request_finish_with_response(request, response);
      g_object_unref(response);
      g_object_unref(stream);
      return;
    }
    plan.status = 404;
    plan.body = "not found";
  } else if (plan.status == 206) {
    if (auto bytes = read_planned(plan)) {
      finish(request, 206, plan.content_type, std::move(*bytes), headers);
      return;
    }
    plan.status = 404;
    plan.body = "not found";
  }
  finish(request, plan.status, "text/plain", plan.body, headers);
}

void GtkShell::Impl::on_message(GtkWindowHandle& window, JSCValue* value, WebKitScriptMessageReply* reply) {
  Json message;
  if (char* text = jsc_value_to_json(value, 0)) {
    message = Json::parse(text, nullptr, false);
    g_free(text);
  }
  std::string cmd = message.is_object() && message.contains("cmd") && message["cmd"].is_string()
                        ? message["cmd"].get<std::string>()
                        : std::string();
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value), cmd);
  const char* uri = webkit_web_view_get_uri(window.view);
  bool keyed = message.is_object() && message.value("key", std::string()) == key;
  if (!is_own_page(uri) || !keyed) {
    LOG_WARN(kTarget, "shell: refused the call {} from a page outside the program ({})", cmd, uri ? uri : "");
    pending->send(base::err("Command " + cmd + " not allowed by ACL"));
    return;
  }
  Json args = message.contains("args") ? message["args"] : Json::object();
  if (cmd.find(':') != std::string::npos) {
    std::shared_ptr<const Context> ctx;
    {
      std::lock_guard lock(m);
      ctx = context;
    }
    if (!ctx) {
      pending->send(base::err("Command " + cmd + " not allowed by ACL"));
      return;
    }
    if (auto allowed = check_access(ctx->permissions, cmd, window.label(), true); !allowed) {
      pending->send(std::unexpected(allowed.error()));
      return;
    }
    pending->send(shell_operation(window, cmd, args));
    return;
  }
  InvokeRequest request{window.label(), cmd, args, std::nullopt};
  if (message.contains("bytes") && message["bytes"].is_string()) {
    auto decoded = base::crypto::base64_decode(message["bytes"].get<std::string>());
    if (!decoded) {
      pending->send(base::err("Command " + cmd + ": the body is not valid base64"));
      return;
    }
    request.args = nullptr;
    request.bytes = std::vector<uint8_t>(decoded->begin(), decoded->end());
  }
  InvokeHandler handler;
  {
    std::lock_guard lock(m);
    handler = invoke;
  }
  if (!handler) {
    pending->send(base::err("Command " + cmd + " not found"));
    return;
  }
  handler(std::move(request), [pending](base::Result<Json> result) { pending->send(std::move(result)); });
}


void GtkShell::Impl::evaluate(std::string_view label, const std::string& script) {
  std::vector<std::shared_ptr<GtkWindowHandle>> targets;
  {
    std::lock_guard lock(m);
    for (const auto& [l, w] : windows) {
      if (label.empty() || l == label) targets.push_back(w);
    }
  }
  for (const auto& w : targets) {
    // Events are for our own pages only; a window navigated elsewhere gets none.
    if (!w->view || !is_own_page(webkit_web_view_get_uri(w->view))) continue;
    webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }
}

void GtkShell::Impl::deliver_arguments(const std::vector<std::string>& args, bool from_second_instance) {
  std::vector<std::string> schemes;
  std::function<void(std::vector<std::string>)> on_second;
  std::function<void(std::string)> on_link;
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
      if (args[i].starts_with(scheme + ":")) links.push_back(args[i]);
    }
  }
  if (links.empty()) return;
  {
    std::lock_guard lock(m);
    current_links = links;
  }
  LOG_INFO(kTarget, "shell: {} deep link(s) received", links.size());
  if (on_link) {
    for (const auto& link : links) on_link(link);
  }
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

namespace {
// Caps Lock and Num Lock must not stop a shortcut.
constexpr unsigned kLockVariants[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};
GdkFilterReturn key_filter(GdkXEvent* xevent, GdkEvent*, gpointer self);
}  // namespace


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
  if (impl_->filter_installed) gdk_window_remove_filter(gdk_get_default_root_window(), key_filter, impl_.get());
  if (!impl_->shortcuts.empty()) {
    GdkDisplay* display = gdk_display_get_default();
    Display* dpy = GDK_DISPLAY_XDISPLAY(display);
    gdk_x11_display_error_trap_push(display);
    for (const auto& [name, grab] : impl_->shortcuts) {
      for (unsigned variant : kLockVariants) XUngrabKey(dpy, grab.keycode, grab.modifiers | variant, DefaultRootWindow(dpy));
    }
    XSync(dpy, False);
    gdk_x11_display_error_trap_pop_ignored(display);
  }
  if (impl_->tray) g_object_unref(impl_->tray);
  if (impl_->web) g_object_unref(impl_->web);
  g_main_context_release(g_main_context_default());
}

base::Result<std::unique_ptr<GtkShell>> GtkShell::create(GtkShellOptions options) {
  // The program targets X11 (XWayland on Wayland): shortcuts and input shapes need it.
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(nullptr, nullptr)) return base::err("cannot open the X display (is DISPLAY set?)");
  if (!GDK_IS_X11_DISPLAY(gdk_display_get_default())) return base::err("the display is not an X11 display");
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
  for (const auto& dir : impl_->allowed_dirs) scope->allow_directory(dir);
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
void GtkShell::set_deep_link_handler(std::function<void(std::string url)> handler) {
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
  s.accepting = false;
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

base::Result<void> GtkShell::emit(std::string_view event, const Json& payload) { return emit_to("", event, payload); }

base::Result<void> GtkShell::emit_to(std::string_view label, std::string_view event, const Json& payload) {
  std::string script = "window.__ORLENDO_INTERNAL__&&window.__ORLENDO_INTERNAL__.dispatch(" +
                       Json(std::string(event)).dump() + "," +
                       payload.dump(-1, ' ', false, Json::error_handler_t::replace) + ")";
  return impl_->post([impl = impl_.get(), label = std::string(label), script] { impl->evaluate(label, script); });
}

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

namespace {

unsigned x_modifiers(unsigned mods) {
  unsigned x = 0;
  if (mods & kCtrl) x |= ControlMask;
  if (mods & kShift) x |= ShiftMask;
  if (mods & kAlt) x |= Mod1Mask;
  if (mods & kSuper) x |= Mod4Mask;
  return x;
}

std::string canonical(const Accelerator& acc) {
  return std::to_string(acc.modifiers) + "+" + acc.keysym;
}

GdkFilterReturn key_filter(GdkXEvent* xevent, GdkEvent*, gpointer self) {
  auto* impl = static_cast<GtkShell::Impl*>(self);
  auto* ev = static_cast<XEvent*>(xevent);
  if (ev->type != KeyPress) return GDK_FILTER_CONTINUE;
  unsigned state = ev->xkey.state & ~(LockMask | Mod2Mask);
  for (const auto& [name, grab] : impl->shortcuts) {
    if (grab.keycode == static_cast<int>(ev->xkey.keycode) && grab.modifiers == state) {
      auto press = grab.on_press;
      impl->guarded(press);
      return GDK_FILTER_REMOVE;
    }
  }
  return GDK_FILTER_CONTINUE;
}

}  // namespace

base::Result<void> GtkShell::register_shortcut(const std::string& accelerator, std::function<void()> on_press) {
  auto acc = parse_accelerator(accelerator);
  if (!acc) return std::unexpected(acc.error());
  Impl& s = *impl_;
  return s.on_main_sync<void>([&s, acc = *acc, accelerator, on_press]() -> base::Result<void> {
    GdkDisplay* display = gdk_display_get_default();
    Display* dpy = GDK_DISPLAY_XDISPLAY(display);
    KeySym sym = XStringToKeysym(acc.keysym.c_str());
    int keycode = sym == NoSymbol ? 0 : XKeysymToKeycode(dpy, sym);
    if (keycode == 0) return base::err("the key of " + accelerator + " is not on this keyboard");
    std::string key = canonical(acc);
    if (s.shortcuts.count(key)) return base::err("the shortcut " + accelerator + " is already registered");
    ::Window root = DefaultRootWindow(dpy);
    unsigned mods = x_modifiers(acc.modifiers);
    gdk_x11_display_error_trap_push(display);
    for (unsigned variant : kLockVariants) {
      XGrabKey(dpy, keycode, mods | variant, root, False, GrabModeAsync, GrabModeAsync);
    }
    XSync(dpy, False);
    if (gdk_x11_display_error_trap_pop(display) != 0) {
      gdk_x11_display_error_trap_push(display);
      for (unsigned variant : kLockVariants) XUngrabKey(dpy, keycode, mods | variant, root);
      XSync(dpy, False);
      gdk_x11_display_error_trap_pop_ignored(display);
      return base::err("the shortcut " + accelerator + " is taken by another program");
    }
    if (!s.filter_installed) {
      gdk_window_add_filter(gdk_get_default_root_window(), key_filter, &s);
      s.filter_installed = true;
    }
    s.shortcuts[key] = Impl::Grab{mods, keycode, on_press};
    return {};
  });
}

base::Result<void> GtkShell::unregister_shortcut(const std::string& accelerator) {
  auto acc = parse_accelerator(accelerator);
  if (!acc) return std::unexpected(acc.error());
  Impl& s = *impl_;
  return s.on_main_sync<void>([&s, acc = *acc, accelerator]() -> base::Result<void> {
    auto it = s.shortcuts.find(canonical(acc));
    if (it == s.shortcuts.end()) return base::err("the shortcut " + accelerator + " is not registered");
    GdkDisplay* display = gdk_display_get_default();
    Display* dpy = GDK_DISPLAY_XDISPLAY(display);
    gdk_x11_display_error_trap_push(display);
    for (unsigned variant : kLockVariants) {
      XUngrabKey(dpy, it->second.keycode, it->second.modifiers | variant, DefaultRootWindow(dpy));
    }
    XSync(dpy, False);
    gdk_x11_display_error_trap_pop_ignored(display);
    s.shortcuts.erase(it);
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

void GtkShell::allow_asset_directory(const std::string& dir) {
  std::lock_guard lock(impl_->m);
  impl_->allowed_dirs.push_back(dir);
  impl_->scope->allow_directory(dir);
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

base::Result<Json> GtkShell::run_script(const std::string& label, const std::string& body,
                                        std::chrono::milliseconds timeout) {
  auto promise = std::make_shared<std::promise<base::Result<Json>>>();
  auto future = promise->get_future();
  auto posted = impl_->post([impl = impl_.get(), label, body, promise] {
    auto handle = impl->find(label);
    if (!handle) {
      promise->set_value(base::err("no window " + label));
      return;
    }
    handle->when_loaded([handle, body, promise] {
      if (!handle->view) {
        promise->set_value(base::err("window closed"));
        return;
      }
      auto* slot = new std::shared_ptr<std::promise<base::Result<Json>>>(promise);
      webkit_web_view_call_async_javascript_function(
          handle->view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
          [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* p = static_cast<std::shared_ptr<std::promise<base::Result<Json>>>*>(data);
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (!value) {
              (*p)->set_value(base::err(error ? error->message : "script failed"));
              if (error) g_error_free(error);
            } else {
              Json out;
              if (!jsc_value_is_undefined(value)) {
                char* text = jsc_value_to_json(value, 0);
                out = text ? Json::parse(text, nullptr, false) : Json();
                g_free(text);
              }
              g_object_unref(value);
              (*p)->set_value(std::move(out));
            }
            delete p;
          },
          slot);
    });
  });
  if (!posted) return std::unexpected(posted.error());
  if (future.wait_for(timeout) != std::future_status::ready) return base::err("the script did not finish in time");
  return future.get();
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
