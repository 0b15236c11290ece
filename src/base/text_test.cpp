#include "base/text.hpp"

#include <gtest/gtest.h>

namespace nelvo::base::text {
namespace {

TEST(Text, LossyDecodeTable) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", "plain"},
      {"\xe4\xbd\xa0\xe5\xa5\xbd", "\xe4\xbd\xa0\xe5\xa5\xbd"},
      {"a\xff" "b", "a\xEF\xBF\xBD" "b"},
      {"\xe4\xbd", "\xEF\xBF\xBD"},             // truncated sequence: one replacement
      {"\xc0\xaf", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong form
      {"\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_lossy(c.in), c.want);
    EXPECT_TRUE(is_valid_utf8(decode_lossy(c.in)));
  }
}

TEST(Text, ValidityAtEveryOffset) {
  // ASCII is checked eight bytes at a time: a fault or a character may sit
  // anywhere against those steps.
  const std::string ascii(19, 'a');
  for (size_t at = 0; at <= ascii.size(); ++at) {
    for (const char* inner : {"\xff", "\xe4\xbd", "\xc0\xaf", "\xed\xa0\x80"}) {
      EXPECT_FALSE(is_valid_utf8(ascii.substr(0, at) + inner + ascii.substr(at))) << at;
    }
    for (const char* inner : {"\xc3\xa9", "\xe4\xbd\xa0", "\xf0\x9f\x98\x80"}) {
      EXPECT_TRUE(is_valid_utf8(ascii.substr(0, at) + inner + ascii.substr(at))) << at;
    }
  }
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8(ascii));
}

TEST(Text, CodePointsNotBytes) {
  std::string s = "a\xe4\xbd\xa0\xf0\x9f\x98\x80z";  // a 你 😀 z
  EXPECT_EQ(code_point_count(s), 4u);
  EXPECT_EQ(code_point_slice(s, 1, 2), "\xe4\xbd\xa0\xf0\x9f\x98\x80");
  EXPECT_EQ(code_point_slice(s, 3), "z");
  EXPECT_EQ(code_point_slice(s, 9), "");
  EXPECT_EQ(truncate_code_points(s, 2), "a\xe4\xbd\xa0");
  EXPECT_EQ(utf8_boundary(s, 2), 1u);
  EXPECT_EQ(utf8_boundary(s, 4), 4u);
  EXPECT_EQ(utf8_boundary(s, 100), s.size());
}

TEST(Text, NextCodePointStepsOverEachSequence) {
  struct Case {
    std::string in;
    std::u32string want;
  } cases[] = {
      {"a\xe4\xbd\xa0\xf0\x9f\x98\x80", U"a\u4f60\U0001F600"},
      {"\xc2\x85x", U"\u0085x"},                 // a C1 control is a code point like any other
      {"\xe4\xbd" "b", U"\uFFFDb"},              // a cut sequence is one replacement
      {"\xff\xc0\xaf", U"\uFFFD\uFFFD\uFFFD"},  // stray and overlong bytes one each
  };
  for (const auto& c : cases) {
    std::u32string got;
    for (size_t i = 0; i < c.in.size();) got += next_code_point(c.in, i);
    EXPECT_EQ(got, c.want) << c.in;
  }
}

TEST(Text, UnicodeTrimAndLower) {
  // U+3000 ideographic space and U+00A0 are White_Space; U+200B is not.
  EXPECT_EQ(trim("\xe3\x80\x80 \t key\xc2\xa0\n"), "key");
  EXPECT_EQ(trim("\xe2\x80\x8bkey"), "\xe2\x80\x8bkey");
  EXPECT_EQ(trim_start("  a "), "a ");
  EXPECT_EQ(trim_end("  a "), "  a");
  EXPECT_TRUE(is_blank(" \xe3\x80\x80\n"));
  EXPECT_FALSE(is_blank(" x"));
  EXPECT_EQ(to_lower("\xc3\x84" "BC\xce\xa3"), "\xc3\xa4" "bc\xcf\x82");  // final sigma
  EXPECT_EQ(to_lower("\xc4\xb0"), "i\xcc\x87");  // full mapping, not one-to-one
  EXPECT_EQ(ascii_lower("AbC\xc3\x84"), "abc\xc3\x84");
}

TEST(Text, Lines) {
  EXPECT_EQ(lines("a\r\nb\nc"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(lines("a\n"), (std::vector<std::string>{"a"}));
  EXPECT_EQ(lines("a\n\nb"), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_TRUE(lines("").empty());
}

}  // namespace
}  // namespace nelvo::base::text
