#include "commands/connections/probe.hpp"

#include <gtest/gtest.h>

#include "support/http_server.hpp"
#include "support/protocol_server.hpp"

namespace nelvo::commands::connections {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::LoopbackServer;
using testing::Protocol;
using testing::ProtocolServer;
using testing::Reply;

const std::string kNoValidReply = "接口没有返回符合此协议的有效响应。";

CompatProfile at(const std::string& base_url, const std::string& api_mode = "auto") {
  CompatProfile p;
  p.id = "c";
  p.base_url = base_url;
  p.api_mode = api_mode;
  return p;
}

std::vector<std::string> keys_of(const Json& record) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : record.items()) keys.push_back(k);
  return keys;
}

TEST(ProtocolProbe, EachProtocolGetsItsSmallestRequestAndPasses) {
  struct Case {
    Protocol protocol;
    std::string name;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  const std::vector<Case> cases = {
      {Protocol::Chat, "chat", "/v1/chat/completions", {{"authorization", "Bearer sk-p"}}},
      {Protocol::Responses, "responses", "/v1/responses", {{"authorization", "Bearer sk-p"}}},
      {Protocol::Anthropic, "anthropic", "/v1/messages", {{"x-api-key", "sk-p"}, {"anthropic-version", "2023-06-01"}}},
      {Protocol::Gemini, "gemini", "/v1beta/models/m:generateContent", {{"x-goog-api-key", "sk-p"}}},
  };
  for (const auto& c : cases) {
    ProtocolServer server(c.protocol, "sk-p");
    Json record = probe_protocol(at(server.base_url(), c.name), "m", c.name, "sk-p");
    EXPECT_EQ(keys_of(record), (std::vector<std::string>{"api_mode", "endpoint", "message", "model", "ms", "ok", "status"}))
        << c.name;
    EXPECT_EQ(record["ok"], true) << c.name << record.dump();
    EXPECT_EQ(record["status"], 200) << c.name;
    EXPECT_EQ(record["message"], "协议请求成功。") << c.name;
    EXPECT_EQ(record["endpoint"], server.base_url()) << c.name;
    EXPECT_EQ(record["api_mode"], c.name);
    EXPECT_TRUE(record["ms"].is_number_integer());
    ASSERT_EQ(server.requests().size(), 1u) << c.name;
    const auto sent = server.requests()[0];
    EXPECT_EQ(sent.path, c.path);
    EXPECT_EQ(sent.body + "\n", testing::read_golden("connections/probe_" + c.name + ".json")) << c.name;
    EXPECT_EQ(sent.header("content-type"), "application/json");
    for (const auto& [name, value] : c.headers) EXPECT_EQ(sent.header(name), value) << c.name << " " << name;

    // Without the key each server turns the probe away.
    Json refused = probe_protocol(at(server.base_url(), c.name), "m", c.name, std::nullopt);
    EXPECT_EQ(refused["error"], "接口返回 HTTP 401。") << c.name;
    EXPECT_EQ(refused["status"], 401);
  }
}

TEST(ProtocolProbe, ABareHostTriesV1FirstThenThePlainPath) {
  LoopbackServer server;
  server.route("POST", "/v1/chat/completions", Reply::json(405, ""));
  server.route("POST", "/chat/completions", Reply::json(200, testing::ok_reply(Protocol::Chat)));
  Json record = probe_protocol(at(server.base_url() + "/"), "m", "chat", std::nullopt);
  EXPECT_EQ(record["ok"], true) << record.dump();
  EXPECT_EQ(record["status"], 200);
  EXPECT_EQ(record["message"], "协议请求成功。");
  EXPECT_EQ(record["endpoint"], server.base_url());
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(server.requests()[0].path, "/v1/chat/completions");
  EXPECT_EQ(server.requests()[1].path, "/chat/completions");
  EXPECT_EQ(server.requests()[1].header("authorization"), std::nullopt);
}

TEST(ProtocolProbe, SendFailuresTable) {
  struct Case {
    const char* label;
    Reply reply;
    std::string error;
    json status;
    size_t requests;
  };
  Reply silent;
  silent.hang = true;
  const std::vector<Case> cases = {
      {"401 is not retried", Reply::json(401, R"({"error":"bad key"})"), "接口返回 HTTP 401。", 401, 1},
      {"html on both", Reply::text(200, "text/html", "<html><body>hi</body></html>"),
       "接口返回了 HTML 网页，请检查 API 根地址。", 200, 2},
      {"500 is not retried", Reply::json(500, R"({"error":"boom"})"), "接口返回 HTTP 500。", 500, 1},
      {"last status counts", Reply::text(404, "text/plain", "404 page not found"), "接口返回 HTTP 404。", 404, 2},
      {"silent", silent, "请求超时。", nullptr, 1},
  };
  for (const auto& c : cases) {
    LoopbackServer server;
    server.route("POST", "/v1/responses", c.reply);
    server.route("POST", "/responses", c.reply);
    ProbeLimits limits;
    limits.request = 300ms;
    Json record = probe_protocol(at(server.base_url()), "m", "responses", std::nullopt, limits);
    EXPECT_EQ(record["ok"], false) << c.label;
    EXPECT_EQ(record["error"], c.error) << c.label;
    ASSERT_TRUE(record.contains("status")) << c.label;
    EXPECT_EQ(json(record["status"]), c.status) << c.label;
    EXPECT_EQ(server.requests().size(), c.requests) << c.label;
    if (std::string(c.label) == "silent") {
      // The time waited, give or take the HTTP library's timer granularity.
      EXPECT_GE(record["ms"].get<int64_t>(), 290);
    }
    server.release();
  }
  Json closed = probe_protocol(at("http://127.0.0.1:1/v1"), "m", "chat", std::nullopt);
  EXPECT_EQ(closed["error"], "无法连接到此协议接口。");
  EXPECT_TRUE(closed["status"].is_null());
  EXPECT_EQ(ProbeLimits{}.request, 30s);
}

TEST(ProtocolProbe, RepliesNeedAnswerTextInTheProtocolsShape) {
  struct Case {
    std::string protocol;
    std::string body;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"chat", R"({"choices":[{"message":{"content":"  "}}]})", false},
      {"chat", R"({"choices":[{"message":{"content":""},"delta":{"content":"OK"}}]})", true},
      {"chat", R"({"choices":[{"message":{"content":[{"type":"text","text":"OK"}]}}]})", true},
      {"chat", R"({"choices":[{"message":{"content":[{"type":"output_text","text":"OK"}]}}]})", true},
      {"chat", R"({"choices":[{"message":{"content":[{"type":"image","text":"OK"}]}}]})", false},
      {"chat", R"({"choices":["x",{"message":{"content":"OK"}}]})", true},
      {"chat", R"({"choices":[{"message":{"content":"OK"}}],"error":null})", false},
      {"chat", R"({"choices":[{"message":{"content":"OK"}}],"error":false})", false},
      {"chat", R"({"choices":{"message":{"content":"OK"}}})", false},
      {"chat", R"([{"choices":[]}])", false},
      {"chat", "OK", false},
      {"chat", "\xEF\xBB\xBF" R"({"choices":[{"message":{"content":"OK"}}]})", false},
      {"responses", R"({"output_text":"OK"})", true},
      {"responses", R"({"output":[{"type":"message","content":[{"type":"output_text","text":"OK"}]}]})", true},
      {"responses", R"({"output":[{"type":"message","content":"OK"}]})", true},
      {"responses", R"({"output":[{"type":"reasoning","content":[{"type":"output_text","text":"OK"}]}]})", false},
      {"responses", R"({"output_text":" \n","output":[]})", false},
      {"anthropic", R"({"content":[{"type":"text","text":"OK"}]})", true},
      {"anthropic", R"({"content":[{"type":"thinking","thinking":"hmm"}]})", false},
      {"anthropic", R"({"content":"OK"})", false},
      {"gemini", R"({"candidates":[{"content":{"parts":[{"text":"OK"}]}}]})", true},
      {"gemini", R"({"candidates":[{"content":{"parts":[{"inline_data":{}}]}}]})", false},
      {"gemini", R"({"candidates":[{"content":{"parts":[{"text":7},{"text":"OK"}]}}]})", true},
  };
  LoopbackServer server;
  for (const auto& c : cases) {
    for (const char* path : {"/api/chat/completions", "/api/responses", "/api/v1/messages",
                             "/api/v1beta/models/m:generateContent"}) {
      server.route("POST", path, Reply::json(200, c.body));
    }
    Json record = probe_protocol(at(server.base_url() + "/api"), "m", c.protocol, std::nullopt);
    EXPECT_EQ(record["ok"], c.ok) << c.protocol << " " << c.body;
    EXPECT_EQ(record["status"], 200) << c.body;
    if (!c.ok) {
      EXPECT_EQ(record["error"], kNoValidReply) << c.body;
    }
  }
}

