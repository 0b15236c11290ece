#include "config/presets.hpp"

#include <gtest/gtest.h>

namespace nelvo::config {
namespace {

size_t count(const std::string& text, std::string_view needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(ConfigPresets, BuiltinsInOrderWithExactTexts) {
  const auto all = all_presets({});
  std::vector<std::string> ids;
  for (const auto& p : all) ids.push_back(p.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"b:concise", "b:explain", "b:advocate", "b:translate", "b:reply",
                                           "b:summarize"}));
  const size_t bytes[] = {53, 54, 65, 45, 58, 50};
  for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i].text.size(), bytes[i]) << all[i].id;
  EXPECT_EQ(all[2].name, "Devil's advocate");
  EXPECT_EQ(count(all[3].text, "{lang}"), 1u);
  EXPECT_EQ(count(all[3].text, "{input}"), 1u);
  for (size_t i : {4u, 5u}) {
    EXPECT_EQ(count(all[i].text, "{input}"), 1u);
    EXPECT_EQ(count(all[i].text, "{lang}"), 0u);
    EXPECT_TRUE(all[i].text.ends_with(":\n\n{input}"));
  }
}

TEST(ConfigPresets, CustomPresetsFollowAndLookupIsExact) {
  const std::vector<Preset> custom = {{"u:one", "One", "1"}, {"b:reply", "Fake", "x"}, {"u:one", "Dup", "2"}};
  const auto all = all_presets(custom);
  ASSERT_EQ(all.size(), 9u);
  EXPECT_EQ(all[6], custom[0]);
  EXPECT_EQ(all[8], custom[2]);

  EXPECT_EQ(find_preset("b:reply", custom)->name, "Reply");
  EXPECT_EQ(find_preset("u:one", custom)->name, "One");
  for (const char* miss : {"B:reply", " b:reply", "b:reply ", "", "u:two"}) {
    EXPECT_EQ(find_preset(miss, custom), std::nullopt) << miss;
  }
}

}  // namespace
}  // namespace nelvo::config
