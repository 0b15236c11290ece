#pragma once
// Errors are values carrying the user-facing text.
#include <expected>
#include <string>
#include <utility>

namespace nelvo::base {

template <class T>
using Result = std::expected<T, std::string>;

inline std::unexpected<std::string> err(std::string text) { return std::unexpected<std::string>(std::move(text)); }

}  // namespace nelvo::base
