#pragma once
// Turning an image of any common format into the JPEG the chat providers are
// sent: decoded by gdk-pixbuf's loaders, scaled down, encoded by libjpeg-turbo.
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace nelvo::base::image {

struct Size {
  int width = 0;
  int height = 0;
  bool operator==(const Size&) const = default;
};

// The image scaled down (never up) to at most `max_width` pixels wide, its
// aspect kept, transparency laid on white, as JPEG. Images of more than
// 100 million pixels are refused before they are decoded.
Result<std::string> to_jpeg(std::string_view bytes, int max_width, int quality = 85);

// The size of a JPEG, read from its header.
Result<Size> jpeg_size(std::string_view jpeg);

}  // namespace nelvo::base::image
