#include "commands/connections/catalog.hpp"

#include <gtest/gtest.h>

#include "llm/connection_urls.hpp"
#include "state.hpp"
#include "support/connections_fixture.hpp"
#include "support/http_server.hpp"

namespace nelvo::commands::connections {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::ConnectionsFixture;
using testing::LoopbackServer;
using testing::Reply;

const std::string kBom = "\xEF\xBB\xBF";
const std::string kNoIds = "模型列表中没有可识别的模型 ID。";
const std::string kReported = "模型列表接口报告了错误，请检查 API 密钥、目录权限和端点设置。";
const std::string kInvalid = "模型列表接口未返回有效 JSON。";
const std::string kNoArray = "模型列表响应中没有模型数组。";

using Entries = std::vector<std::pair<std::string, std::string>>;

// The entries as (id, label) pairs, or the error text.
std::variant<Entries, std::string> read(std::string_view body) {
  auto r = read_catalog(body);
  if (!r) return r.error();
  Entries out;
  for (const auto& e : *r) out.emplace_back(e.id, e.name);
  return out;
}

TEST(CatalogRead, ReplyShapesTable) {
  using Expect = std::variant<Entries, std::string>;
  struct Case {
    std::string body;
    Expect expect;
  };
  const std::vector<Case> cases = {
      {R"({"data":[{"id":"a","display_name":"A","owned_by":"x"}]})", Entries{{"a", "A"}}},
      {R"({"models":[{"name":"n","displayName":"N"}]})", Entries{{"n", "N"}}},
      {R"({"list":["x","y"]})", Entries{{"x", "x"}, {"y", "y"}}},
      {R"(["s",{"id":"o"},3,null])", Entries{{"s", "s"}, {"o", "o"}}},
      {R"({"data":[]})", Entries{}},
      {"[]", Entries{}},
      {R"({"data":[1,true]})", kNoIds},
      {R"({"data":"text","models":[{"id":"m"}]})", Entries{{"m", "m"}}},
      {R"({"data":{"id":"x"},"models":5,"list":["l"]})", Entries{{"l", "l"}}},
      {R"({"error":null,"data":["a"]})", Entries{{"a", "a"}}},
      {R"({"error":false,"data":["a"]})", Entries{{"a", "a"}}},
      {R"({"error":"","data":["a"]})", kReported},
      {R"({"error":{},"data":["a"]})", kReported},
      {R"({"error":0,"data":["a"]})", kReported},
      {R"({"success":false,"data":["a"]})", kReported},
      {R"({"ok":false,"data":["a"]})", kReported},
      {R"({"ok":"false","success":0,"data":["a"]})", Entries{{"a", "a"}}},
      {R"({"success":true,"ok":true,"data":["a"]})", Entries{{"a", "a"}}},
      {kBom + R"({"data":["a"]})", Entries{{"a", "a"}}},
      {kBom + kBom + R"({"data":["a"]})", kInvalid},
      {R"([" a ","a",{"id":"a","display_name":"X"},"b"])", Entries{{"a", "a"}, {"b", "b"}}},
      {R"([{"id":"m","display_name":""}])", Entries{{"m", ""}}},
      {R"([{"id":"m","display_name":7,"displayName":"N"}])", Entries{{"m", "m"}}},
      {R"([{"id":"m","displayName":"N"}])", Entries{{"m", "N"}}},
      {R"([{"id":" m ","display_name":" Label "}])", Entries{{"m", " Label "}}},
      {R"([{"id":5,"name":"m"}])", Entries{{"m", "m"}}},
      {R"([{"id":"  ","name":"m"}])", kNoIds},
      {"[\"" + std::string(256, 'i') + "\"]", Entries{{std::string(256, 'i'), std::string(256, 'i')}}},
      {"[\"" + std::string(257, 'i') + "\"]", kNoIds},
      {"not json", kInvalid},
      {R"({"data":[]} x)", kInvalid},
      {"", kInvalid},
      {"[\"\xFF\"]", kInvalid},
      {R"({"items":[]})", kNoArray},
      {"5", kNoArray},
      {R"("text")", kNoArray},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.body), c.expect) << c.body.substr(0, 80);
}

