#pragma once
// Main frames show only the program's own pages.
#include <webkit2/webkit2.h>

#include <string>

namespace nelvo::shell::gtk {

// Refuses, and logs, every main-frame load of `view` that is not one of our
// pages: a dropped file or link, a script setting `location`, a foreign window
// address. Subframes load as before (and reach no bridge, event or local file).
void refuse_foreign_main_frames(WebKitWebView* view, const std::string& label);

}  // namespace nelvo::shell::gtk
