#include "llm/factory.hpp"

#include "base/panic.hpp"
#include "llm/anthropic.hpp"
#include "llm/compat.hpp"
#include "llm/connection_urls.hpp"
#include "llm/gemini.hpp"
#include "llm/ollama.hpp"
#include "llm/openai.hpp"

namespace nelvo::llm {

namespace {

constexpr const char* kPlaceholder = "agent CLIs are spawned by their own harness, not the HTTP provider factory";

std::shared_ptr<const net::http::Client> plain_client(bool check_loopback_owner) {
  net::http::ClientOptions options;
  options.connect_timeout = std::chrono::seconds(10);
  options.check_loopback_owner = check_loopback_owner;
  auto client = net::http::Client::create(options);
  if (!client) base::panic("llm: fixed HTTP client settings were refused: " + client.error().message);
  return *client;
}

base::Result<std::unique_ptr<ChatProvider>> from_profile(const CompatProfile& profile,
                                                         const std::optional<std::string>& key,
                                                         const std::string& model, bool check_loopback_owner) {
  namespace urls = connection_urls;
  auto proto = profile.model_protocols.find(model);
  const std::string p = proto != profile.model_protocols.end() ? proto->second : profile.api_mode;
  if (p == "system_one") return base::err("Dadiru Zuv 是决策接口，请选择对话模型。");
  auto base = urls::protocol_base_url(profile, p);
  if (!base) return base::err(base.error());
  auto models = urls::models_list_url(profile, p);
  if (!models) return base::err(models.error());
  auto headers = connection_headers(p, key, profile.headers);
  if (!headers) return base::err(headers.error());
  auto client = build_connection_client(*headers, check_loopback_owner);
  if (!client) return base::err(client.error());

  if (p == "gemini") {
    auto url = urls::endpoint_url(*base, "gemini", model, true);
    if (!url) return base::err(url.error());
    auto g = std::make_unique<gemini::GeminiProvider>();
    g->model = model;
    g->stream_url = *url;
    g->models_url = models->primary;
    g->client = *client;
    g->client_has_auth = true;
    return std::unique_ptr<ChatProvider>(std::move(g));
  }
  if (p == "anthropic") {
    auto url = urls::endpoint_url(*base, "anthropic", model, true);
    if (!url) return base::err(url.error());
    auto a = std::make_unique<anthropic::AnthropicProvider>();
    a->model = model;
    a->messages_url = *url;
    a->models_url = models->primary;
    a->client = *client;
    a->client_has_auth = true;
    return std::unique_ptr<ChatProvider>(std::move(a));
  }
  if (p == "auto" || p == "chat" || p == "responses") {
    auto pair_for = [&](const char* route) -> base::Result<urls::UrlPair> {
      auto route_base = urls::protocol_base_url(profile, route);
      if (!route_base) return base::err(route_base.error());
      return urls::compat_endpoint_urls(*route_base, route, model, true);
    };
    auto chat = pair_for("chat");
    if (!chat) return base::err(chat.error());
    auto responses = pair_for("responses");
    if (!responses) return base::err(responses.error());
    auto c = std::make_unique<compat::CompatProvider>();
    c->model = model;
    c->base_url = *base;
    c->endpoints = compat::CompatEndpoints{*chat, *responses, *models};
    c->client = *client;
    c->api_mode = compat::api_mode_from(p);
    return std::unique_ptr<ChatProvider>(std::move(c));
  }
  return base::err("无法识别模型的协议。");
}

}  // namespace

ChatResult AgentPlaceholderProvider::stream_chat(const std::vector<ChatMessage>&, const std::vector<ToolDef>&,
                                                 const OnDelta&, const base::CancellationToken&) const {
  return std::unexpected(LlmError::cli(kPlaceholder));
}

ValidateResult AgentPlaceholderProvider::validate(const base::CancellationToken&) const {
  return std::unexpected(LlmError::cli(kPlaceholder));
}

base::Result<std::unique_ptr<ChatProvider>> http_provider_factory(const CompatPrefs& compat, ProviderKind kind,
                                                                  const std::optional<std::string>& api_key,
                                                                  const std::string& model,
                                                                  const PublicBases& bases,
                                                                  bool check_loopback_owner) {
  switch (kind) {
    case ProviderKind::OpenAi: {
      auto p = std::make_unique<openai::OpenAiResponsesProvider>();
      p->model = model;
      p->api_key = api_key;
      p->client = plain_client(check_loopback_owner);
      p->base = bases.openai;
      return std::unique_ptr<ChatProvider>(std::move(p));
    }
    case ProviderKind::Anthropic: {
      auto p = std::make_unique<anthropic::AnthropicProvider>();
      p->model = model;
      p->messages_url = bases.anthropic + "/v1/messages";
      p->models_url = bases.anthropic + "/v1/models";
      p->api_key = api_key;
      p->client = plain_client(check_loopback_owner);
      return std::unique_ptr<ChatProvider>(std::move(p));
    }
    case ProviderKind::Gemini: {
      auto p = std::make_unique<gemini::GeminiProvider>();
      p->model = model;
      // The model goes in unchanged here, unlike a Gemini connection's URL.
      p->stream_url = bases.gemini + "/v1beta/models/" + model + ":streamGenerateContent?alt=sse";
      p->models_url = bases.gemini + "/v1beta/models";
      p->api_key = api_key;
      p->client = plain_client(check_loopback_owner);
      return std::unique_ptr<ChatProvider>(std::move(p));
    }
    case ProviderKind::OpenRouter: {
      auto p = std::make_unique<compat::CompatProvider>();
      p->model = model;
      p->base_url = connection_urls::trim_base_url(bases.openrouter + "/api/v1");
      p->api_key = api_key;
      p->client = plain_client(check_loopback_owner);
      p->x_title = "Nelvo";
      p->require_key = true;
      p->api_mode = compat::ApiMode::Responses;
      return std::unique_ptr<ChatProvider>(std::move(p));
    }
    case ProviderKind::Ollama: {
      auto p = std::make_unique<ollama::OllamaProvider>();
      p->model = model;
      p->api_key = api_key;
      p->client = plain_client(check_loopback_owner);
      p->server = bases.ollama;
      return std::unique_ptr<ChatProvider>(std::move(p));
    }
    case ProviderKind::Compatible: {
      if (const CompatProfile* profile = active_profile(compat)) return from_profile(*profile, api_key, model, check_loopback_owner);
      auto p = std::make_unique<compat::CompatProvider>();
      p->model = model;
      p->base_url = connection_urls::trim_base_url(compat.base_url);
      p->api_key = api_key;
      p->client = plain_client(check_loopback_owner);
      p->api_mode = compat::api_mode_from(compat.api_mode);
      return std::unique_ptr<ChatProvider>(std::move(p));
    }
    default: return std::unique_ptr<ChatProvider>(std::make_unique<AgentPlaceholderProvider>());
  }
}

}  // namespace nelvo::llm
