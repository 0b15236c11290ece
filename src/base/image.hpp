#pragma once
// Turning an image of any common format into the JPEG the chat providers are
// sent: decoded by gdk-pixbuf's loaders, scaled down, encoded by libjpeg-turbo.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

// How the bytes of one pixel lie in memory; an X byte is ignored.
enum class Layout { Rgb, Rgbx, Bgrx };

// Pixels as a baseline JFIF JPEG (density 1:1, no unit) with no chroma
// subsampling and the standard Huffman tables. `pitch` is the bytes from one
// row to the next. The error is the encoder's own text.
Result<std::string> encode_jpeg(const uint8_t* pixels, int width, int height, size_t pitch, Layout layout,
                                int quality);

// A JPEG decoded to packed RGB rows.
struct RgbImage {
  std::vector<uint8_t> rgb;
  int width = 0;
  int height = 0;
};
Result<RgbImage> decode_jpeg_rgb(std::string_view jpeg);

}  // namespace nelvo::base::image
