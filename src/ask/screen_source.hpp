#pragma once
// The one-shot screenshot of a question. Screen capture fills it; until then a
// question asking for the screen goes without one.
#include <optional>
#include <string>

#include "base/runtime.hpp"

namespace nelvo::ask {

class ScreenSource {
 public:
  virtual ~ScreenSource() = default;
  // One JPEG of the screen, at most 1600 px on its longer side; nothing when
  // no frame could be had.
  virtual std::optional<std::string> screenshot_jpeg(const base::CancellationToken& token) = 0;
};

}  // namespace nelvo::ask
