#include "commands/connections/detect.hpp"

#include <gtest/gtest.h>

#include <future>

#include "base/log.hpp"

#include "state.hpp"
#include "support/connections_fixture.hpp"
#include "support/protocol_server.hpp"

namespace nelvo::commands::connections {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::ConnectionsFixture;
using testing::LoopbackServer;
using testing::Protocol;
using testing::ProtocolServer;
using testing::Reply;

// (model, api_mode, ok) of each result, in answer order.
std::vector<std::tuple<std::string, std::string, bool>> summary(const json& reply) {
  std::vector<std::tuple<std::string, std::string, bool>> out;
  for (const auto& r : reply["results"]) out.emplace_back(r["model"], r["api_mode"], r["ok"]);
  return out;
}

TEST(ProtocolDetect, AnOllamaShapedServerSpeaksOnlyChat) {
  ConnectionsFixture t;
  ProtocolServer ollama(Protocol::Ollama, std::nullopt, {"llama3"});
  auto reply = t.app.invoke("connection_detect", {{"profile", ConnectionsFixture::profile("o", ollama.base_url(), "auto", "")},
                                                  {"model", "llama3"}});
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["ok"], true);
  using S = std::tuple<std::string, std::string, bool>;
  EXPECT_EQ(summary(*reply), (std::vector<S>{S{"llama3", "chat", true}, S{"llama3", "responses", false},
                                             S{"llama3", "anthropic", false}, S{"llama3", "gemini", false}}));
  for (size_t i = 1; i < 4; ++i) {
    EXPECT_EQ((*reply)["results"][i]["error"], "接口返回 HTTP 404。") << i;
    EXPECT_EQ((*reply)["results"][i]["status"], 404);
  }
}

TEST(ProtocolDetect, AtMostFourProbesInFlightAndResultsInPairOrder) {
  LoopbackServer server;
  testing::ReplyGate gate;
  const std::vector<std::pair<std::string, Protocol>> routes = {
      {"/api/chat/completions", Protocol::Chat},
      {"/api/responses", Protocol::Responses},
      {"/api/v1/messages", Protocol::Anthropic},
      {"/api/v1beta/models/m1:generateContent", Protocol::Gemini},
      {"/api/v1beta/models/m2:generateContent", Protocol::Gemini},
  };
  for (const auto& [path, protocol] : routes) {
    server.route("POST", path, [&gate, protocol = protocol](const testing::RecordedRequest&) {
      gate.pass();
      return Reply::json(200, testing::ok_reply(protocol));
    });
  }
  gate.close();
  CompatProfile p;
  p.base_url = server.base_url() + "/api";
  auto answer = std::async(std::launch::async, [&] { return probe_all_protocols(p, {"m1", "m2"}, std::nullopt); });

  ASSERT_TRUE(gate.wait_waiting(4, 20s));
  EXPECT_EQ(server.requests().size(), 4u);  // the fifth waits for one of them
  gate.release(1);
  ASSERT_TRUE(server.wait_requests(5, 20s));
  ASSERT_TRUE(gate.wait_waiting(4, 20s));
  gate.open();
  json reply = answer.get();
  EXPECT_EQ(gate.most_waiting(), 4u);
  EXPECT_EQ(server.requests().size(), 8u);
  using S = std::tuple<std::string, std::string, bool>;
  std::vector<S> expected;
  for (const char* model : {"m1", "m2"}) {
    for (const char* protocol : {"chat", "responses", "anthropic", "gemini"}) expected.emplace_back(model, protocol, true);
  }
  EXPECT_EQ(summary(reply), expected);
}

TEST(ProtocolDetect, ModelCountAndInputChecksComeFirst) {
  ConnectionsFixture t;
  auto profile = ConnectionsFixture::profile("c", "http://127.0.0.1:1/v1");
  auto test_models = [&](json models) {
    return t.app.invoke("connection_test_models", {{"profile", profile}, {"models", models}}).value();
  };
  const json count_error = {{"ok", false}, {"results", json::array()}, {"error", "请选择 1–32 个模型进行检测"}};
  EXPECT_EQ(test_models(json::array()), count_error);
  json many = json::array();
  for (int i = 0; i < 33; ++i) many.push_back("m" + std::to_string(i));
  EXPECT_EQ(test_models(many), count_error);
  many.erase(many.size() - 1);
  json accepted = test_models(many);
  EXPECT_EQ(accepted["ok"], true);
  EXPECT_EQ(accepted["results"].size(), 128u);
  EXPECT_EQ(accepted["results"][127]["model"], "m31");
  EXPECT_EQ(accepted["results"][127]["error"], "无法连接到此协议接口。");

  EXPECT_EQ(test_models(json::array({"m", "  "})),
            (json{{"ok", false}, {"results", json::array()}, {"error", "模型 ID 需为 1–256 个字符"}}));
  EXPECT_EQ(t.app.invoke("connection_test_models", {{"profile", profile}}).error(),
            "invalid args `models` for command `connection_test_models`: command connection_test_models missing "
            "required key models");
}

