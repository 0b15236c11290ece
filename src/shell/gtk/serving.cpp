// The two custom schemes: the embedded pages, and local files through the
// asset scope.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>

#include "base/log.hpp"
#include "shell/gtk/gtk_shell_impl.hpp"
#include "shell/gtk/navigation.hpp"
#include "shell/serve.hpp"

namespace nelvo::shell::gtk {
namespace fs = std::filesystem;
namespace {
constexpr const char* kTarget = "nelvo_lib::shell";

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

void GtkShell::Impl::ensure_web_context() {
  if (web) return;
  web = webkit_web_context_new_ephemeral();
  // With a memory cache the windows' pages, all in one web process, share one
  // copy of the script, style sheet and fonts they each load (the style sheet
  // parsed once), and a module the document preloads is there for its import.
  webkit_web_context_set_cache_model(web, WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER);
  // The pages' calls go through a module of the web process, in its own folder beside the program.
  std::error_code ec;
  fs::path folder = fs::read_symlink("/proc/self/exe", ec).parent_path() / kExtensionFolder;
  if (ec || !fs::is_directory(folder, ec)) {
    LOG_ERROR(kTarget, "shell: the pages' bridge module is missing ({}); no page can call the program", folder.string());
  }
  webkit_web_context_set_web_extensions_directory(web, folder.c_str());
  webkit_web_context_set_web_extensions_initialization_user_data(web, g_variant_new_string(std::string(kPageScheme).c_str()));
  refuse_downloads(web);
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

base::Result<void> GtkShell::allow_asset_directory(const std::string& dir) {
  std::lock_guard lock(impl_->m);
  if (auto r = impl_->scope->allow_directory(dir); !r) return r;
  impl_->allowed_dirs.push_back(dir);
  return {};
}

}  // namespace nelvo::shell::gtk
