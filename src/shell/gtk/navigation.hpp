#pragma once
// What a page can make its view do: show only the program's own pages, and
// offer neither navigation nor downloads.
#include <webkit2/webkit2.h>

#include <string>

namespace nelvo::shell::gtk {

// Refuses, and logs, every load of `view` that is not one of our pages before
// any request is sent: a dropped link, a script setting `location`, a foreign
// window address, a link the opener does not take over, a foreign frame. Its
// context menu keeps copying, editing and the inspector, and loses the rest.
void confine_view(WebKitWebView* view, const std::string& label);

// Cancels every download the web context starts.
void refuse_downloads(WebKitWebContext* web);

}  // namespace nelvo::shell::gtk
