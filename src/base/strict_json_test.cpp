#include "base/strict_json.hpp"

#include <gtest/gtest.h>

namespace nelvo::base::strict_json {
namespace {

TEST(StrictJson, RecordsFromObjectsAndArrays) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {R"({"a":1,"b":"x"})", true},
      {R"({"a":1,"a":2})", false},            // a declared key twice
      {R"({"z":1,"z":2,"a":1})", true},       // undeclared keys are skipped, twice too
      {R"([1,"x"])", true},
      {R"([1])", true},                        // missing trailing elements are absent
      {R"([1,"x",3])", false},                 // surplus elements
      {R"("text")", false},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(record_fields(*v, {"a", "b"}).has_value(), c.ok) << c.text;
  }
  EXPECT_FALSE(parse(R"({"a":1} x)"));
  EXPECT_TRUE(parse(" {\"a\":1} \n"));
  EXPECT_FALSE(parse(""));
}

TEST(StrictJson, TypedReads) {
  auto v = parse(R"([-1, 18446744073709551615, 1.5, null, true, "s"])");
  ASSERT_TRUE(v);
  const auto& it = v->items;
  EXPECT_EQ(*read_i64(&it[0]).value(), -1);
  EXPECT_FALSE(read_u64(&it[0]));
  EXPECT_EQ(*read_u64(&it[1]).value(), 18446744073709551615ull);
  EXPECT_FALSE(read_i64(&it[1]));  // beyond the signed range
  EXPECT_FALSE(read_u64(&it[2]));  // a fraction is not an integer
  EXPECT_DOUBLE_EQ(*read_number(&it[2]).value(), 1.5);
  EXPECT_FALSE(read_bool(&it[3]));  // null is not a boolean
  EXPECT_EQ(non_null(&it[3]), nullptr);
  EXPECT_TRUE(*read_bool(&it[4]).value());
  EXPECT_FALSE(read_bool(&it[5]));
  EXPECT_FALSE(read_string(nullptr).value().has_value());
}

}  // namespace
}  // namespace nelvo::base::strict_json
