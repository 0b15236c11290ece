#include "account/upstream.hpp"

#include <algorithm>
#include <array>

#include "base/json_read.hpp"
#include "base/text.hpp"
#include "llm/compat_models.hpp"
#include "llm/connection_urls.hpp"
#include "llm/factory.hpp"
#include "llm/kinds.hpp"

namespace nelvo::account {
namespace {

using nlohmann::json;

llm::PublicBases bases_for(const UpstreamSettings& u, llm::ProviderKind kind) {
  llm::PublicBases bases;
  if (u.base_url.empty()) return bases;
  std::string base = llm::connection_urls::trim_base_url(u.base_url);
  switch (kind) {
    case llm::ProviderKind::OpenAi: bases.openai = base; break;
    case llm::ProviderKind::Anthropic: bases.anthropic = base; break;
    case llm::ProviderKind::Gemini: bases.gemini = base; break;
    case llm::ProviderKind::OpenRouter: bases.openrouter = base; break;
    case llm::ProviderKind::Ollama: bases.ollama = base; break;
    default: break;
  }
  return bases;
}

bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Ollama's own account of a model, asked once per model version.
const std::vector<std::string>& ollama_capabilities(const net::http::Client& client, const std::string& server,
                                                    const std::string& name, const std::string& digest,
                                                    OllamaCapabilities& known, const base::CancellationToken& token) {
  const std::string key = name + "@" + digest;
  if (auto it = known.find(key); it != known.end()) return it->second;
  static const std::vector<std::string> unknown;
  net::http::Request request;
  request.method = "POST";
  request.url = server + "/api/show";
  request.body = json{{"model", name}}.dump();
  auto shown = llm::get_json(client, request, true, token);
  if (!shown) return unknown;  // asked again at the next listing
  std::vector<std::string> capabilities;
  if (const json* list = base::json_read::array_member(*shown, "capabilities")) {
    for (const auto& c : *list)
      if (c.is_string()) capabilities.push_back(c.get<std::string>());
  } else if (const json* details = base::json_read::object_member(*shown, "details")) {
    // Older servers name the image encoder among the model's families.
    if (const json* families = base::json_read::array_member(*details, "families")) {
      capabilities.push_back("completion");
      for (const auto& f : *families)
        if (f == "clip" || f == "mllama") capabilities.push_back("vision");
    }
  }
  return known[key] = std::move(capabilities);
}

std::optional<Listing> list_ollama(const UpstreamSettings& u, const llm::ListingLimits& limits,
                                   OllamaCapabilities& known, const base::CancellationToken& token) {
  auto client = llm::listing_client(limits);
  if (!client) return std::nullopt;
  const std::string server = bases_for(u, llm::ProviderKind::Ollama).ollama;
  net::http::Request request;
  request.url = server + "/api/tags";
  auto tags = llm::get_json(*client, request, true, token);
  const json* models = tags ? base::json_read::array_member(*tags, "models") : nullptr;
  if (!models) return std::nullopt;
  Listing out;
  std::map<std::string, std::string> digests;
  for (const auto& m : *models) {
    auto name = base::json_read::string_member(m, "name");
    if (!name || name->empty()) continue;
    digests[*name] = base::json_read::string_member(m, "digest").value_or("");
    out.ids.push_back(*name);
  }
  if (!u.models.empty()) out.ids = u.models;
  std::erase_if(out.ids, [&](const std::string& id) {
    if (token.is_cancelled()) return false;
    const auto& caps = ollama_capabilities(*client, server, id, digests[id], known, token);
    if (contains(caps, "vision")) out.vision.insert(id);
    // An embedding model cannot answer; a model Ollama said nothing about stays.
    return u.models.empty() && !caps.empty() && !contains(caps, "completion");
  });
  return out;
}

void add_known_vision(const UpstreamSettings& u, Listing& listing) {
  for (const auto& id : listing.ids)
    if (contains(u.vision_models, id) || known_vision_model(id)) listing.vision.insert(id);
}

}  // namespace

base::Result<std::shared_ptr<const llm::ChatProvider>> upstream_provider(const UpstreamSettings& u,
                                                                         const std::string& model) {
  auto kind = llm::parse_provider_kind(u.kind);
  llm::CompatPrefs compat;
  compat.base_url = u.base_url;
  // What "OpenAI-compatible" means almost everywhere.
  compat.api_mode = "chat";
  // Every user's screenshots and questions go there: a loopback upstream
  // must belong to the operator, root or a system account.
  auto provider = llm::http_provider_factory(compat, kind, u.key, model, bases_for(u, kind), true);
  if (!provider) return std::unexpected(provider.error());
  return std::shared_ptr<const llm::ChatProvider>(std::move(*provider));
}

void UpstreamOrder::failed(size_t upstream, Clock::time_point now) {
  std::lock_guard lock(m_);
  failed_at_[upstream] = now;
}

std::vector<size_t> UpstreamOrder::order(size_t count, Clock::time_point now) const {
  std::vector<size_t> fine;
  std::vector<std::pair<Clock::time_point, size_t>> failed;
  {
    std::lock_guard lock(m_);
    for (size_t i = 0; i < count; ++i) {
      auto it = failed_at_.find(i);
      if (it != failed_at_.end() && now - it->second < penalty_) {
        failed.emplace_back(it->second, i);
      } else {
        fine.push_back(i);
      }
    }
  }
  std::sort(failed.begin(), failed.end());
  for (const auto& f : failed) fine.push_back(f.second);
  return fine;
}

bool worth_another_upstream(const llm::LlmError& e) {
  using K = llm::LlmError::Kind;
  using N = net::http::Error::Kind;
  if (e.kind == K::Http) return e.status == 429 || (e.status >= 500 && e.status <= 599);
  if (e.kind != K::Network) return false;
  // A transfer that broke before any text is a connection that failed too.
  return e.network.kind == N::Connect || e.network.kind == N::Timeout || e.network.kind == N::Transfer;
}

bool known_vision_model(std::string_view id) {
  // The model's own name, without a router's "vendor/".
  if (auto slash = id.find_last_of('/'); slash != std::string_view::npos) id.remove_prefix(slash + 1);
  const std::string name = base::text::to_lower(id);
  static constexpr std::array kFamilies = {
      "gpt-4o",     "chatgpt-4o", "gpt-4.1",   "gpt-4-turbo", "gpt-5",           "o3",
      "o4",         "claude-3",   "claude-sonnet-4", "claude-opus-4", "claude-haiku-4", "gemini",
      "gemma3",     "llava",      "bakllava",  "minicpm-v",   "moondream",       "pixtral",
      "llama4",     "qwen2.5vl",  "qwen-vl",   "mistral-small3.1", "mistral-small3.2"};
  for (const char* f : kFamilies)
    if (name.starts_with(f)) return true;
  return name.find("vision") != std::string::npos || name.find("-vl") != std::string::npos;
}

Listing configured_listing(const UpstreamSettings& u) {
  Listing out;
  auto kind = llm::parse_provider_kind(u.kind);
  if (!u.models.empty()) {
    out.ids = u.models;
  } else if (kind != llm::ProviderKind::Ollama && kind != llm::ProviderKind::Compatible) {
    out.ids = llm::default_models(kind);
  }
  add_known_vision(u, out);
  return out;
}

std::optional<Listing> list_upstream(const UpstreamSettings& u, const llm::ListingLimits& given,
                                     OllamaCapabilities& known, const base::CancellationToken& token) {
  llm::ListingLimits limits = given;
  limits.check_loopback_owner = true;  // keys go there too
  auto kind = llm::parse_provider_kind(u.kind);
  std::optional<Listing> out;
  if (kind == llm::ProviderKind::Ollama) {
    out = list_ollama(u, limits, known, token);
  } else if (kind == llm::ProviderKind::Compatible && u.models.empty()) {
    auto ids = llm::compat::list_model_ids(u.base_url, u.key, limits, token);
    if (!ids.empty()) out = Listing{std::move(ids), {}};
  } else {
    return configured_listing(u);
  }
  if (out) add_known_vision(u, *out);
  return out;
}

}  // namespace nelvo::account
