#pragma once
// Links of the program's scheme ("orlendo://ask?text=..."): each one asks its
// question while the workspace is open, or brings the bar forward.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.hpp"

namespace nelvo::state {
struct AppState;
}

namespace nelvo::deeplink {

// The question a link carries: scheme and host compared without letter case,
// the first "text" pair decoded ("+" a space, "%hh" a byte, other "%" kept),
// invalid UTF-8 replaced. Nothing when it is not an ask link or the text is empty.
std::optional<std::string> question(std::string_view url);
// True when the link has the program's scheme at all.
bool has_scheme(std::string_view url);

// The links of one launch, in order.
void handle_open_url(shell::Shell& shell, state::AppState& s, const std::vector<std::string>& urls);

}  // namespace nelvo::deeplink
