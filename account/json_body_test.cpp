#include "account/json_body.hpp"

#include <gtest/gtest.h>

namespace nelvo::account {
namespace {

std::string nested(size_t levels, const std::string& open = "[", const std::string& close = "]") {
  std::string s;
  for (size_t i = 0; i < levels; ++i) s += open;
  s += "1";
  for (size_t i = 0; i < levels; ++i) s += close;
  return s;
}

// What parses is what nlohmann's own parser makes of it.
TEST(JsonBody, ReadsWhatTheLibraryReads) {
  const char* docs[] = {
      R"({"messages":[{"role":"user","content":[{"type":"text","text":"q"},{"type":"image_url","image_url":{"url":"data:image/jpeg;base64,AAAA"}}]}],"model":"written"})",
      R"({"a":1,"a":2,"b":[true,false,null,-1,18446744073709551615,1.5e300,"\u00e9\ud83d\ude00"]})",
      R"([])",
      R"("text")",
      R"(  {"nested":{"k":{}}}  )",
  };
  for (const char* d : docs) {
    auto ours = parse_json(d);
    ASSERT_TRUE(ours) << d;
    EXPECT_EQ(*ours, Json::parse(d)) << d;
  }
}

TEST(JsonBody, RefusesPastItsCapsAtOnce) {
  std::string wide = "[";
  for (size_t i = 0; i < kJsonValues + 1; ++i) wide += i ? ",0" : "0";
  wide += "]";
  std::string just_wide = wide.substr(0, wide.size() - 3) + "]";
  struct Case {
    const char* name;
    std::string text;
    bool read;
  } cases[] = {
      {"32 levels", nested(kJsonDepth), true},
      {"33 levels", nested(kJsonDepth + 1), false},
      {"33 levels of objects", nested(kJsonDepth + 1, "{\"k\":", "}"), false},
      {"as many values as the cap", just_wide, true},
      {"one value more", wide, false},
      // Stops at the 33rd byte: 32 MiB of it costs nothing more.
      {"a body of brackets", std::string(32 * 1024 * 1024, '['), false},
      {"not JSON", "{\"a\":", false},
      {"trailing bytes", "{} {}", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_json(c.text).has_value(), c.read) << c.name;
}

}  // namespace
}  // namespace nelvo::account
