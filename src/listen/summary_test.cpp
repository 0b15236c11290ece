#include "listen/summary.hpp"

#include <gtest/gtest.h>

namespace nelvo::listen {
namespace {

TEST(ListenClipMessage, OneLineAtMost240Bytes) {
  EXPECT_EQ(clip_message("a\r\nb"), "a  b");
  EXPECT_EQ(clip_message(std::string(240, 'x')), std::string(240, 'x'));
  EXPECT_EQ(clip_message(std::string(300, 'x')), std::string(240, 'x'));
  // A two-byte character across bytes 240 and 241 is left out whole.
  std::string two = std::string(239, 'x') + "\xC3\xA9" + "yy";
  EXPECT_EQ(clip_message(two), std::string(239, 'x'));
  // 241 bytes whose last three form one character become 238.
  std::string three = std::string(238, 'x') + "\xE4\xBD\xA0";
  EXPECT_EQ(clip_message(three), std::string(238, 'x'));
  EXPECT_EQ(clip_message(""), "");
}

}  // namespace
}  // namespace nelvo::listen
