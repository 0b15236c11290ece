#pragma once
#include <string>
#include <string_view>

namespace nelvo::listen {

// One line (every CR and LF becomes a space) of at most 240 bytes, cut on a
// character boundary, for error texts shown in a status.
std::string clip_message(std::string_view message);

}  // namespace nelvo::listen
