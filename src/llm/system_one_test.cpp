#include "llm/system_one.hpp"

#include <gtest/gtest.h>

#include "support/http_server.hpp"

namespace nelvo::llm::system_one {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackServer;
using testing::Reply;

const std::string kNoProbability = "服务未返回待测问题的 Dadiru Zuv 决策概率。";

TEST(DecisionTestReader, ReadsTheProbabilityOfTheQuestion) {
  struct Case {
    std::string body;
    std::optional<double> p;
  };
  const std::vector<Case> cases = {
      {R"({"answers":{"ok":{"type":"noul","noul":0.93}}})", 0.93},
      {R"({"answers":{"ok":{"type":"noul","noul":1}}})", 1.0},
      {R"({"answers":{"ok":{"noul":0,"type":"noul"}}})", 0.0},
      {R"({"answers":{"ok":{"type":"noul","noul":1.0001}}})", 1.0001},  // read; the range is checked after
      {R"({"answers":{"ok":{"type":"noul","noul":-0.5}}})", -0.5},
      {R"( {"extra":[1,{"x":2}],"answers":{"more":1,"ok":{"type":"noul","noul":5e-1,"why":"t"}}} )", 0.5},
      {R"({"answers":{"ok":{"type":"noul","noul":0.5},"other":1,"other":2},"x":1,"x":2})", 0.5},
      {R"([{"ok":{"type":"noul","noul":0.25}}])", 0.25},
      {R"({"answers":[["noul",0.75]]})", 0.75},
      {R"([[["noul",1]]])", 1.0},
      {R"({"answers":{"ok":{"type":"noul","noul":"0.5"}}})", std::nullopt},
      {R"({"answers":{"ok":{"type":"other","noul":0.5}}})", std::nullopt},
      {R"({"answers":{"ok":{"type":"noul"}}})", std::nullopt},
      {R"({"answers":{"ok":{"noul":0.5}}})", std::nullopt},
      {R"({"answers":{"nope":{"type":"noul","noul":0.5}}})", std::nullopt},
      {R"({"answer":{"ok":{"type":"noul","noul":0.5}}})", std::nullopt},
      {R"({"answers":{"ok":{"type":"noul","noul":0.5,"noul":0.6}}})", std::nullopt},
      {R"({"answers":{"ok":{"type":"noul","type":"noul","noul":0.5}}})", std::nullopt},
      {R"({"answers":{"ok":{"type":"noul","noul":0.5},"ok":{"type":"noul","noul":0.5}}})", std::nullopt},
      {R"({"answers":{"ok":{"type":"noul","noul":0.5}},"answers":{}})", std::nullopt},
      {R"({"answers":[["noul",0.5,1]]})", std::nullopt},
      {R"([{"ok":["noul"]}])", std::nullopt},
      {R"([{"ok":{"type":"noul","noul":0.5}}, 1])", std::nullopt},
      {R"({"answers":{"ok":{"type":"noul","noul":0.5}}} x)", std::nullopt},
      {"\xEF\xBB\xBF" R"({"answers":{"ok":{"type":"noul","noul":0.5}}})", std::nullopt},
      {"<!DOCTYPE html><html></html>", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_decision_probability(c.body), c.p) << c.body;
}

TEST(DecisionTestUrl, EndsInOneSystemonePath) {
  struct Case {
    std::string base;
    std::string url;
  };
  for (const auto& c : std::vector<Case>{
           {"http://h", "http://h/systemone"},
           {"http://h/", "http://h/systemone"},
           {"https://h/api/", "https://h/api/systemone"},
           {"http://h/systemone/", "http://h/systemone"},
           {"http://h/a/systemone//", "http://h/a/systemone"},
           {" HTTP://H:8080/x ", "http://h:8080/x/systemone"},
       }) {
    EXPECT_EQ(decision_url(c.base).value_or("(error)"), c.url) << c.base;
  }
  EXPECT_EQ(decision_url("ftp://h").error(), "请填写完整的 Dadiru Zuv HTTP 或 HTTPS 地址。");
  EXPECT_EQ(decision_url("h/api").error(), "请填写完整的 Dadiru Zuv HTTP 或 HTTPS 地址。");
  EXPECT_EQ(decision_url("http://h/?q").error(), "请填写完整的 Dadiru Zuv HTTP 或 HTTPS 地址。");
}

TEST(DecisionTestHeaders, VendorHostsGetTheBetaHeaderUnlessTheConnectionSetsIt) {
  struct Case {
    std::string host;
    TextMap custom;
    std::optional<std::string> vendor;
  };
  const std::string domain(kVendorCloudDomain);
  for (const auto& c : std::vector<Case>{
           {"ark.cn-beijing." + domain, {}, "true"},
           {"ark." + domain, {}, "true"},
           {"ark.cn-beijing." + domain, {{"Ark-Beta-SystemOne-Api", "false"}}, "false"},
           {"api." + domain, {}, std::nullopt},
           {"ark.not" + domain, {}, std::nullopt},
           {"ark." + domain + ".example", {}, std::nullopt},
           {"127.0.0.1", {}, std::nullopt},
       }) {
    auto set = decision_headers("sk-d", c.custom, c.host);
    ASSERT_TRUE(set) << set.error();
    auto it = set->find(std::string(kVendorHeader));
    EXPECT_EQ(it == set->end() ? std::nullopt : std::optional(it->second.value), c.vendor) << c.host;
    EXPECT_EQ(set->at("authorization").value, "Bearer sk-d");
  }
  EXPECT_EQ(decision_headers("sk\r\n", {}, "h").error(), "API 密钥包含无效字符。");
  EXPECT_EQ(decision_headers(std::nullopt, {{"bad name", "v"}}, "h").error(), "请求头名称无效。");
}

struct DecisionTestServer : ::testing::Test {
  LoopbackServer server;
  ~DecisionTestServer() override { server.release(); }
  base::Result<void> test(const std::string& path, std::string model = "d1",
                          std::chrono::milliseconds limit = kTimeLimit) {
    return test_decision(server.base_url() + path, model, "sk-d", {{"X-Team", "t"}}, base::never_cancelled(), limit);
  }
};

TEST_F(DecisionTestServer, SendsTheQuestionAndChecksTheAnswer) {
  server.route("POST", "/api/systemone", Reply::json(200, R"({"answers":{"ok":{"type":"noul","noul":0.93}}})"));
  ASSERT_TRUE(test("/api/", "  d1 "));
  auto sent = server.requests().back();
  EXPECT_EQ(sent.body + "\n", testing::read_golden("connections/decision.json"));
  EXPECT_EQ(sent.header("authorization"), "Bearer sk-d");
  EXPECT_EQ(sent.header("x-team"), "t");
  EXPECT_EQ(sent.header("content-type"), "application/json");
  EXPECT_EQ(sent.header(std::string(kVendorHeader)), std::nullopt);
}

TEST_F(DecisionTestServer, FailuresTable) {
  const std::string cut_body = R"({"answers":)";
  server.route("POST", "/high/systemone", Reply::json(200, R"({"answers":{"ok":{"type":"noul","noul":1.0001}}})"));
  server.route("POST", "/low/systemone", Reply::json(200, R"({"answers":{"ok":{"type":"noul","noul":-0.1}}})"));
  server.route("POST", "/html/systemone", Reply::text(200, "text/html", "<!DOCTYPE html><html></html>"));
  // The status decides before any body byte: this one is also too long.
  server.route("POST", "/denied/systemone", Reply::text(401, "application/json", std::string(300'000, 'x')));
  auto padded = [](size_t size) {
    std::string head = R"({"answers":{"ok":{"type":"noul","noul":0.5}},"pad":")";
    return head + std::string(size - head.size() - 2, 'p') + "\"}";
  };
  server.route("POST", "/exact/systemone", Reply::sse(padded(kReplyLimit), 4096));
  server.route("POST", "/over/systemone", Reply::sse(padded(kReplyLimit + 1), 4096));
  server.route("POST", "/cut/systemone", [cut_body](const testing::RecordedRequest&) {
    Reply r = Reply::sse(cut_body);
    r.cut = true;
    return r;
  });
  Reply silent;
  silent.hang = true;
  server.route("POST", "/silent/systemone", silent);

  EXPECT_TRUE(test("/exact"));
  struct Case {
    std::string path;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {"/high", kNoProbability},
           {"/low", kNoProbability},
           {"/html", kNoProbability},
           {"/denied", "Dadiru Zuv 返回 HTTP 401。"},
           {"/over", "Dadiru Zuv 检测响应过大。"},
           {"/cut", "读取决策响应失败。"},
       }) {
    auto r = test(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error(), c.error) << c.path;
  }
  EXPECT_EQ(test("/silent", "d1", 300ms).error(), "Dadiru Zuv 检测超时。");
  EXPECT_EQ(test("/x", " ").error(), "请填写用于检测的决策模型 ID。");
  EXPECT_EQ(test_decision("http://127.0.0.1:1", "d1", std::nullopt, {}).error(), "无法连接 Dadiru Zuv 端点。");
  EXPECT_EQ(test_decision("not a url", "d1", std::nullopt, {}).error(), "请填写完整的 Dadiru Zuv HTTP 或 HTTPS 地址。");
  EXPECT_EQ(kTimeLimit, 30s);
}

}  // namespace
}  // namespace nelvo::llm::system_one
