#include "commands/connections/profile.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "llm/connection_urls.hpp"
#include "state.hpp"
#include "support/child.hpp"
#include "support/connections_fixture.hpp"

namespace nelvo::commands::connections {
namespace {

using nlohmann::json;
using testing::ConnectionsFixture;

TEST(ConnectionProfile, DecodesObjectsAndFieldOrderArrays) {
  auto empty = deserialize_profile(json::object());
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(*empty, CompatProfile{});
  EXPECT_EQ(empty->api_mode, "auto");

  auto full = deserialize_profile(
      json::array({"id", "name", "http://h", "chat", "m", {"m", "n"}, {{"models", "http://h/m"}}, {{"X-A", "1"}},
                   {{"m", "chat"}}}));
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->base_url, "http://h");
  EXPECT_EQ(full->models, (std::vector<std::string>{"m", "n"}));
  EXPECT_EQ(full->endpoints.at("models"), "http://h/m");
  EXPECT_EQ(full->headers.at("X-A"), "1");
  EXPECT_EQ(full->model_protocols.at("m"), "chat");

  auto two = deserialize_profile(json::array({" a ", "Name"}));
  ASSERT_TRUE(two) << two.error();
  EXPECT_EQ(two->id, " a ");  // text stays exactly as sent
  EXPECT_EQ(two->name, "Name");
  EXPECT_EQ(two->api_mode, "auto");

  auto extra = deserialize_profile({{"id", "a"}, {"baseUrl", "camel case is another key"}, {"other", 1}});
  ASSERT_TRUE(extra) << extra.error();
  EXPECT_EQ(extra->base_url, "");

