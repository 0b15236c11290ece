#include "shell/gtk/navigation.hpp"

#include <string_view>
#include <vector>

#include "base/log.hpp"
#include "shell/gtk/gtk_shell.hpp"

namespace nelvo::shell::gtk {
namespace {
constexpr const char* kTarget = "nelvo_lib::shell";

bool own_page(std::string_view uri) {
  return uri.size() > kPageScheme.size() && uri.starts_with(kPageScheme) && uri[kPageScheme.size()] == ':';
}

// WebKit does not say which frame a navigation is for, so frames follow the
// main frame's rule; a blank or inline frame loads nothing from anywhere.
bool loads_nothing(std::string_view uri) { return uri == "about:blank" || uri == "about:srcdoc"; }

// Scheme and host only: a refused address may carry a query worth keeping out of the log.
std::string_view origin_of(std::string_view uri) {
  size_t start = uri.find("://");
  if (start == std::string_view::npos) return uri.substr(0, uri.find(':'));
  size_t end = uri.find_first_of("/?#", start + 3);
  return end == std::string_view::npos ? uri : uri.substr(0, end);
}

std::string_view address_of(WebKitURIRequest* request) {
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  return uri ? uri : "";
}

// Decided at the navigation action, before any request; the response check
// stays behind it in case a load ever gets past.
gboolean decide(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  const char* label = static_cast<const char*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION || type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    std::string_view address = address_of(webkit_navigation_action_get_request(action));
    // Pages open no windows: the links meant for one go to the opener in the page.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && (own_page(address) || loads_nothing(address))) {
      return FALSE;
    }
    LOG_WARN(kTarget, "shell: refused to open {} in {}", origin_of(address), label);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
  if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
  std::string_view address = address_of(webkit_response_policy_decision_get_request(response));
  if (own_page(address)) return FALSE;
  LOG_WARN(kTarget, "shell: refused to show {} in the main frame of {}", origin_of(address), label);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// What the context menu keeps: copying, editing, media controls and the
// inspector. A list of what stays, so an entry a newer engine adds (another
// way to open or save something) does not slip in.
bool kept(WebKitContextMenuAction action) {
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_TO_CLIPBOARD:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_URL_TO_CLIPBOARD:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_VIDEO_LINK_TO_CLIPBOARD:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_AUDIO_LINK_TO_CLIPBOARD:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
    case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
    case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
    case WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI:
    case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
    case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR:
    case WEBKIT_CONTEXT_MENU_ACTION_FONT_MENU:
    case WEBKIT_CONTEXT_MENU_ACTION_BOLD:
    case WEBKIT_CONTEXT_MENU_ACTION_ITALIC:
    case WEBKIT_CONTEXT_MENU_ACTION_UNDERLINE:
    case WEBKIT_CONTEXT_MENU_ACTION_OUTLINE:
    case WEBKIT_CONTEXT_MENU_ACTION_MEDIA_PLAY:
    case WEBKIT_CONTEXT_MENU_ACTION_MEDIA_PAUSE:
    case WEBKIT_CONTEXT_MENU_ACTION_MEDIA_MUTE:
    case WEBKIT_CONTEXT_MENU_ACTION_TOGGLE_MEDIA_CONTROLS:
    case WEBKIT_CONTEXT_MENU_ACTION_TOGGLE_MEDIA_LOOP:
    case WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT:
      return true;
    default:
      return false;
  }
}

// Rebuilds the menu from the entries it keeps, one separator between groups;
// a menu left empty does not open.
gboolean trim_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
  std::vector<WebKitContextMenuItem*> keep;  // null: a separator
  for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
    if (webkit_context_menu_item_is_separator(item)) {
      if (!keep.empty() && keep.back()) keep.push_back(nullptr);
    } else if (kept(webkit_context_menu_item_get_stock_action(item))) {
      keep.push_back(WEBKIT_CONTEXT_MENU_ITEM(g_object_ref(item)));
    }
  }
  if (!keep.empty() && !keep.back()) keep.pop_back();
  webkit_context_menu_remove_all(menu);
  for (auto* item : keep) {
    webkit_context_menu_append(menu, item ? item : webkit_context_menu_item_new_separator());
    if (item) g_object_unref(item);
  }
  return keep.empty();
}

}  // namespace

void confine_view(WebKitWebView* view, const std::string& label) {
  g_signal_connect_data(view, "decide-policy", G_CALLBACK(decide), g_strdup(label.c_str()),
                        [](gpointer data, GClosure*) { g_free(data); }, GConnectFlags(0));
  g_signal_connect(view, "context-menu", G_CALLBACK(trim_menu), nullptr);
}

void refuse_downloads(WebKitWebContext* web) {
  g_signal_connect(web, "download-started", G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer) {
                     LOG_WARN(kTarget, "shell: cancelled a download of {}",
                              origin_of(address_of(webkit_download_get_request(download))));
                     webkit_download_cancel(download);
                   }),
                   nullptr);
}

}  // namespace nelvo::shell::gtk