// The text the page receives when no probe ran, keys in ascending byte order.
TEST(ProtocolDetect, FailureRepliesWriteTheirKeysInByteOrder) {
  ConnectionsFixture t;
  const json unreachable = ConnectionsFixture::profile("c", "http://127.0.0.1:1/v1", "chat", "");
  struct Case {
    const char* command;
    json args;
    std::string reply;
  };
  const Case cases[] = {
      {"connection_detect", {{"profile", unreachable}},
       R"({"error":"无法从模型目录自动选择模型：无法连接到模型列表接口。","ok":false,"results":[]})"},
      {"connection_test_models", {{"profile", unreachable}, {"models", json::array()}},
       R"({"error":"请选择 1–32 个模型进行检测","ok":false,"results":[]})"},
      {"connection_test_models", {{"profile", unreachable}, {"models", json::array({"  "})}},
       R"({"error":"模型 ID 需为 1–256 个字符","ok":false,"results":[]})"},
  };
  for (const auto& c : cases) {
    auto reply = t.app.shell.invoke("bar", c.command, c.args);
    ASSERT_TRUE(reply) << c.command << ": " << reply.error();
    EXPECT_EQ(reply->dump(), c.reply) << c.command << " " << c.args.dump();
  }
}

TEST(ProtocolDetect, ThePickedModelTravelsUntrimmed) {
  ConnectionsFixture t;
  ProtocolServer chat(Protocol::Chat);
  LoopbackServer catalog;
  catalog.route("GET", "/v1/models", Reply::json(200, R"({"data":[{"id":"from-catalog"},{"id":"second"}]})"));
  catalog.route("GET", "/empty/models", Reply::json(200, R"({"data":[]})"));
  catalog.route("GET", "/denied/models", Reply::json(401, "{}"));
  auto detect = [&](json profile, json model) {
    return t.app.invoke("connection_detect", {{"profile", profile}, {"model", model}}).value();
  };

  json reply = detect(ConnectionsFixture::profile("c", chat.base_url(), "chat"), " x ");
  EXPECT_EQ(reply["results"][0]["model"], " x ");
  std::vector<json> chat_bodies;
  for (const auto& r : chat.requests()) {
    if (r.path == "/v1/chat/completions") chat_bodies.push_back(json::parse(r.body));
  }
  ASSERT_EQ(chat_bodies.size(), 1u);
  EXPECT_EQ(chat_bodies[0]["model"], " x ");
  json stored = ConnectionsFixture::profile("c", chat.base_url(), "chat", "  ");
  stored["models"] = {" ", "listed"};
  EXPECT_EQ(detect(stored, "   ")["results"][0]["model"], "listed");
  EXPECT_EQ(detect(ConnectionsFixture::profile("c", catalog.base_url() + "/v1", "chat", ""), nullptr)["results"][0]["model"],
            "from-catalog");

  EXPECT_EQ(detect(ConnectionsFixture::profile("c", catalog.base_url() + "/empty", "chat", ""), nullptr),
            (json{{"ok", false}, {"results", json::array()}, {"error", "模型目录中没有可用模型，请先手动填写模型 ID。"}}));
  EXPECT_EQ(detect(ConnectionsFixture::profile("c", catalog.base_url() + "/denied", "chat", ""), nullptr)["error"],
            "无法从模型目录自动选择模型：模型列表接口返回 HTTP 401，请检查 API 密钥和目录权限。");
  catalog.release();
}

struct DecisionTestCommand : ConnectionsFixture {
  LoopbackServer server;
  DecisionTestCommand() {
    server.route("POST", "/api/systemone", Reply::json(200, R"({"answers":{"ok":{"type":"noul","noul":0.93}}})"));
    server.route("POST", "/bad/systemone", Reply::json(200, R"({"answers":{"ok":{"type":"noul","noul":2}}})"));
    server.route("GET", "/api/models", Reply::json(200, R"(["d-from-catalog"])"));
  }
  ~DecisionTestCommand() { server.release(); }
  json decision(const std::string& path, json model, std::string stored_model = "") {
    auto p = ConnectionsFixture::profile("d", server.base_url() + path, "system_one", stored_model);
    return app.invoke("connection_test_decision", {{"profile", p}, {"model", model}}).value();
  }
};

