#include "base/image.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <turbojpeg.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace nelvo::base::image {
namespace {

constexpr int64_t kMaxPixels = 100'000'000;
constexpr size_t kChunk = 64 * 1024;

struct Unref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
template <class T>
using GPtr = std::unique_ptr<T, Unref>;

struct Prepared {
  int max_width = 0;
  bool too_large = false;
};

void on_size_prepared(GdkPixbufLoader* loader, int width, int height, gpointer data) {
  auto* p = static_cast<Prepared*>(data);
  if (static_cast<int64_t>(width) * height > kMaxPixels) {
    p->too_large = true;
    return;
  }
  // Loaders that can decode at a smaller size do so; the rest are scaled afterwards.
  if (width > p->max_width) {
    int h = std::max(1, static_cast<int>(static_cast<int64_t>(height) * p->max_width / width));
    gdk_pixbuf_loader_set_size(loader, p->max_width, h);
  }
}

std::string error_text(GError* error, const char* fallback) {
  std::string text = error && error->message ? error->message : fallback;
  if (error) g_error_free(error);
  return text;
}

Result<GPtr<GdkPixbuf>> decode(std::string_view bytes, int max_width) {
  GPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new());
  Prepared prepared{max_width, false};
  g_signal_connect(loader.get(), "size-prepared", G_CALLBACK(on_size_prepared), &prepared);
  GError* error = nullptr;
  bool ok = true;
  for (size_t at = 0; at < bytes.size() && ok && !prepared.too_large; at += kChunk) {
    size_t n = std::min(kChunk, bytes.size() - at);
    ok = gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(bytes.data() + at), n, &error);
  }
  GError* close_error = nullptr;
  bool closed = gdk_pixbuf_loader_close(loader.get(), ok ? &close_error : nullptr);
  if (prepared.too_large) {
    if (error) g_error_free(error);
    if (close_error) g_error_free(close_error);
    return err("the image is too large");
  }
  if (!ok) return err(error_text(error, "the image could not be decoded"));
  if (!closed) return err(error_text(close_error, "the image could not be decoded"));
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
  if (!pixbuf) return err("the image could not be decoded");
  g_object_ref(pixbuf);
  GPtr<GdkPixbuf> out(pixbuf);
  int w = gdk_pixbuf_get_width(pixbuf);
  if (w > max_width) {
    int h = std::max(1, static_cast<int>(static_cast<int64_t>(gdk_pixbuf_get_height(pixbuf)) * max_width / w));
    GdkPixbuf* scaled = gdk_pixbuf_scale_simple(pixbuf, max_width, h, GDK_INTERP_BILINEAR);
    if (!scaled) return err("the image could not be scaled");
    out.reset(scaled);
  }
  return out;
}

// Packed RGB rows, alpha laid on white.
std::vector<unsigned char> rgb_rows(GdkPixbuf* pixbuf) {
  const int w = gdk_pixbuf_get_width(pixbuf);
  const int h = gdk_pixbuf_get_height(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
  const guchar* src = gdk_pixbuf_read_pixels(pixbuf);
  std::vector<unsigned char> out(static_cast<size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y) {
    const guchar* row = src + static_cast<size_t>(y) * stride;
    unsigned char* dst = out.data() + static_cast<size_t>(y) * w * 3;
    for (int x = 0; x < w; ++x) {
      const guchar* px = row + static_cast<size_t>(x) * channels;
      for (int c = 0; c < 3; ++c) {
        dst[x * 3 + c] = alpha ? static_cast<unsigned char>((px[c] * px[3] + 255 * (255 - px[3]) + 127) / 255) : px[c];
      }
    }
  }
  return out;
}

// One libjpeg-turbo compression; a failure carries the encoder's own text after `prefix`.
Result<std::string> compress(const unsigned char* pixels, int width, int pitch, int height, int format,
                             int subsampling, int quality, int flags, const std::string& prefix) {
  tjhandle tj = tjInitCompress();
  if (!tj) return err("the JPEG encoder could not start");
  unsigned char* out = nullptr;
  unsigned long size = 0;
  int rc = tjCompress2(tj, pixels, width, pitch, height, format, &out, &size, subsampling, quality, flags);
  std::string result;
  std::string failure;
  if (rc == 0) {
    result.assign(reinterpret_cast<const char*>(out), size);
  } else {
    failure = tjGetErrorStr2(tj);
  }
  tjFree(out);
  tjDestroy(tj);
  if (rc != 0) return err(prefix + failure);
  return result;
}

}  // namespace

Result<std::string> to_jpeg(std::string_view bytes, int max_width, int quality) {
  if (bytes.empty()) return err("the image is empty");
  auto pixbuf = decode(bytes, std::max(1, max_width));
  if (!pixbuf) return std::unexpected(pixbuf.error());
  GdkPixbuf* p = pixbuf->get();
  if (gdk_pixbuf_get_bits_per_sample(p) != 8 || gdk_pixbuf_get_n_channels(p) < 3) {
    return err("the image has an unsupported pixel format");
  }
  auto rgb = rgb_rows(p);
  return compress(rgb.data(), gdk_pixbuf_get_width(p), 0, gdk_pixbuf_get_height(p), TJPF_RGB, TJSAMP_420, quality,
                  TJFLAG_ACCURATEDCT, "the image could not be encoded: ");
}

Result<Size> jpeg_size(std::string_view jpeg) {
  tjhandle tj = tjInitDecompress();
  if (!tj) return err("the JPEG decoder could not start");
  int w = 0, h = 0, subsampling = 0, colorspace = 0;
  int rc = tjDecompressHeader3(tj, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size(), &w, &h,
                               &subsampling, &colorspace);
  tjDestroy(tj);
  if (rc != 0) return err("not a JPEG image");
  return Size{w, h};
}

Result<std::string> encode_jpeg(const uint8_t* pixels, int width, int height, size_t pitch, Layout layout,
                                int quality) {
  const int format = layout == Layout::Rgb ? TJPF_RGB : layout == Layout::Rgbx ? TJPF_RGBX : TJPF_BGRX;
  return compress(pixels, width, static_cast<int>(pitch), height, format, TJSAMP_444, quality, 0, "");
}

Result<RgbImage> decode_jpeg_rgb(std::string_view jpeg) {
  tjhandle tj = tjInitDecompress();
  if (!tj) return err("the JPEG decoder could not start");
  const auto* bytes = reinterpret_cast<const unsigned char*>(jpeg.data());
  int w = 0, h = 0, subsampling = 0, colorspace = 0;
  RgbImage image;
  int rc = tjDecompressHeader3(tj, bytes, jpeg.size(), &w, &h, &subsampling, &colorspace);
  if (rc == 0 && (w <= 0 || h <= 0 || static_cast<int64_t>(w) * h > kMaxPixels)) rc = -1;
  if (rc == 0) {
    image.rgb.resize(static_cast<size_t>(w) * h * 3);
    rc = tjDecompress2(tj, bytes, jpeg.size(), image.rgb.data(), w, w * 3, h, TJPF_RGB, 0);
  }
  tjDestroy(tj);
  if (rc != 0) return err("not a JPEG image");
  image.width = w;
  image.height = h;
  return image;
}

}  // namespace nelvo::base::image