TEST(CatalogRead, TenThousandDistinctIdsAtMost) {
  auto ids = [](size_t n) {
    json list = json::array();
    for (size_t i = 0; i < n; ++i) list.push_back("m" + std::to_string(i));
    return list;
  };
  auto exact = read_catalog(json{{"data", ids(10'000)}}.dump());
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ(exact->size(), 10'000u);
  EXPECT_EQ(read_catalog(json{{"data", ids(10'001)}}.dump()).error(), "模型目录超过 10000 个模型，无法完整读取。");
  json repeated = ids(10'000);
  repeated.push_back("m17");
  auto with_repeat = read_catalog(json{{"data", repeated}}.dump());
  ASSERT_TRUE(with_repeat) << with_repeat.error();
  EXPECT_EQ(with_repeat->size(), 10'000u);
}

// A body of exactly `size` bytes listing the model "a".
std::string padded_catalog(size_t size) {
  std::string head = R"({"data":["a"],"pad":")";
  std::string tail = "\"}";
  return head + std::string(size - head.size() - tail.size(), 'p') + tail;
}

struct CatalogServer : ::testing::Test {
  LoopbackServer server;
  ~CatalogServer() override { server.release(); }

  CompatProfile connection(std::string path = "/v1", std::string api_mode = "chat") const {
    CompatProfile p;
    p.id = "c";
    p.base_url = server.base_url() + path;
    p.api_mode = std::move(api_mode);
    return p;
  }
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r.path);
    return out;
  }
};

TEST_F(CatalogServer, BareHostFallsBackOnlyForMissingRoutes) {
  const std::string catalog = R"({"data":[{"id":"m1"}]})";
  struct Case {
    const char* label;
    Reply first;
    std::string result;  // the first id, or the error text
    std::vector<std::string> paths;
  };
  const std::vector<Case> cases = {
      {"404 page", Reply::text(404, "text/plain", "404 page not found"), "m1", {"/v1/models", "/models"}},
      {"405", Reply::json(405, ""), "m1", {"/v1/models", "/models"}},
      {"html", Reply::text(200, "text/html", "<!DOCTYPE html><html></html>"), "m1", {"/v1/models", "/models"}},
      {"401", Reply::json(401, R"({"error":"bad key"})"), "模型列表接口返回 HTTP 401，请检查 API 密钥和目录权限。",
       {"/v1/models"}},
      {"404 naming the model", Reply::json(404, R"({"error":{"message":"model listing disabled"}})"),
       "模型列表接口返回 HTTP 404。", {"/v1/models"}},
  };
  for (const auto& c : cases) {
    LoopbackServer fresh;
    fresh.route("GET", "/v1/models", c.first);
    fresh.route("GET", "/models", Reply::json(200, catalog));
    CompatProfile p;
    p.base_url = fresh.base_url();
    p.api_mode = "responses";
    auto r = fetch_model_catalog(p, std::nullopt);
    EXPECT_EQ(r ? r->front().id : r.error(), c.result) << c.label;
    std::vector<std::string> seen;
    for (const auto& req : fresh.requests()) seen.push_back(req.path);
    EXPECT_EQ(seen, c.paths) << c.label;
  }
}

TEST_F(CatalogServer, FailuresReportTheLastStatus) {
  struct Case {
    int first;
    int second;
    std::string text;
  };
  for (const auto& c : std::vector<Case>{
           {405, 501, "模型列表接口返回 HTTP 501。"},
           {404, 403, "模型列表接口返回 HTTP 403，请检查 API 密钥和目录权限。"},
           {422, 429, "模型列表接口返回 HTTP 429，请稍后再试。"},
       }) {
    LoopbackServer fresh;
    fresh.route("GET", "/v1/models", Reply::text(c.first, "text/plain", c.first == 422 ? "unknown route" : ""));
    fresh.route("GET", "/models", Reply::json(c.second, "{}"));
    CompatProfile p;
    p.base_url = fresh.base_url() + "/";
    p.api_mode = "chat";
    EXPECT_EQ(fetch_model_catalog(p, std::nullopt).error(), c.text) << c.first;
    EXPECT_EQ(fresh.requests().size(), 2u) << c.first;
  }
  // A path under the host has no second URL: the first answer stands.
  server.route("GET", "/v1/models", Reply::text(200, "text/html; charset=utf-8", "<p>hi</p>"));
  EXPECT_EQ(fetch_model_catalog(connection(), std::nullopt).error(),
            "模型列表接口返回了 HTML 网页。请检查 API 根地址，或在「更多端点」填写模型列表完整地址。");
  EXPECT_EQ(paths(), std::vector<std::string>{"/v1/models"});
}

TEST_F(CatalogServer, TransportFailuresNeverFallBack) {
  Reply silent;
  silent.hang = true;
  server.route("GET", "/v1/models", silent);
  CompatProfile bare = connection("");
  auto timed_out = fetch_model_catalog(bare, std::nullopt, base::never_cancelled(), 300ms);
  EXPECT_EQ(timed_out.error(), "模型列表请求超时。");
  EXPECT_EQ(paths(), std::vector<std::string>{"/v1/models"});

  CompatProfile closed;
  closed.base_url = "http://127.0.0.1:1";
  closed.api_mode = "chat";
  EXPECT_EQ(fetch_model_catalog(closed, std::nullopt).error(), "无法连接到模型列表接口。");

  // The limits the real requests run under.
  EXPECT_EQ(kRequestTimeLimit, 30s);
  auto client = llm::build_connection_client({});
  ASSERT_TRUE(client);
  EXPECT_EQ((*client)->options().connect_timeout, std::chrono::milliseconds(10s));
  EXPECT_EQ((*client)->options().overall_timeout, std::nullopt);
}

TEST_F(CatalogServer, BodiesAreCappedAtEightMebibytes) {
  server.route("GET", "/v1/exact/models", Reply::sse(padded_catalog(kCatalogBodyLimit), 65536));
  server.route("GET", "/v1/over/models", Reply::sse(padded_catalog(kCatalogBodyLimit + 1), 65536));
  server.route("GET", "/v1/cut/models", [](const testing::RecordedRequest&) {
    Reply r = Reply::sse(R"({"data":["a")");
    r.cut = true;
    return r;
  });
  auto exact = fetch_model_catalog(connection("/v1/exact"), std::nullopt);
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ(exact->front().id, "a");
  EXPECT_EQ(fetch_model_catalog(connection("/v1/over"), std::nullopt).error(), "模型目录超过 8 MiB，无法完整读取。");
  EXPECT_EQ(fetch_model_catalog(connection("/v1/cut"), std::nullopt).error(), "读取模型响应失败。");
}

TEST_F(CatalogServer, ProtocolPicksTheAddressAndTheAuthenticationHeader) {
  server.route("GET", "/v1/models", Reply::json(200, R"({"data":["chat-model"]})"));
  server.route("GET", "/v1beta/models", Reply::json(200, R"({"models":[{"name":"gemini-model"}]})"));
  server.route("GET", "/custom/list", Reply::json(200, R"(["listed"])"));

  auto anthropic = connection("", "anthropic");
  ASSERT_TRUE(fetch_model_catalog(anthropic, "sk-ant"));
  auto sent = server.requests().back();
  EXPECT_EQ(sent.header("x-api-key"), "sk-ant");
  EXPECT_EQ(sent.header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(sent.header("authorization"), std::nullopt);

  // The trimmed model's own protocol wins over the connection's.
  auto per_model = connection("", "chat");
  per_model.model = " g ";
  per_model.model_protocols = {{"g", "gemini"}};
  per_model.headers = {{"X-Team", "t1"}};
  auto gemini = fetch_model_catalog(per_model, "sk-g");
  ASSERT_TRUE(gemini) << gemini.error();
  EXPECT_EQ(gemini->front().id, "gemini-model");
  sent = server.requests().back();
  EXPECT_EQ(sent.path, "/v1beta/models");
  EXPECT_EQ(sent.header("x-goog-api-key"), "sk-g");
  EXPECT_EQ(sent.header("x-team"), "t1");

  auto listed = connection("/v1");
  listed.endpoints = {{"models", " " + server.base_url() + "/custom/list "}};
  auto custom = fetch_model_catalog(listed, std::nullopt);
  ASSERT_TRUE(custom) << custom.error();
  EXPECT_EQ(custom->front().id, "listed");
  EXPECT_EQ(server.requests().back().header("authorization"), std::nullopt);

  listed.endpoints = {{"models", "ftp://elsewhere/list"}};
  EXPECT_EQ(fetch_model_catalog(listed, std::nullopt).error(), "模型列表地址必须是有效的 HTTP 或 HTTPS 地址。");
  auto bad_key = connection();
  EXPECT_EQ(fetch_model_catalog(bad_key, "sk\nline").error(), "API 密钥包含无效字符。");
  bad_key.base_url = "nowhere";
  EXPECT_EQ(fetch_model_catalog(bad_key, std::nullopt).error(), "请填写有效的 HTTP 或 HTTPS 接口地址。");
}

struct CatalogCommands : ConnectionsFixture {
  LoopbackServer server;
  ~CatalogCommands() { server.release(); }
  json profile(const std::string& id, const std::string& path = "/v1") const {
    return ConnectionsFixture::profile(id, server.base_url() + path);
  }
  std::optional<std::string> last_authorization() const { return server.requests().back().header("authorization"); }
};

TEST(CatalogCommands, ModelsListTheEntriesWithTheResolvedKey) {
  CatalogCommands t;
  t.server.route("GET", "/v1/models",
                 Reply::json(200, R"({"data":[{"id":"m1","display_name":""},{"id":"m2","display_name":"Two"}]})"));
  t.server.route("GET", "/v1/empty/models", Reply::json(200, R"({"data":[]})"));
  ASSERT_TRUE(t.upsert(t.profile("a")));
  t.store_key("connection:a", "sk-stored");

  auto reply = t.app.invoke("connection_models", {{"profile", t.profile("a")}});
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, json::parse(R"({"ok":true,"models":[{"id":"m1","name":""},{"id":"m2","name":"Two"}]})"));
  EXPECT_EQ(t.last_authorization(), "Bearer sk-stored");
  ASSERT_TRUE(t.app.invoke("connection_models", {{"profile", t.profile("a")}, {"key", "  "}}));
  EXPECT_EQ(t.last_authorization(), std::nullopt);
  ASSERT_TRUE(t.app.invoke("connection_models", {{"profile", t.profile("a")}, {"key", " sk-given "}}));
  EXPECT_EQ(t.last_authorization(), "Bearer sk-given");
  auto edited = t.profile("a");
  edited["endpoints"] = {{"chat", t.server.base_url() + "/v2"}};
  ASSERT_TRUE(t.app.invoke("connection_models", {{"profile", edited}, {"key", nullptr}}));
  EXPECT_EQ(t.last_authorization(), std::nullopt);

  EXPECT_EQ(t.app.invoke("connection_models", {{"profile", t.profile("x", "/v1/empty")}}).value(),
            json::parse(R"({"ok":true,"models":[]})"));
  auto failed = t.app.invoke("connection_models", {{"profile", t.profile("x", "/v1/none")}});
  ASSERT_TRUE(failed) << failed.error();
  EXPECT_EQ(*failed, json::parse(R"({"ok":false,"models":[],"error":"模型列表接口返回 HTTP 404。"})"));
}

TEST(CatalogCommands, ValidateReadsASavedConnectionWithItsStoredKey) {
  CatalogCommands t;
  t.server.route("GET", "/v1/models", Reply::json(200, R"(["m1","m2"])"));
  t.server.route("GET", "/v1/empty/models", Reply::json(200, "[]"));
  ASSERT_TRUE(t.upsert(t.profile("legacy")));
  ASSERT_TRUE(t.upsert(t.profile("e", "/v1/empty")));
  ASSERT_TRUE(t.upsert(ConnectionsFixture::profile("gone", "http://127.0.0.1:1/v1")));
  t.store_key("compatible", "sk-legacy");

  EXPECT_EQ(t.app.invoke("connection_validate", {{"id", "legacy"}}).value(),
            json::parse(R"({"ok":true,"scope":"catalog","model_count":2,"message":"模型目录读取成功。"})"));
  EXPECT_EQ(t.last_authorization(), "Bearer sk-legacy");
  EXPECT_EQ(t.app.invoke("connection_validate", {{"id", "e"}}).value(),
            json::parse(R"({"ok":true,"scope":"catalog","model_count":0,"message":"模型目录接口可用，但没有返回模型。"})"));
  EXPECT_EQ(t.app.invoke("connection_validate", {{"id", "gone"}}).value(),
            json::parse(R"({"ok":false,"scope":"catalog","error":"无法连接到模型列表接口。"})"));
  const size_t sent = t.server.requests().size();
  EXPECT_EQ(t.app.invoke("connection_validate", {{"id", "zz"}}).value(),
            json::parse(R"({"ok":false,"scope":"catalog","error":"连接已不存在。"})"));
  EXPECT_EQ(t.server.requests().size(), sent);
  EXPECT_EQ(t.app.invoke("connection_validate", {{"id", 1}}).error(),
            "invalid args `id` for command `connection_validate`: invalid type: integer `1`, expected a string");
}

// The text the page receives, keys in ascending byte order.
TEST(CatalogCommands, RepliesWriteTheirKeysInByteOrder) {
  CatalogCommands t;
  t.server.route("GET", "/v1/models", Reply::json(200, R"({"data":[{"id":"m1","display_name":"One"}]})"));
  ASSERT_TRUE(t.upsert(t.profile("a")));
  ASSERT_TRUE(t.upsert(ConnectionsFixture::profile("gone", "http://127.0.0.1:1/v1")));
  struct Case {
    const char* command;
    json args;
    std::string reply;
  };
  const Case cases[] = {
      {"connection_models", {{"profile", t.profile("a")}}, R"({"models":[{"id":"m1","name":"One"}],"ok":true})"},
      {"connection_models", {{"profile", t.profile("a", "/v1/none")}},
       R"({"error":"模型列表接口返回 HTTP 404。","models":[],"ok":false})"},
      {"connection_validate", {{"id", "a"}},
       R"({"message":"模型目录读取成功。","model_count":1,"ok":true,"scope":"catalog"})"},
      {"connection_validate", {{"id", "gone"}}, R"({"error":"无法连接到模型列表接口。","ok":false,"scope":"catalog"})"},
      {"connection_validate", {{"id", "zz"}}, R"({"error":"连接已不存在。","ok":false,"scope":"catalog"})"},
  };
  for (const auto& c : cases) {
    auto reply = t.app.shell.invoke("bar", c.command, c.args);
    ASSERT_TRUE(reply) << c.command << ": " << reply.error();
    EXPECT_EQ(reply->dump(), c.reply) << c.command << " " << c.args.dump();
  }
}

TEST(CatalogCommands, TheCompatibleModelListReadsTheActiveConnectionsCatalogue) {
  CatalogCommands t;
  t.server.route("GET", "/v1/models", Reply::json(200, R"({"data":[{"id":"m1"},{"id":"m2"}]})"));
  ASSERT_TRUE(t.upsert(t.profile("a")));
  t.store_key("connection:a", "sk-a");
  auto groups = t.app.invoke("model_list_available", {{"provider", "compatible"}});
  ASSERT_TRUE(groups) << groups.error();
  EXPECT_EQ(*groups, json::parse(R"([{"label":"","models":["m1","m2"]}])"));
  EXPECT_EQ(t.last_authorization(), "Bearer sk-a");
}

}  // namespace
}  // namespace nelvo::commands::connections