TEST(DecisionTestCommand, RepliesWithTheUntrimmedModelAndTheTime) {
  DecisionTestCommand t;
  json passed = t.decision("/api", " d1 ");
  std::vector<std::string> keys;
  for (const auto& [k, v] : passed.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"message", "model", "ms", "ok"}));
  EXPECT_EQ(passed["ok"], true);
  EXPECT_EQ(passed["model"], " d1 ");
  EXPECT_EQ(passed["message"], "Dadiru Zuv 决策接口返回了有效结果。");
  EXPECT_TRUE(passed["ms"].is_number_integer());
  EXPECT_EQ(json::parse(t.server.requests().back().body)["model"], "d1");

  json failed = t.decision("/bad", "d1");
  EXPECT_EQ(failed["ok"], false);
  EXPECT_EQ(failed["error"], "服务未返回待测问题的 Dadiru Zuv 决策概率。");
  EXPECT_TRUE(failed.contains("ms"));

  // Spaces only: the model comes from the catalogue.
  EXPECT_EQ(t.decision("/api", "   ")["model"], "d-from-catalog");
  json no_catalog = t.decision("/none", "   ");
  EXPECT_EQ(no_catalog, (json{{"ok", false}, {"error", "无法从模型目录自动选择模型：模型列表接口返回 HTTP 404。"}}));

  json too_long = t.decision("/api", std::string(257, 'm'));
  EXPECT_EQ(too_long, (json{{"ok", false}, {"model", std::string(257, 'm')}, {"error", "模型 ID 需为 1–256 个字符"}}));
  const size_t sent = t.server.requests().size();
  auto p = ConnectionsFixture::profile("d", "not a url", "system_one", "d1");
  json unusable = t.app.invoke("connection_test_decision", {{"profile", p}}).value();
  EXPECT_EQ(unusable, (json{{"ok", false}, {"model", "d1"}, {"error", "请填写有效的 HTTP 或 HTTPS 接口地址。"}, {"ms", 0}}));
  EXPECT_EQ(t.server.requests().size(), sent);
}

// Keys and header values reach the endpoints only: never a log line, never an error text.
TEST(ConnectionSecrets, NoKeyOrHeaderValueInLogsOrErrors) {
  ConnectionsFixture t;
  LoopbackServer server;
  for (const char* path : {"/v1/chat/completions", "/v1/responses", "/v1/messages", "/v1beta/models/m:generateContent",
                           "/v1/systemone"}) {
    server.route("POST", path, Reply::json(500, R"({"error":"rejected"})"));
  }
  server.route("GET", "/v1/models", Reply::json(401, R"({"error":"bad key"})"));
  const std::vector<std::string> secrets = {"sk-secret-given", "sk-secret-stored", "hdr-secret-value"};
  json profile = ConnectionsFixture::profile("s", server.base_url() + "/v1", "chat", "");
  profile["headers"] = {{"X-Tenant-Token", "hdr-secret-value"}};
  base::log::Capture logs;
  ASSERT_TRUE(t.save(profile, "sk-secret-stored"));
  ASSERT_TRUE(t.app.invoke("connection_set_key", {{"id", "s"}, {"key", "sk-secret-stored"}}));

  std::vector<json> replies;
  auto call = [&](const std::string& command, json args) {
    auto r = t.app.invoke(command, args);
    ASSERT_TRUE(r) << command << ": " << r.error();
    replies.push_back(*r);
  };
  call("connection_models", {{"profile", profile}});
  call("connection_validate", {{"id", "s"}});
  call("connection_detect", {{"profile", profile}, {"key", "sk-secret-given"}, {"model", "m"}});
  call("connection_detect", {{"profile", profile}});
  call("connection_test_models", {{"profile", profile}, {"models", {"m"}}});
  json decision = profile;
  decision["api_mode"] = "system_one";
  call("connection_test_decision", {{"profile", decision}, {"key", "sk-secret-given"}, {"model", "d"}});
  call("connection_models", {{"profile", profile}, {"key", "sk-secret-given\u0001"}});

  std::string errors;
  std::function<void(const json&)> collect = [&](const json& v) {
    if (v.is_object()) {
      if (auto e = v.find("error"); e != v.end() && e->is_string()) errors += e->get<std::string>() + "\n";
      for (const auto& [k, item] : v.items()) collect(item);
    } else if (v.is_array()) {
      for (const auto& item : v) collect(item);
    }
  };
  for (const auto& r : replies) collect(r);
  EXPECT_NE(errors.find("模型列表接口返回 HTTP 401"), std::string::npos) << errors;
  EXPECT_NE(errors.find("API 密钥包含无效字符。"), std::string::npos) << errors;
  // The endpoints did get them.
  bool stored_sent = false;
  for (const auto& r : server.requests()) stored_sent |= r.header("authorization") == "Bearer sk-secret-stored";
  EXPECT_TRUE(stored_sent);
  EXPECT_TRUE(logs.contains("x-tenant-token"));  // requests are logged, their header values are not
  for (const auto& secret : secrets) {
    EXPECT_EQ(errors.find(secret), std::string::npos) << secret;
    for (const auto& record : logs.records()) EXPECT_EQ(record.message.find(secret), std::string::npos) << record.message;
  }
  server.release();
}

}  // namespace
}  // namespace nelvo::commands::connections
