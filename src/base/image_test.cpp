#include "base/image.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <zlib.h>

#include <string>

namespace nelvo::base::image {
namespace {

// A PNG of the given size, half transparent red.
std::string png(int width, int height) {
  GdkPixbuf* p = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, width, height);
  gdk_pixbuf_fill(p, 0xff000080);
  gchar* buf = nullptr;
  gsize size = 0;
  EXPECT_TRUE(gdk_pixbuf_save_to_buffer(p, &buf, &size, "png", nullptr, nullptr));
  std::string out(buf, size);
  g_free(buf);
  g_object_unref(p);
  return out;
}

TEST(Image, PngBecomesJpegNoWiderThanTheLimit) {
  struct Case {
    int width, height, max_width;
    Size expected;
  } cases[] = {
      {2000, 100, 1600, {1600, 80}},
      {20, 20, 1600, {20, 20}},     // never scaled up
      {1600, 900, 1600, {1600, 900}},
      {3, 1000, 1, {1, 333}},
  };
  for (const auto& c : cases) {
    auto jpeg = to_jpeg(png(c.width, c.height), c.max_width);
    ASSERT_TRUE(jpeg) << jpeg.error();
    EXPECT_EQ(static_cast<unsigned char>((*jpeg)[0]), 0xff);
    EXPECT_EQ(jpeg_size(*jpeg).value(), c.expected) << c.width << "x" << c.height;
  }
}

TEST(Image, TransparencyIsLaidOnWhite) {
  auto jpeg = to_jpeg(png(8, 8), 1600, 100);
  ASSERT_TRUE(jpeg);
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  ASSERT_TRUE(gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(jpeg->data()), jpeg->size(), nullptr));
  ASSERT_TRUE(gdk_pixbuf_loader_close(loader, nullptr));
  const guchar* px = gdk_pixbuf_read_pixels(gdk_pixbuf_loader_get_pixbuf(loader));
  // Red at alpha 0x80 over white: (255, ~127, ~127).
  EXPECT_GE(px[0], 250);
  EXPECT_NEAR(px[1], 127, 6);
  EXPECT_NEAR(px[2], 127, 6);
  g_object_unref(loader);
}

// A PNG whose header claims 20000 x 20000 pixels: refused before its pixels are allocated.
TEST(Image, RefusesHugeImagesFromTheirHeader) {
  std::string bytes = png(1, 1);
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(v >> (24 - 8 * i));
  };
  // Signature (8), IHDR length (4), "IHDR" (4), width, height, ..., CRC over type and data.
  put32(16, 20000);
  put32(20, 20000);
  put32(29, crc32(0, reinterpret_cast<const Bytef*>(bytes.data() + 12), 17));
  auto jpeg = to_jpeg(bytes, 1600);
  ASSERT_FALSE(jpeg);
  EXPECT_EQ(jpeg.error(), "the image is too large");
}

TEST(Image, RefusesWhatIsNoImage) {
  EXPECT_FALSE(to_jpeg("", 1600));
  EXPECT_FALSE(to_jpeg("not an image at all", 1600));
  std::string cut = png(50, 50);
  cut.resize(20);
  EXPECT_FALSE(to_jpeg(cut, 1600));
  EXPECT_FALSE(jpeg_size("nope"));
}

}  // namespace
}  // namespace nelvo::base::image
