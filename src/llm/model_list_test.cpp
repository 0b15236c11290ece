#include "llm/model_list.hpp"

#include <gtest/gtest.h>

namespace nelvo::llm {
namespace {

TEST(ModelListJson, ReadsExactlyOneDocument) {
  struct Case {
    std::string bytes;
    bool readable;
  };
  const Case cases[] = {
      {"{\"a\":1}", true},
      {" \t\r\n[1]\n", true},
      {"null", true},
      {"", false},
      {"   ", false},
      {"\xEF\xBB\xBF{}", false},
      {"{} {}", false},
      {"{}\nextra line", false},
      {"log line\n{}", false},
      {"\"\xFF\"", false},
      {"\f{}", false},
  };
  for (const auto& c : cases) EXPECT_EQ(read_json_document(c.bytes).has_value(), c.readable) << c.bytes;
}

TEST(ModelListJson, GroupsKeepLabelBeforeModels) {
  EXPECT_EQ(to_json(std::vector<ModelGroup>{{"b", {"x", ""}}, {"", {}}}).dump(),
            R"([{"label":"b","models":["x",""]},{"label":"","models":[]}])");
}

TEST(ModelListQuery, FormEncodesPairsInOrder) {
  EXPECT_EQ(form_query({{"limit", "100"}}), "limit=100");
  EXPECT_EQ(form_query({{"limit", "100"}, {"after_id", "a b&c=d/\xC3\xA9~"}}), "limit=100&after_id=a+b%26c%3Dd%2F%C3%A9%7E");
}

}  // namespace
}  // namespace nelvo::llm
