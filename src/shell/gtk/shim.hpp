#pragma once
#include <string>
#include <string_view>

namespace nelvo::shell::gtk {

// The script injected at document start into the top frame of our own pages:
// window.__ORLENDO__ with invoke/listen/once/emit, drag areas and link opening.
std::string page_shim(std::string_view key);

}  // namespace nelvo::shell::gtk
