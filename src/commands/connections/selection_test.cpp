#include "commands/connections/selection.hpp"

#include <gtest/gtest.h>

#include "config/load.hpp"
#include "state.hpp"
#include "support/connections_fixture.hpp"

namespace nelvo::commands::connections {
namespace {

using nlohmann::json;
using testing::ConnectionsFixture;
using testing::HostedConnections;
using testing::ServiceReply;

std::string text_of(const base::Result<json>& r) { return r ? std::string() : r.error(); }

config::CompatProfile saved(std::string id, std::string model, std::vector<std::string> models,
                            std::string api_mode = "chat") {
  config::CompatProfile p;
  p.id = id;
  p.name = "Name " + id;
  p.base_url = "http://h/" + id;
  p.api_mode = std::move(api_mode);
  p.model = std::move(model);
  p.models = std::move(models);
  return p;
}

struct Select : ConnectionsFixture {
  Select() {
    app.configure([](config::Config& c) {
      c.compat.profiles = {saved("a", "m1", {"m1", "m2"}), saved("b", "x", {"y"}), saved("e", "", {}),
                           saved("d", "dm", {"dm"}, "system_one"), saved("n", "solo", {})};
      c.providers.order = {"openai", "anthropic"};
      c.providers.disabled = {"compatible", "pi", "compatible"};
    });
  }
  base::Result<json> select(const std::string& id, std::optional<std::string> model = std::nullopt) {
    json args = {{"id", id}};
    if (model) args["model"] = *model;
    return app.invoke("connection_select", args);
  }
};

TEST(ConnectionSelect, LocalChoiceActivatesTheConnectionAndPutsCompatibleFirst) {
  Select t;
  auto reply = t.select("a");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["compat"]["active_profile_id"], "a");
  auto live = t.live();
  EXPECT_EQ(live.providers.order, (std::vector<std::string>{"compatible", "openai", "anthropic"}));
  EXPECT_EQ(live.providers.disabled, std::vector<std::string>{"pi"});
  EXPECT_EQ(live.providers.models.at("compatible"), "m1");
  EXPECT_EQ(config::load(t.dir.path()).compat.active_profile_id, "a");
  EXPECT_EQ(t.changed_events(), 1u);

