#include "config/profile.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "config/providers.hpp"

namespace nelvo::config {
namespace {

constexpr const char* kIdMsg = "连接标识必须为 1–64 位字母、数字、短横线或下划线。";
constexpr const char* kNameMsg = "供应商名称长度须为 1–160 个 UTF-8 字节。";
constexpr const char* kUrlMsg = "Base URL 须为 HTTP 或 HTTPS 接口地址，且不能包含账号、查询参数或片段。";
constexpr const char* kModeMsg = "此连接协议不受支持。";
constexpr const char* kModelMsg = "模型 ID 最多支持 256 个 UTF-8 字节。";
constexpr const char* kModelsMsg = "一个供应商最多可以保存 1000 个模型。";
constexpr const char* kEndpointsMsg = "一个供应商最多可以保存 16 个补充端点。";
constexpr const char* kEndpointNameMsg = "不支持此端点名称。";
constexpr const char* kEndpointUrlMsg = "端点须为 HTTP 或 HTTPS 地址，且不能包含账号、查询参数或片段。";
constexpr const char* kHeadersMsg = "一个供应商最多可以设置 64 个自定义请求头。";
constexpr const char* kHeaderMsg = "自定义请求头格式无效，或值超过 8192 个字节。";
constexpr const char* kProtocolsMsg = "一个供应商最多可以指定 1000 个模型的协议。";
constexpr const char* kProtocolMsg = "请为有效的模型 ID 选择受支持的对话协议。";

CompatProfile valid_profile() {
  CompatProfile p;
  p.id = "conn-1";
  p.name = "My endpoint";
  p.base_url = "https://api.example.com/v1";
  return p;
}

std::string repeat(std::string_view piece, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += piece;
  return s;
}

std::vector<std::string> many(size_t n, const std::string& value = "") {
  std::vector<std::string> v;
  for (size_t i = 0; i < n; ++i) v.push_back(value.empty() ? "m" + std::to_string(i) : value);
  return v;
}

TextMap numbered_map(size_t n, const std::string& prefix, const std::string& value) {
  TextMap m;
  for (size_t i = 0; i < n; ++i) m[prefix + std::to_string(i)] = value;
  return m;
}

struct LimitCase {
  const char* name;
  std::function<void(CompatProfile&)> change;
  const char* message;  // nullptr: passes
};

const LimitCase kLimits[] = {
    {"valid", [](CompatProfile&) {}, nullptr},
    {"id of 64 letters", [](CompatProfile& p) { p.id = repeat("a", 64); }, nullptr},
    {"id of 65 letters", [](CompatProfile& p) { p.id = repeat("a", 65); }, kIdMsg},
    {"empty id", [](CompatProfile& p) { p.id = ""; }, kIdMsg},
    {"id with inner space", [](CompatProfile& p) { p.id = "a b"; }, kIdMsg},
    {"id with e-acute", [](CompatProfile& p) { p.id = "caf\xC3\xA9"; }, kIdMsg},
    {"id with dot", [](CompatProfile& p) { p.id = "a.b"; }, kIdMsg},
    {"name of 159 bytes", [](CompatProfile& p) { p.name = repeat("\xE4\xB8\xAD", 53); }, nullptr},
    {"name of 162 bytes", [](CompatProfile& p) { p.name = repeat("\xE4\xB8\xAD", 54); }, kNameMsg},
    {"blank name", [](CompatProfile& p) { p.name = " \t"; }, kNameMsg},
    {"base url with query", [](CompatProfile& p) { p.base_url = "https://h/v1?x=1"; }, kUrlMsg},
    {"base url with fragment", [](CompatProfile& p) { p.base_url = "https://h/v1#x"; }, kUrlMsg},
    {"base url with user", [](CompatProfile& p) { p.base_url = "https://u@h/v1"; }, kUrlMsg},
    {"empty base url", [](CompatProfile& p) { p.base_url = ""; }, kUrlMsg},
    {"ftp base url", [](CompatProfile& p) { p.base_url = "ftp://h"; }, kUrlMsg},
    {"ws base url", [](CompatProfile& p) { p.base_url = "ws://h"; }, kUrlMsg},
    {"base url of 2049 bytes", [](CompatProfile& p) { p.base_url = "https://h/" + repeat("a", 2039); }, kUrlMsg},
    {"base url of 2048 bytes", [](CompatProfile& p) { p.base_url = "https://h/" + repeat("a", 2038); }, nullptr},
    {"api mode Chat", [](CompatProfile& p) { p.api_mode = "Chat"; }, kModeMsg},
    {"model of 257 bytes", [](CompatProfile& p) { p.model = repeat("m", 257); }, kModelMsg},
    {"1001 models even if repeated", [](CompatProfile& p) { p.models = many(1001, " "); }, kModelsMsg},
    {"1000 models", [](CompatProfile& p) { p.models = many(1000); }, nullptr},
    {"a model of 257 bytes", [](CompatProfile& p) { p.models = {repeat("m", 257)}; }, kModelMsg},
    {"17 endpoints before names", [](CompatProfile& p) { p.endpoints = numbered_map(17, "bad", ""); }, kEndpointsMsg},
    {"endpoint Chat", [](CompatProfile& p) { p.endpoints = {{"Chat", "https://h"}}; }, kEndpointNameMsg},
    {"endpoint with leading space", [](CompatProfile& p) { p.endpoints = {{" chat", "https://h"}}; }, kEndpointNameMsg},
    {"models endpoint empty url", [](CompatProfile& p) { p.endpoints = {{"models", ""}}; }, kEndpointUrlMsg},
    {"endpoint with query", [](CompatProfile& p) { p.endpoints = {{"chat", "https://h/?a"}}; }, kEndpointUrlMsg},
    {"65 headers", [](CompatProfile& p) { p.headers = numbered_map(65, "X-H", "v"); }, kHeadersMsg},
    {"header value with line feed", [](CompatProfile& p) { p.headers = {{"X-A", "a\nb"}}; }, kHeaderMsg},
    {"header value with DEL", [](CompatProfile& p) { p.headers = {{"X-A", "a\x7F"}}; }, kHeaderMsg},
    {"header value of 8193 bytes", [](CompatProfile& p) { p.headers = {{"X-A", repeat("v", 8193)}}; }, kHeaderMsg},
    {"header name with space", [](CompatProfile& p) { p.headers = {{"X A", "v"}}; }, kHeaderMsg},
    {"empty header name", [](CompatProfile& p) { p.headers = {{"", "v"}}; }, kHeaderMsg},
    {"header names any case, tab and empty value",
     [](CompatProfile& p) { p.headers = {{"x-lower", "a\tb"}, {"X-UPPER", ""}, {"X-Mixed", "v"}}; }, nullptr},
    {"1001 model protocols", [](CompatProfile& p) { p.model_protocols = numbered_map(1001, "m", "chat"); },
     kProtocolsMsg},
    {"protocol auto", [](CompatProfile& p) { p.model_protocols = {{"m", "auto"}}; }, kProtocolMsg},
    {"protocol system_one", [](CompatProfile& p) { p.model_protocols = {{"m", "system_one"}}; }, kProtocolMsg},
    {"protocol model with space", [](CompatProfile& p) { p.model_protocols = {{" m", "chat"}}; }, kProtocolMsg},
    {"protocol empty model", [](CompatProfile& p) { p.model_protocols = {{"", "chat"}}; }, kProtocolMsg},
    // The first failing row wins: the id is tested before the URL.
    {"first failure wins", [](CompatProfile& p) { p.id = ""; p.base_url = ""; }, kIdMsg},
};

TEST(ConfigProfile, LimitTableWithExactTexts) {
  for (const auto& c : kLimits) {
    SCOPED_TRACE(c.name);
    auto p = valid_profile();
    c.change(p);
    auto got = validate_compat_profile(p);
    if (c.message == nullptr) {
      EXPECT_TRUE(got.has_value()) << got.error();
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), c.message);
    }
  }
}

