#include "account/upstream_check.hpp"

#include "base/json_read.hpp"
#include "base/text.hpp"
#include "llm/connection_urls.hpp"
#include "llm/factory.hpp"
#include "llm/kinds.hpp"
#include "account/key_file.hpp"
#include "account/upstream.hpp"

namespace nelvo::account {
namespace {

using nlohmann::json;
constexpr size_t kBodyLimit = 4 * 1024 * 1024;
constexpr size_t kMessageLimit = 300;

struct Ask {
  net::http::Request request;
  bool lists = true;  // the body is a model list
};

std::string base_of(const UpstreamSettings& u, const std::string& fallback) {
  return u.base_url.empty() ? fallback : llm::connection_urls::trim_base_url(u.base_url);
}

Ask ask_for(const UpstreamSettings& u) {
  const llm::PublicBases defaults;
  const std::string key = u.key.value_or("");
  Ask a;
  auto& r = a.request;
  if (u.kind == "openai") {
    r.url = base_of(u, defaults.openai) + "/v1/models";
    r.headers = {{"Authorization", "Bearer " + key, true}};
  } else if (u.kind == "anthropic") {
    r.url = base_of(u, defaults.anthropic) + "/v1/models";
    r.headers = {{"x-api-key", key, true}, {"anthropic-version", "2023-06-01", false}};
  } else if (u.kind == "gemini") {
    r.url = base_of(u, defaults.gemini) + "/v1beta/models";
    r.headers = {{"x-goog-api-key", key, true}};
  } else if (u.kind == "openrouter") {
    r.url = base_of(u, defaults.openrouter) + "/api/v1/key";
    r.headers = {{"Authorization", "Bearer " + key, true}};
    a.lists = false;
  } else if (u.kind == "ollama") {
    r.url = base_of(u, defaults.ollama) + "/api/tags";
  } else {
    r.url = base_of(u, "") + "/models";
    if (!key.empty()) r.headers = {{"Authorization", "Bearer " + key, true}};
  }
  return a;
}

std::vector<std::string> listed_ids(const json& reply) {
  std::vector<std::string> ids;
  for (const char* field : {"data", "models"}) {
    const json* list = base::json_read::array_member(reply, field);
    if (!list) continue;
    for (const auto& m : *list) {
      // Gemini names its models "models/<id>".
      for (const char* name : {"id", "name"}) {
        if (auto id = base::json_read::string_member(m, name); id && !id->empty()) {
          ids.push_back(id->starts_with("models/") ? id->substr(7) : *id);
          break;
        }
      }
    }
  }
  return ids;
}

// A compatible address that lists nothing answers one short question instead.
UpstreamCheck one_token_answer(const UpstreamSettings& u, const base::CancellationToken& token) {
  UpstreamCheck out;
  if (u.models.empty()) {
    out.message = "该地址没有模型列表：请填写模型名称";
    return out;
  }
  auto provider = upstream_provider(u, u.models.front());
  if (!provider) {
    out.message = provider.error();
    return out;
  }
  auto reply = (*provider)->stream_chat({llm::ChatMessage::text(llm::ChatRole::User, "Reply with OK.")}, {}, [](std::string_view) {}, token);
  if (!reply) {
    const auto& e = reply.error();
    out.message = e.kind == llm::LlmError::Kind::Network ? net::http::error_text(e.network)
                  : e.message.empty()                    ? llm::error_text(e)
                                                         : e.message;
    return out;
  }
  out.ok = true;
  out.models = u.models;
  return out;
}

}  // namespace

std::string upstream_message(int status, std::string_view body) {
  std::string message;
  auto value = json::parse(body, nullptr, false);
  if (value.is_object()) {
    const json* error = value.contains("error") ? &value["error"] : nullptr;
    if (error && error->is_string()) {
      message = error->get<std::string>();
    } else if (error && error->is_object()) {
      message = base::json_read::string_member(*error, "message").value_or("");
    }
    if (message.empty()) message = base::json_read::string_member(value, "message").value_or("");
  }
  message = base::text::trim(base::text::decode_lossy(message));
  if (message.empty()) return "HTTP " + std::to_string(status);
  return base::text::truncate_code_points(message, kMessageLimit);
}

namespace {

// A provider may quote the key it refused; it never goes further masked less.
void mask_key_in(std::string& message, const std::optional<std::string>& key) {
  if (!key || key->size() < 4) return;
  for (size_t at; (at = message.find(*key)) != std::string::npos;) message.replace(at, key->size(), masked_key(*key));
}

UpstreamCheck checked(const UpstreamSettings& u, const llm::ListingLimits& limits, const base::CancellationToken& token);

}  // namespace

UpstreamCheck check_upstream(const UpstreamSettings& u, const llm::ListingLimits& limits,
                             const base::CancellationToken& token) {
  UpstreamCheck out = checked(u, limits, token);
  mask_key_in(out.message, u.key);
  return out;
}

namespace {

UpstreamCheck checked(const UpstreamSettings& u, const llm::ListingLimits& limits, const base::CancellationToken& token) {
  UpstreamCheck out;
  auto kind = llm::parse_provider_kind(u.kind);
  bool hosted = kind != llm::ProviderKind::Ollama && kind != llm::ProviderKind::Compatible;
  if (hosted && !u.key) {
    out.message = "没有密钥";
    return out;
  }
  auto client = llm::listing_client(limits);
  if (!client) {
    out.message = "无法创建连接";
    return out;
  }
  Ask ask = ask_for(u);
  auto response = client->send(ask.request, token);
  if (!response) {
    out.message = net::http::error_text(response.error());
    return out;
  }
  uint16_t status = (*response)->status();
  auto body = (*response)->read_all(kBodyLimit);
  if (!body) {
    out.message = net::http::error_text(body.error());
    return out;
  }
  if (kind == llm::ProviderKind::Compatible && (status == 404 || status == 405)) return one_token_answer(u, token);
  if (status < 200 || status > 299) {
    out.message = upstream_message(status, *body);
    return out;
  }
  if (ask.lists) {
    auto value = json::parse(*body, nullptr, false);
    if (!value.is_object()) {
      out.message = "模型列表不是有效的 JSON";
      return out;
    }
    out.models = listed_ids(value);
  }
  out.ok = true;
  return out;
}

}  // namespace
}  // namespace nelvo::account