  // From a model outside the list to one in it: the old one stays selectable.
  ASSERT_TRUE(t.select("b", "y"));
  live = t.live();
  EXPECT_EQ(live.compat.profiles[1].model, "y");
  EXPECT_EQ(live.compat.profiles[1].models, (std::vector<std::string>{"y", "x"}));
  EXPECT_EQ(live.compat.active_profile_id, "b");
  EXPECT_EQ(live.providers.models.at("compatible"), "y");
  EXPECT_EQ(live.providers.order.front(), "compatible");
  EXPECT_EQ(live.providers.order.size(), 3u);
  // The current model needs no list.
  ASSERT_TRUE(t.select("n", "solo"));
  EXPECT_EQ(t.live().compat.profiles[4].models, std::vector<std::string>{});
}

TEST(ConnectionSelect, RefusalsChangeNothing) {
  Select t;
  const std::string no_model = "请先在供应商设置中填写或勾选模型 ID。";
  const std::string not_listed = "此模型已不在该供应商的模型列表中。";
  struct Case {
    std::string id;
    std::optional<std::string> model;
    std::string text;
  };
  for (const auto& c : std::vector<Case>{
           {"zz", "m1", "连接不存在。"},
           {" a", std::nullopt, "连接不存在。"},
           {"d", "dm", "Dadiru Zuv 用于结构化决策，请选择一个对话模型。"},
           {"e", std::nullopt, no_model},
           {"a", "", no_model},
           {"a", "m3", not_listed},
           {"n", "other", not_listed},
       }) {
    EXPECT_EQ(text_of(t.select(c.id, c.model)), c.text) << c.id;
  }
  t.break_saves();
  EXPECT_EQ(text_of(t.select("a")), "Unable to save connection selection");
  t.break_saves(false);
  EXPECT_EQ(t.live().compat.active_profile_id, "");
  EXPECT_EQ(t.file(), "");
  EXPECT_EQ(t.changed_events(), 0u);
}

TEST(ConnectionSelect, HostedAccountsSelectOnTheHostedService) {
  HostedConnections t;
  EXPECT_EQ(text_of(t.app.invoke("connection_select", {{"id", "any"}})), "请选择模型");
  EXPECT_EQ(text_of(t.app.invoke("connection_select", {{"id", "any"}, {"model", "model-x"}})),
            "模型不可用，请刷新模型目录");
  auto reply = t.app.invoke("connection_select", {{"id", "no such connection"}, {"model", "model-b"}});
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(platform::current_session().model, "model-b");
  EXPECT_EQ(t.live().providers.models.at("compatible"), "model-b");
  EXPECT_EQ(t.changed_events(), 1u);
}

TEST(ConnectionList, SavedConnectionsWithTheirKeyState) {
  ConnectionsFixture t;
  EXPECT_EQ(t.app.invoke("connection_list").value(), json::array());
  t.app.configure([](config::Config& c) {
    auto a = saved("a", "m1", {"m1"});
    a.endpoints = {{"models", "http://h/list"}};
    a.headers = {{"X-Z", "z"}, {"X-A", "secret-header"}};
    a.model_protocols = {{"m1", "chat"}};
    c.compat.profiles = {a, saved("legacy", "", {}), saved("short", "", {}), saved("d", "", {}, "system_one")};
    c.compat.active_profile_id = "legacy";
  });
  t.store_key("connection:a", "sk-123456789");
  t.store_key("compatible", "sk-legacy");
  t.store_key("connection:short", "abc");

  auto reply = t.app.invoke("connection_list");
  ASSERT_TRUE(reply) << reply.error();
  ASSERT_EQ(reply->size(), 4u);
  EXPECT_EQ((*reply)[0].dump(),
            R"({"active":false,"api_mode":"chat","base_url":"http://h/a","credential":"connection:a",)"
            R"("endpoints":{"models":"http://h/list"},"headers":{"X-A":"secret-header","X-Z":"z"},"id":"a",)"
            "\"key_mask\":\"\u20266789\",\"model\":\"m1\",\"model_protocols\":{\"m1\":\"chat\"},\"models\":[\"m1\"],"
            R"("name":"Name a"})");
  EXPECT_EQ((*reply)[1]["credential"], "compatible");
  EXPECT_EQ((*reply)[1]["key_mask"], "\u2026gacy");
  EXPECT_EQ((*reply)[1]["active"], true);
  EXPECT_EQ((*reply)[2]["key_mask"], "\u2026");
  EXPECT_EQ((*reply)[3]["key_mask"], nullptr);
  EXPECT_EQ((*reply)[3]["active"], false);
  EXPECT_FALSE((*reply)[0].contains("model_names"));
}

TEST(ConnectionList, HostedAccountsListOnlyTheHostedService) {
  HostedConnections t;
  t.app.configure([](config::Config& c) { c.compat.profiles = {saved("a", "m1", {"m1"})}; });
  t.service.set("GET", "/v1/models",
                ServiceReply::json(200, {{"data", json::array({{{"id", "z"}, {"name", "Zed"}},
                                                               {{"id", 7}, {"name", "number"}},
                                                               {{"id", "a"}},
                                                               "text",
                                                               {{"id", "z"}, {"name", {{"zh", "Zed 2"}}}}})}}));
  auto reply = t.app.invoke("connection_list");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->dump(),
            R"([{"active":true,"api_mode":"chat","base_url":")" + t.service.base() +
                R"(","credential":"platform","endpoints":{},"headers":{},"id":"platform","key_mask":null,)"
                R"("model":"model-a","model_names":{"a":null,"z":{"zh":"Zed 2"}},"model_protocols":{},)"
                R"("models":["z","a","z"],"name":"Orlendo"}])");

  // An unreachable catalogue still lists the hosted entry, empty.
  t.service.set("GET", "/v1/models", ServiceReply(500, "{}"));
  auto empty = t.app.invoke("connection_list");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ((*empty)[0]["models"], json::array());
  EXPECT_EQ((*empty)[0]["model_names"], json::object());
}

}  // namespace
}  // namespace nelvo::commands::connections
