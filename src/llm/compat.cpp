#include "llm/compat.hpp"

#include <array>

#include "base/text.hpp"
#include "llm/openai.hpp"

namespace nelvo::llm::compat {

namespace {

bool contains_any(const std::string& text, std::initializer_list<std::string_view> needles) {
  for (auto n : needles)
    if (text.find(n) != std::string::npos) return true;
  return false;
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
    s.replace(pos, from.size(), to);
  return s;
}

std::string route_detail(const std::string& text) {
  auto parsed = parse_json(text);
  std::string detail = text;
  if (parsed) {
    const json& v = *parsed;
    const json& e = v.is_object() && v.contains("error") ? v["error"] : v;
    const json* taken = nullptr;
    if (e.is_object()) {
      if (e.contains("message")) {
        taken = &e["message"];
      } else if (e.contains("detail")) {
        taken = &e["detail"];
      }
    }
    if (taken && taken->is_string()) {
      detail = taken->get<std::string>();
    } else if (e.is_string()) {
      detail = e.get<std::string>();
    }
  }
  return base::text::trim(detail);
}

bool has_key(const CompatProvider& p) { return p.api_key && !p.api_key->empty(); }

std::optional<LlmError> precheck(const CompatProvider& p) {
  if (p.base_url.empty()) return LlmError::no_endpoint();
  if (p.require_key && !has_key(p)) return LlmError::auth();
  return std::nullopt;
}

void add_common_headers(const CompatProvider& p, net::http::Request& r) {
  if (p.x_title) r.headers.push_back({"X-Title", *p.x_title, false});
  if (has_key(p)) r.headers.push_back({"Authorization", "Bearer " + *p.api_key, true});
}

}  // namespace

ApiMode api_mode_from(std::string_view text) {
  std::string t = base::text::trim(text);
  if (t == "chat") return ApiMode::Chat;
  if (t == "responses") return ApiMode::Responses;
  return ApiMode::Auto;
}

bool is_route_unsupported(const connection::SniffError& error) {
  using K = connection::SniffError::Kind;
  if (error.kind == K::HtmlPage) return true;
  if (error.kind == K::Transport || error.llm.kind != LlmError::Kind::Http) return false;
  uint16_t status = error.llm.status;
  if (status != 400 && status != 404 && status != 405 && status != 422 && status != 501) return false;
  std::string text = replace_all(base::text::to_lower(error.llm.message), "/models", "/catalog");
  if (contains_any(text, {"model", "api_key", "api key", "auth", "quota", "rate_limit", "rate limit", "billing",
                          "credit", "balance", "permission", "模型", "令牌", "密钥", "额度", "限流"}))
    return false;
  if (status == 405 || status == 501) return true;
  std::string detail = route_detail(text);
  if (status == 404 && (detail.empty() || detail == "not found" || detail == "404 not found" || detail == "404 page not found"))
    return true;
  return contains_any(text, {"route_not_found", "endpoint_not_found", "unknown_endpoint", "unsupported_endpoint",
                             "unknown endpoint", "endpoint not found", "unsupported endpoint", "no route",
                             "unknown route", "cannot post", "cannot get", "invalid url (get ", "invalid url (post ",
                             "route not found", "responses api is not implemented", "responses api not implemented",
                             "responses api is not supported", "responses api not supported",
                             "unsupported responses api", "/responses is not implemented",
                             "/responses not implemented", "/responses is not supported", "/responses not supported"});
}

LlmError to_llm_error(const connection::SniffError& error) {
  switch (error.kind) {
    case connection::SniffError::Kind::HtmlPage: return LlmError::http(200, "接口返回了 HTML 网页，请检查 API 根地址。");
    case connection::SniffError::Kind::Llm: return error.llm;
    case connection::SniffError::Kind::Transport: return LlmError::net(error.transport);
  }
  return error.llm;
}

json strip_sampling_params(json body) {
  if (body.is_object())
    for (const char* k : {"temperature", "max_tokens", "max_output_tokens", "max_completion_tokens"}) body.erase(k);
  return body;
}

net::http::Request build_post(const CompatProvider& provider, const std::string& url, const std::string& key,
                              const json& body) {
  net::http::Request r;
  r.method = "POST";
  r.url = url;
  add_common_headers(provider, r);
  r.headers.push_back({"idempotency-key", key, false});
  r.body = json_text(body);
  return r;
}

net::http::Request build_get(const CompatProvider& provider, const std::string& url) {
  net::http::Request r;
  r.url = url;
  add_common_headers(provider, r);
  return r;
}

std::expected<std::unique_ptr<net::http::Response>, connection::SniffError> post_route(
    const CompatProvider& provider, std::string_view route, const json& body, const base::CancellationToken& token) {
  std::string key = idempotency_key();
  connection_urls::UrlPair pair{provider.base_url + "/" + std::string(route), std::nullopt};
  if (provider.endpoints) pair = route == "responses" ? provider.endpoints->responses : provider.endpoints->chat;
  auto r = connection::sniff_html_response(*provider.client, build_post(provider, pair.primary, key, body), token);
  if (!r && is_route_unsupported(r.error()) && pair.fallback)
    r = connection::sniff_html_response(*provider.client, build_post(provider, *pair.fallback, key, body), token);
  return r;
}

ChatResult responses_attempt(const CompatProvider& provider, const std::vector<ChatMessage>& messages,
                             const std::vector<ToolDef>& tools, const OnDelta& on_delta, bool fallback_allowed,
                             const base::CancellationToken& token, ToolChoice choice) {
  if (auto e = precheck(provider)) return std::unexpected(*e);
  json body = strip_sampling_params(openai::responses_body(provider.model, messages, tools, choice));
  auto r = post_route(provider, "responses", body, token);
  if (r) return read_stream(**r, split_sse_events, openai::parse_responses_line, on_delta, token);
  if (fallback_allowed && is_route_unsupported(r.error()))
    return chat_attempt(provider, messages, tools, on_delta, token, choice);
  return std::unexpected(to_llm_error(r.error()));
}

ChatResult chat_attempt(const CompatProvider& provider, const std::vector<ChatMessage>& messages,
                        const std::vector<ToolDef>& tools, const OnDelta& on_delta,
                        const base::CancellationToken& token, ToolChoice choice) {
  if (auto e = precheck(provider)) return std::unexpected(*e);
  json body = strip_sampling_params(openai::chat_completions_body(provider.model, messages, tools, choice));
  auto r = post_route(provider, "chat/completions", body, token);
  if (!r) return std::unexpected(to_llm_error(r.error()));
  return read_stream(**r, split_sse_events, openai::parse_chat_line, on_delta, token);
}

ChatResult CompatProvider::turn(const std::vector<ChatMessage>& messages, const std::vector<ToolDef>& tools,
                                ToolChoice choice, const OnDelta& on_delta,
                                const base::CancellationToken& token) const {
  switch (api_mode) {
    case ApiMode::Chat: return chat_attempt(*this, messages, tools, on_delta, token, choice);
    case ApiMode::Responses: return responses_attempt(*this, messages, tools, on_delta, false, token, choice);
    default: return responses_attempt(*this, messages, tools, on_delta, true, token, choice);
  }
}

ValidateResult CompatProvider::validate(const base::CancellationToken& token) const {
  if (auto e = precheck(*this)) return std::unexpected(*e);
  std::optional<LlmError> failure;
  if (endpoints) {
    auto r = connection::sniff_html_response(*client, build_get(*this, endpoints->models.primary), token);
    if (!r && is_route_unsupported(r.error()) && endpoints->models.fallback)
      r = connection::sniff_html_response(*client, build_get(*this, *endpoints->models.fallback), token);
    if (r) return {};
    failure = to_llm_error(r.error());
  } else {
    auto r = probe(*client, build_get(*this, base_url + "/models"), token);
    if (r) return {};
    failure = r.error();
  }
  if (failure->kind == LlmError::Kind::Http && (failure->status == 404 || failure->status == 405)) return {};
  return std::unexpected(*failure);
}

}  // namespace nelvo::llm::compat
