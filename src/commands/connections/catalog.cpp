#include "commands/connections/catalog.hpp"

#include <mutex>
#include <unordered_set>

#include "base/text.hpp"
#include "config/profile.hpp"
#include "llm/compat.hpp"
#include "llm/connection.hpp"
#include "llm/connection_urls.hpp"
#include "llm/kinds.hpp"
#include "llm/model_list.hpp"
#include "state.hpp"

namespace nelvo::commands::connections {
namespace {

using nlohmann::json;

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// The reported-error rule: `error` other than null or false, or `success` or
// `ok` exactly false.
bool is_false(const json& v) { return v.is_boolean() && !v.get<bool>(); }

bool reports_error(const json& reply) {
  if (auto e = reply.find("error"); e != reply.end() && !e->is_null() && !is_false(*e)) return true;
  for (const char* flag : {"success", "ok"}) {
    if (auto f = reply.find(flag); f != reply.end() && is_false(*f)) return true;
  }
  return false;
}

const json* entry_array(const json& reply) {
  if (reply.is_array()) return &reply;
  if (!reply.is_object()) return nullptr;
  for (const char* key : {"data", "models", "list"}) {
    if (auto it = reply.find(key); it != reply.end() && it->is_array()) return &*it;
  }
  return nullptr;
}

// The label rule of one key: a string as given, anything else the id.
std::optional<std::string> label_from(const json& entry, const char* key, const std::string& id) {
  auto it = entry.find(key);
  if (it == entry.end()) return std::nullopt;
  return it->is_string() ? it->get<std::string>() : id;
}

std::optional<CatalogEntry> entry_of(const json& element) {
  if (element.is_string()) {
    std::string id = base::text::trim(element.get_ref<const std::string&>());
    return CatalogEntry{id, id};
  }
  if (!element.is_object()) return std::nullopt;
  const json* candidate = nullptr;
  for (const char* key : {"id", "name"}) {
    if (auto it = element.find(key); it != element.end() && it->is_string()) {
      candidate = &*it;
      break;
    }
  }
  if (!candidate) return std::nullopt;
  std::string id = base::text::trim(candidate->get_ref<const std::string&>());
  std::string label = label_from(element, "display_name", id).or_else([&] { return label_from(element, "displayName", id); })
                          .value_or(id);
  return CatalogEntry{std::move(id), std::move(label)};
}

std::string failure_text(const llm::connection::SniffError& failure) {
  using Kind = llm::connection::SniffError::Kind;
  switch (failure.kind) {
    case Kind::HtmlPage:
      return "模型列表接口返回了 HTML 网页。请检查 API 根地址，或在「更多端点」填写模型列表完整地址。";
    case Kind::Transport:
      return failure.transport.kind == net::http::Error::Kind::Timeout ? "模型列表请求超时。" : "无法连接到模型列表接口。";
    case Kind::Llm:
      break;
  }
  const std::string status = std::to_string(failure.status);
  if (failure.status == 401 || failure.status == 403) {
    return "模型列表接口返回 HTTP " + status + "，请检查 API 密钥和目录权限。";
  }
  if (failure.status == 429) return "模型列表接口返回 HTTP 429，请稍后再试。";
  return "模型列表接口返回 HTTP " + status + "。";
}

}  // namespace

base::Result<std::string> read_capped_body(net::http::Response& response, size_t limit, std::string_view overflow_text) {
  // One byte past the limit is enough to know; the chunk that brings it is the last read.
  auto body = response.read_all(limit + 1);
  if (!body) return base::err("读取模型响应失败。");
  if (body->size() > limit) return base::err(std::string(overflow_text));
  return std::move(*body);
}

base::Result<std::vector<CatalogEntry>> read_catalog(std::string_view body) {
  if (body.starts_with(kBom)) body.remove_prefix(kBom.size());
  auto reply = llm::read_json_document(body);
  if (!reply) return base::err("模型列表接口未返回有效 JSON。");
  if (reply->is_object() && reports_error(*reply)) {
    return base::err("模型列表接口报告了错误，请检查 API 密钥、目录权限和端点设置。");
  }
  const json* elements = entry_array(*reply);
  if (!elements) return base::err("模型列表响应中没有模型数组。");

  std::vector<CatalogEntry> entries;
  std::unordered_set<std::string> taken;
  for (const auto& element : *elements) {
    auto entry = entry_of(element);
    if (!entry || entry->id.empty() || entry->id.size() > kModelIdLimit || !taken.insert(entry->id).second) continue;
    if (entries.size() == kCatalogEntryLimit) {
      return base::err("模型目录超过 " + std::to_string(kCatalogEntryLimit) + " 个模型，无法完整读取。");
    }
    entries.push_back(std::move(*entry));
  }
  if (entries.empty() && !elements->empty()) return base::err("模型列表中没有可识别的模型 ID。");
  return entries;
}

base::Result<std::vector<CatalogEntry>> fetch_model_catalog(const CompatProfile& connection,
                                                           const std::optional<std::string>& key,
                                                           const base::CancellationToken& token,
                                                           std::chrono::milliseconds time_limit) {
  std::string protocol = connection.api_mode;
  if (auto it = connection.model_protocols.find(base::text::trim(connection.model));
      it != connection.model_protocols.end()) {
    protocol = it->second;
  }
  auto urls = llm::connection_urls::models_list_url(connection, protocol);
  if (!urls) return base::err(urls.error());
  auto headers = llm::connection_headers(protocol, key, connection.headers);
  if (!headers) return base::err(headers.error());
  auto client = llm::build_connection_client(*headers);
  if (!client) return base::err(client.error());

  auto get = [&](const std::string& url) {
    net::http::Request request;
    request.url = url;
    request.timeout = time_limit;
    return llm::connection::sniff_html_response(**client, request, token);
  };
  auto response = get(urls->primary);
  if (!response && urls->fallback && llm::compat::is_route_unsupported(response.error())) {
    response = get(*urls->fallback);
  }
  if (!response) return base::err(failure_text(response.error()));
  auto body = read_capped_body(**response, kCatalogBodyLimit, "模型目录超过 8 MiB，无法完整读取。");
  if (!body) return base::err(body.error());
  return read_catalog(*body);
}

// Both replies are written key by key in ascending byte order.
Json connection_models(state::AppState& s, const CompatProfile& profile, const std::optional<std::string>& key) {
  auto catalog = fetch_model_catalog(profile, resolve_probe_key(s, profile, key));
  Json reply = Json::object();
  if (!catalog) reply["error"] = catalog.error();
  reply["models"] = Json::array();
  if (catalog) {
    for (const auto& entry : *catalog) reply["models"].push_back(Json{{"id", entry.id}, {"name", entry.name}});
  }
  reply["ok"] = catalog.has_value();
  return reply;
}

Json connection_validate(state::AppState& s, const std::string& id) {
  Json reply = Json::object();
  std::optional<CompatProfile> saved;
  std::optional<std::string> key;
  {
    std::lock_guard config_lock(s.config->mutex);
    if (const CompatProfile* found = find_profile(s.config->record.compat, id)) {
      saved = *found;
      std::lock_guard key_lock(s.keystore.mutex);
      key = llm::provider_key(s.keystore.store.entries, config::connection_provider_key(id));
    }
  }
  base::Result<std::vector<CatalogEntry>> catalog = base::err("连接已不存在。");
  if (saved) catalog = fetch_model_catalog(*saved, key);
  if (catalog) {
    reply["message"] = catalog->empty() ? "模型目录接口可用，但没有返回模型。" : "模型目录读取成功。";
    reply["model_count"] = catalog->size();
  } else {
    reply["error"] = catalog.error();
  }
  reply["ok"] = catalog.has_value();
  reply["scope"] = "catalog";
  return reply;
}

}  // namespace nelvo::commands::connections