  struct Bad {
    json value;
    std::string reason;
  };
  for (const auto& c : std::vector<Bad>{
           {json::array({"1", "2", "3", "4", "5", json::array(), json::object(), json::object(), json::object(), 10}),
            "invalid length 10, expected fewer elements in array"},
           {{{"name", nullptr}}, "invalid type for `name`: expected a string"},
           {{{"models", {"a", 1}}}, "invalid type for `models`: expected a sequence of strings"},
           {{{"headers", {{"X", 1}}}}, "invalid type for `headers.X`: expected a string"},
           {json::array({nullptr}), "invalid type for `id`: expected a string"},
           {"text", "invalid type: expected struct CompatProfile"},
           {nullptr, "invalid type: expected struct CompatProfile"},
           {true, "invalid type: expected struct CompatProfile"},
       }) {
    auto r = deserialize_profile(c.value);
    ASSERT_FALSE(r) << c.value.dump();
    EXPECT_EQ(r.error(), c.reason) << c.value.dump();
  }
}

TEST(ConnectionProfile, BadProfilesFailThroughTheDispatcher) {
  ConnectionsFixture t;
  auto missing = t.app.invoke("connection_models", json::object());
  EXPECT_EQ(missing.error(),
            "invalid args `profile` for command `connection_models`: command connection_models missing required key profile");
  auto ten = t.app.invoke("connection_detect", {{"profile", json::array({"", "", "", "", "", json::array(), json::object(),
                                                                          json::object(), json::object(), 0})}});
  EXPECT_EQ(ten.error(),
            "invalid args `profile` for command `connection_detect`: invalid length 10, expected fewer elements in array");
  auto text = t.app.invoke("connection_test_decision", {{"profile", "x"}});
  EXPECT_EQ(text.error(),
            "invalid args `profile` for command `connection_test_decision`: invalid type: expected struct CompatProfile");
}

// Our normal form, checked against what Node's URL makes of the same texts.
TEST(ConnectionEndpoints, NormalisationMatchesNodeUrl) {
  const std::vector<std::string> inputs = {
      "http://example.com/v1/", "HTTP://Example.COM:80/v1//", "https://h:443", "https://h:8443/", " http://h/a/ \n",
      "http://h/a/?q=1/", "http://h/a/#f/", "http://[::1]:8080/v1/", "http://127.0.0.1:11434", "http://h/%7E/",
      "http://h/./a/../b/", "ws://h/", "wss://H/x/", "http://user:pw@h/p/", "http://h//", "http://h/a//b//",
      "not a url", "", "   ", "ftp://h/x/", "http://", "http://ex ample.com/", "https://例子.测试/v1/", "http://h/a%2F/",
      "http:/h/a/", "http:\\\\h\\a\\", "HTTPS://H.COM./", "http://0x7f.1/api/", "\u3000http://h/v1/\u3000",
      "http://h/a b/", "https://h/v1/?x=/"};
  std::vector<std::string> trimmed;
  for (const auto& input : inputs) trimmed.push_back(llm::connection_urls::trim_base_url(input));

  testing::TempDir dir;
  std::ofstream(dir / "inputs.json") << json(trimmed).dump();
  testing::Child node({"/usr/bin/env", "node", std::string(NELVO_SOURCE_DIR) + "/tests/support/url_oracle.js",
                       (dir / "inputs.json").string()});
  ASSERT_EQ(node.wait(std::chrono::seconds(60)), 0) << node.stderr_text();
  auto parsed = json::parse(node.stdout_text());
  ASSERT_EQ(parsed.size(), inputs.size());

  for (size_t i = 0; i < inputs.size(); ++i) {
    const json& u = parsed[i];
    const std::string protocol = u.value("protocol", "");
    std::string expected = trimmed[i];
    if (u["ok"].get<bool>() && (protocol == "http:" || protocol == "https:" || protocol == "ws:" || protocol == "wss:")) {
      std::string user = u["username"].get<std::string>();
      if (!u["password"].get<std::string>().empty()) user += ":" + u["password"].get<std::string>();
      std::string prefix = protocol + "//" + (user.empty() ? "" : user + "@") + u["hostname"].get<std::string>() +
                           (u["port"].get<std::string>().empty() ? "" : ":" + u["port"].get<std::string>());
      std::string path = u["pathname"].get<std::string>();
      const std::string href = u["href"].get<std::string>();
      ASSERT_EQ(href.substr(0, prefix.size() + path.size()), prefix + path) << href;
      std::string rest = href.substr(prefix.size() + path.size());
      while (!path.empty() && path.back() == '/') path.pop_back();
      expected = prefix + (path.empty() ? "/" : path) + rest;
    }
    EXPECT_EQ(normalize_endpoint_url(inputs[i]), expected) << json(inputs[i]).dump();
  }
}

TEST(ConnectionEndpoints, SetsCompareUrlsWhateverTheirNames) {
  auto with = [](std::string base, config::TextMap endpoints = {}) {
    CompatProfile p;
    p.base_url = std::move(base);
    p.endpoints = std::move(endpoints);
    return p;
  };
  struct Case {
    CompatProfile saved;
    CompatProfile edited;
    bool same;
  };
  const std::vector<Case> cases = {
      {with("http://h/api/"), with("http://H/api"), true},
      {with("http://h/api"), with("http://h:80/api//"), true},
      {with("http://h/api"), with("https://h/api"), false},
      {with("http://h/api"), with("http://h/api", {{"chat", "http://other/v1"}}), false},
      {with("http://h/api"), with("http://h/api", {{"chat", "   "}}), true},
      {with("http://h/api", {{"chat", "http://c/v1"}}), with("http://c/v1", {{"anthropic", "http://h/api"}}), true},
      {with("http://h/api", {{"chat", "http://h/api/"}}), with("http://h/api"), true},
      {with(""), with(""), true},
      {with("not a url//"), with(" not a url"), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_endpoints(c.saved, c.edited), c.same) << c.saved.base_url << " / " << c.edited.base_url;
  }
  EXPECT_EQ(endpoint_set(with("http://h/a", {{"chat", "http://h/a/"}, {"models", "http://m/list"}})),
            (std::set<std::string>{"http://h/a", "http://m/list"}));
}

TEST(ConnectionProbeKey, AStoredKeyGoesOnlyWhereItWasSavedFor) {
  ConnectionsFixture t;
  ASSERT_TRUE(t.upsert(ConnectionsFixture::profile("a", "http://h/api")));
  ASSERT_TRUE(t.upsert(ConnectionsFixture::profile("legacy", "http://l/v1")));
  t.store_key("connection:a", "sk-a");
  t.store_key("compatible", "sk-legacy");
  auto edited = [](std::string id, std::string base, config::TextMap endpoints = {}) {
    CompatProfile p;
    p.id = std::move(id);
    p.base_url = std::move(base);
    p.endpoints = std::move(endpoints);
    return p;
  };
  struct Case {
    CompatProfile profile;
    std::optional<std::string> key;
    std::optional<std::string> resolved;
  };
  const std::vector<Case> cases = {
      {edited("a", "HTTP://H/api/"), std::nullopt, "sk-a"},
      {edited("legacy", "http://l/v1"), std::nullopt, "sk-legacy"},
      {edited("a", "http://h/api", {{"chat", "http://new/v1"}}), std::nullopt, std::nullopt},
      {edited("a", "http://h/api", {{"chat", "  "}}), std::nullopt, "sk-a"},
      {edited("a", "http://h/api"), "  ", std::nullopt},
      {edited("a", "http://h/api"), " sk-given ", "sk-given"},
      {edited(" a", "http://h/api"), std::nullopt, std::nullopt},
      {edited("zz", "http://h/api"), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_probe_key(t.s, c.profile, c.key), c.resolved) << c.profile.id << " " << c.profile.base_url;
  }
}

TEST(ConnectionProbeInputs, ChecksRunInOrder) {
  CompatProfile p;
  p.base_url = "http://h/v1";
  p.api_mode = "responses";
  const std::string model_text = "模型 ID 需为 1–256 个字符";
  const std::string key_text = "API 密钥不能超过 16384 个字符";
  EXPECT_EQ(check_probe_inputs(p, std::nullopt, "m"), std::nullopt);
  EXPECT_EQ(check_probe_inputs(p, std::nullopt, "   "), model_text);
  EXPECT_EQ(check_probe_inputs(p, std::nullopt, std::string(256, 'm')), std::nullopt);
  EXPECT_EQ(check_probe_inputs(p, std::nullopt, " " + std::string(257, 'm') + " "), model_text);
  // Bytes, not characters: 85 three-byte characters and one letter pass, 86 of them do not.
  std::string wide;
  for (int i = 0; i < 85; ++i) wide += "模";
  EXPECT_EQ(check_probe_inputs(p, std::nullopt, wide + "m"), std::nullopt);
  EXPECT_EQ(check_probe_inputs(p, std::nullopt, wide + "模"), model_text);
  EXPECT_EQ(check_probe_inputs(p, std::string(16384, 'k'), "m"), std::nullopt);
  EXPECT_EQ(check_probe_inputs(p, std::string(16385, 'k'), "m"), key_text);
  EXPECT_EQ(check_probe_inputs(p, std::string(16385, 'k'), " "), model_text);

  // An unusable chat endpoint fails, unless chat is the connection's own protocol.
  p.endpoints["chat"] = "not a url";
  EXPECT_EQ(check_probe_inputs(p, std::nullopt, "m"), "请填写有效的 HTTP 或 HTTPS 接口地址。");
  p.api_mode = "chat";
  EXPECT_EQ(check_probe_inputs(p, std::nullopt, "m"), std::nullopt);
  // Only the protocol names are looked at, not the base URL.
  p.endpoints = {{"models", "not a url"}};
  p.base_url = "nothing";
  EXPECT_EQ(check_probe_inputs(p, std::nullopt, "m"), std::nullopt);
}

}  // namespace
}  // namespace nelvo::commands::connections
