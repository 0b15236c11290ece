#include "shell/gtk/navigation.hpp"

#include <string_view>

#include "base/log.hpp"
#include "shell/gtk/gtk_shell.hpp"

namespace nelvo::shell::gtk {
namespace {
constexpr const char* kTarget = "nelvo_lib::shell";

bool own_page(std::string_view uri) {
  return uri.size() > kPageScheme.size() && uri.starts_with(kPageScheme) && uri[kPageScheme.size()] == ':';
}

// Scheme and host only: a refused address may carry a query worth keeping out of the log.
std::string_view origin_of(std::string_view uri) {
  size_t start = uri.find("://");
  if (start == std::string_view::npos) return uri.substr(0, uri.find(':'));
  size_t end = uri.find_first_of("/?#", start + 3);
  return end == std::string_view::npos ? uri : uri.substr(0, end);
}

gboolean decide(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
  if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
  const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
  std::string_view address = uri ? uri : "";
  if (own_page(address)) return FALSE;
  LOG_WARN(kTarget, "shell: refused to show {} in the main frame of {}", origin_of(address),
           static_cast<const char*>(data));
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

}  // namespace

void refuse_foreign_main_frames(WebKitWebView* view, const std::string& label) {
  g_signal_connect_data(view, "decide-policy", G_CALLBACK(decide), g_strdup(label.c_str()),
                        [](gpointer data, GClosure*) { g_free(data); }, GConnectFlags(0));
}

}  // namespace nelvo::shell::gtk
