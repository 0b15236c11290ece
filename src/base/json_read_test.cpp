#include "base/json_read.hpp"

#include <gtest/gtest.h>

namespace nelvo::base::json_read {
namespace {

TEST(BaseJsonRead, IntegerRules) {
  struct Case {
    const char* member_text;
    std::optional<uint64_t> as_unsigned_integer;
    std::optional<uint64_t> as_count;
  } cases[] = {
      {"7", 7, 7},
      {"0", 0, 0},
      {"18446744073709551615", UINT64_MAX, UINT64_MAX},
      // Signed zero is an integer that is not negative, but not written unsigned.
      {"-0", std::nullopt, 0},
      {"-3", std::nullopt, std::nullopt},
      {"3.0", std::nullopt, std::nullopt},
      {"1e2", std::nullopt, std::nullopt},
      {"\"5\"", std::nullopt, std::nullopt},
      {"true", std::nullopt, std::nullopt},
      {"null", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const Json doc = Json::parse(std::string("{\"n\":") + c.member_text + "}");
    EXPECT_EQ(unsigned_member(doc, "n"), c.as_unsigned_integer) << c.member_text;
    EXPECT_EQ(non_negative_member(doc, "n"), c.as_count) << c.member_text;
  }
}

TEST(BaseJsonRead, MembersByType) {
  const Json doc = Json::parse(R"({"s":"text","b":false,"o":{"a":{"b":"deep"}},"l":[1],"n":null})");
  EXPECT_EQ(string_member(doc, "s"), "text");
  EXPECT_EQ(string_member(doc, "b"), std::nullopt);
  EXPECT_EQ(bool_member(doc, "b"), false);
  EXPECT_EQ(bool_member(doc, "s"), std::nullopt);
  EXPECT_NE(member(doc, "n"), nullptr);  // present, whatever its type
  EXPECT_EQ(member(doc, "missing"), nullptr);
  EXPECT_NE(object_member(doc, "o"), nullptr);
  EXPECT_EQ(object_member(doc, "l"), nullptr);
  EXPECT_NE(array_member(doc, "l"), nullptr);
  EXPECT_EQ(array_member(doc, "o"), nullptr);
  EXPECT_EQ(as_string(member_path(doc, {"o", "a", "b"})), "deep");
  EXPECT_EQ(member_path(doc, {"o", "x", "b"}), nullptr);
  EXPECT_EQ(member_path(doc, {"s", "a"}), nullptr);  // a text has no members
  // Anything that is not an object has no members at all.
  for (const char* text : {"[1]", "\"s\"", "3", "null"}) EXPECT_EQ(member(Json::parse(text), "s"), nullptr) << text;
}

}  // namespace
}  // namespace nelvo::base::json_read
