#include "config/json.hpp"

#include <gtest/gtest.h>

namespace nelvo::config {
namespace {

TEST(ConfigJson, ProfileArgumentDecodesWithDefaults) {
  auto p = profile_from_json(nlohmann::json::parse(
      R"({"id":"a","base_url":"https://h","models":["m"],"headers":{"X-A":"1"},"unknown":5})"));
  ASSERT_TRUE(p.has_value()) << p.error();
  EXPECT_EQ(p->id, "a");
  EXPECT_EQ(p->api_mode, "auto");
  EXPECT_EQ(p->models, std::vector<std::string>{"m"});
  EXPECT_EQ(p->headers, (TextMap{{"X-A", "1"}}));

  EXPECT_EQ(profile_json(*p).dump(),
            R"({"id":"a","name":"","base_url":"https://h","api_mode":"auto","model":"","models":["m"],)"
            R"("endpoints":{},"headers":{"X-A":"1"},"model_protocols":{}})");
  auto back = profile_from_json(nlohmann::json::parse(profile_json(*p).dump()));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, *p);

  for (const char* bad : {R"([])", R"({"id":1})", R"({"models":"m"})", R"({"models":[1]})",
                          R"({"headers":[]})", R"({"headers":{"a":1}})", R"({"name":null})"}) {
    EXPECT_FALSE(profile_from_json(nlohmann::json::parse(bad)).has_value()) << bad;
  }
}

TEST(ConfigJson, PresetObjectKeepsFieldOrder) {
  EXPECT_EQ(preset_json({"u:x", "X", "t\n\x01"}).dump(), R"({"id":"u:x","name":"X","text":"t\n\u0001"})");
}

}  // namespace
}  // namespace nelvo::config