TEST(ProtocolProbe, RepliesAreReadUpToOneMebibyte) {
  auto padded = [](size_t size) {
    std::string head = R"({"choices":[{"message":{"content":"OK"}}],"pad":")";
    return head + std::string(size - head.size() - 2, 'p') + "\"}";
  };
  LoopbackServer server;
  server.route("POST", "/exact/chat/completions", Reply::sse(padded(kProbeReplyLimit), 16384));
  server.route("POST", "/over/chat/completions", Reply::sse(padded(kProbeReplyLimit + 1), 16384));
  server.route("POST", "/cut/chat/completions", [](const testing::RecordedRequest&) {
    Reply r = Reply::sse(R"({"choices":)");
    r.cut = true;
    return r;
  });
  EXPECT_EQ(probe_protocol(at(server.base_url() + "/exact"), "m", "chat", std::nullopt)["ok"], true);
  Json over = probe_protocol(at(server.base_url() + "/over"), "m", "chat", std::nullopt);
  EXPECT_EQ(over["error"], "模型响应过大，无法检测。");
  EXPECT_EQ(over["status"], 200);
  EXPECT_EQ(probe_protocol(at(server.base_url() + "/cut"), "m", "chat", std::nullopt)["error"], "读取模型响应失败。");
}

TEST(ProtocolProbe, FailuresBeforeARequestCarryNoStatus) {
  auto with_chat_entry = at("http://h/v1", "responses");
  with_chat_entry.endpoints = {{"chat", " not a url "}};
  auto bad_base = at(" nowhere/ ", "chat");
  auto bad_header = at("http://127.0.0.1:1/v1", "chat");
  bad_header.headers = {{"Bad Name", "v"}};
  struct Case {
    CompatProfile connection;
    std::string model;
    std::string protocol;
    std::optional<std::string> key;
    std::string endpoint;
    std::string error;
  };
  const std::vector<Case> cases = {
      {with_chat_entry, "m", "chat", std::nullopt, " not a url ", "请填写有效的 HTTP 或 HTTPS 接口地址。"},
      {bad_base, "m", "chat", std::nullopt, " nowhere/ ", "请填写有效的 HTTP 或 HTTPS 接口地址。"},
      {bad_base, "m", "system_one", std::nullopt, " nowhere/ ", "请填写有效的 HTTP 或 HTTPS 接口地址。"},
      {at("http://h/v1"), " ", "gemini", std::nullopt, "http://h/v1", "请填写 Gemini 模型 ID。"},
      {at("http://h/v1"), "m", "chat", "sk\nnewline", "http://h/v1", "API 密钥包含无效字符。"},
      {bad_header, "m", "chat", std::nullopt, "http://127.0.0.1:1/v1", "请求头名称无效。"},
  };
  for (const auto& c : cases) {
    Json record = probe_protocol(c.connection, c.model, c.protocol, c.key);
    EXPECT_EQ(record["endpoint"], c.endpoint) << c.error;
    EXPECT_EQ(record["error"], c.error);
    EXPECT_EQ(record["ms"], 0);
    EXPECT_EQ(record["ok"], false);
    EXPECT_FALSE(record.contains("status")) << record.dump();
    EXPECT_EQ(record["model"], c.model);
  }
}

}  // namespace
}  // namespace nelvo::commands::connections
