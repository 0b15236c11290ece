#include "base/json_text.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>

namespace nelvo::base::json_text {
namespace {

std::string library(std::string_view text) {
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string ours(std::string_view text) {
  std::string out = "prefix:";
  append_string(out, text);
  return out;
}

TEST(JsonText, StringsMatchTheLibrary) {
  const std::string cases[] = {
      "",
      "plain ascii",
      "quote \" backslash \\ slash /",
      std::string("\0\x01\x1f\x7f", 4),
      "\b\t\n\f\r",
      "中文，标点。\n",
      "emoji \xF0\x9F\x98\x80 and \xEF\xBF\xBF",
      "\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xF0\x90\x80\x80\xF4\x8F\xBF\xBF",  // range edges
      "\xC0\xAF",                  // overlong
      "\xE0\x80\xAF",              // overlong three-byte
      "\xED\xA0\x80",              // surrogate
      "\xF4\x90\x80\x80",          // past U+10FFFF
      "\xF5\x80\x80\x80",          // no such lead byte
      "cut \xE4\xB8",              // sequence cut at the end
      "\xE4\xB8 then more",        // cut in the middle
      "\x80\x80 lone continuations",
      "\xF0\x9F\x98 \"",           // cut, then something to escape
      "ok \xE4\xB8\xAD then \xFF bad then \xE4\xB8\xAD",
  };
  for (const auto& c : cases) EXPECT_EQ(ours(c), "prefix:" + library(c)) << testing::PrintToString(c);
}

// Byte strings drawn from the bytes where UTF-8 and escaping have their edges.
TEST(JsonText, RandomBytesMatchTheLibrary) {
  const uint8_t pool[] = {0x00, 0x08, 0x0A, 0x1F, 0x20, '"', '\\', 'a', 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0,
                          0xBF, 0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xE4, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF};
  std::mt19937 rng(29);
  std::uniform_int_distribution<size_t> pick(0, sizeof pool - 1);
  std::uniform_int_distribution<size_t> length(0, 12);
  for (int i = 0; i < 20'000; ++i) {
    std::string s;
    for (size_t n = length(rng); n > 0; --n) s.push_back(static_cast<char>(pool[pick(rng)]));
    ASSERT_EQ(ours(s), "prefix:" + library(s)) << testing::PrintToString(s);
  }
}

}  // namespace
}  // namespace nelvo::base::json_text