TEST(ConfigProfile, StoredFormIsTrimmed) {
  auto p = valid_profile();
  p.id = "  conn-1 ";
  p.name = "\u3000Name ";
  p.base_url = " https://h/v1/// ";
  p.api_mode = " chat ";
  p.model = " m ";
  p.models = {"a", " a ", "", "b"};
  p.endpoints = {{"models", " https://h/models/ "}};
  p.model_protocols = {{"m", " gemini "}};
  auto got = validate_compat_profile(p);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->id, "conn-1");
  EXPECT_EQ(got->name, "Name");
  EXPECT_EQ(got->base_url, "https://h/v1");
  EXPECT_EQ(got->api_mode, "chat");
  EXPECT_EQ(got->model, "m");
  EXPECT_EQ(got->models, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(got->endpoints.at("models"), "https://h/models");
  EXPECT_EQ(got->model_protocols.at("m"), "gemini");
}

TEST(ConfigProfile, ActivationAndClearing) {
  Config c;
  auto a = valid_profile();
  a.id = "dup";
  a.name = "First";
  a.model = "m1";
  auto b = a;
  b.name = "Second";
  c.compat.profiles = {a, b};
  auto model = activate_compat_profile(c.compat, "dup");
  ASSERT_TRUE(model.has_value());
  EXPECT_EQ(*model, "m1");
  EXPECT_EQ(c.compat.name, "First");
  EXPECT_EQ(c.compat.active_profile_id, "dup");
  EXPECT_EQ(c.compat.base_url, a.base_url);

  auto before = c.compat;
  auto missing = activate_compat_profile(c.compat, "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "连接不存在。");
  EXPECT_EQ(c.compat, before);

  c.providers.models["compatible"] = "m1";
  c.providers.models["openai"] = "gpt";
  clear_compat_connection(c);
  EXPECT_EQ(c.compat.active_profile_id, "");
  EXPECT_EQ(c.compat.name, "");
  EXPECT_EQ(c.compat.base_url, "");
  EXPECT_EQ(c.compat.api_mode, "auto");
  EXPECT_EQ(c.compat.profiles.size(), 2u);
  EXPECT_EQ(c.providers.models, (TextMap{{"openai", "gpt"}}));
}

TEST(ConfigProfile, SmallFacts) {
  EXPECT_EQ(connection_provider_key("legacy"), "compatible");
  EXPECT_EQ(connection_provider_key("Legacy"), "connection:Legacy");
  EXPECT_TRUE(is_known_api_mode(" system_one "));
  EXPECT_FALSE(is_known_api_mode("Chat"));
  EXPECT_EQ(dedupe_model_ids({" x", "x ", "", "y", "x"}), (std::vector<std::string>{"x", "y"}));

  EXPECT_EQ(parse_provider_kind("OpenAI"), 0);
  EXPECT_EQ(parse_provider_kind("pi"), 11);
  EXPECT_EQ(parse_provider_kind(" openai"), kNoProvider);
  EXPECT_EQ(parse_provider_kind(""), kNoProvider);
  EXPECT_EQ(provider_model({{"openai", ""}}, "openai"), "gpt-4o");
  EXPECT_EQ(provider_model({{"anthropic", "x"}}, "anthropic"), "x");
  EXPECT_EQ(provider_model({}, "compatible"), "");

  const std::pair<const char*, bool> urls[] = {
      {"https://h", true},          {" http://h:8080/v1 ", true}, {"HTTPS://H/", true},
      {"https://h?", false},        {"https://h#", false},         {"https://:@h", true},
      {"https://u:p@h", false},     {"https:///h", false},         {"https:h", false},
      {"https://h/\x7F", false},    {"https://h/a\xC2\x85" "b", false}, {"ws://h", false},
      {"https://h\\x", true},       {"https://[::1]:1/", true},    {"http://127.1", true},
      {"https://exa mple.com", false},
  };
  for (const auto& [url, ok] : urls) EXPECT_EQ(is_http_url(url), ok) << url;
}

}  // namespace
}  // namespace nelvo::config
