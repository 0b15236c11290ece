#include "config/profile.hpp"

#include <set>

#include "base/text.hpp"
#include "config/providers.hpp"

namespace nelvo::config {
namespace {

constexpr std::string_view kApiModes[] = {"auto", "chat", "responses", "anthropic", "gemini", "system_one"};
constexpr std::string_view kEndpointNames[] = {"chat", "responses", "anthropic", "gemini", "system_one", "models"};
constexpr std::string_view kModelProtocols[] = {"chat", "responses", "anthropic", "gemini"};

template <size_t N>
bool one_of(std::string_view s, const std::string_view (&set)[N]) {
  for (auto v : set) {
    if (v == s) return true;
  }
  return false;
}

std::string trim_url(std::string_view url) {
  std::string s = base::text::trim(url);
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

bool valid_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool valid_url(std::string_view url) { return url.size() <= 2048 && is_http_url(url); }

// RFC 9110 token.
bool valid_field_name(std::string_view name) {
  if (name.empty() || name.size() >= 65536) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

bool valid_field_value(std::string_view value) {
  if (value.size() > 8192) return false;
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

}  // namespace

bool is_known_api_mode(std::string_view mode) { return one_of(base::text::trim(mode), kApiModes); }

std::vector<std::string> dedupe_model_ids(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  for (const auto& id : ids) {
    std::string trimmed = base::text::trim(id);
    if (trimmed.empty() || !seen.insert(trimmed).second) continue;
    out.push_back(std::move(trimmed));
  }
  return out;
}

base::Result<CompatProfile> validate_compat_profile(CompatProfile p) {
  p.id = base::text::trim(p.id);
  p.name = base::text::trim(p.name);
  p.api_mode = base::text::trim(p.api_mode);
  p.model = base::text::trim(p.model);
  p.base_url = trim_url(p.base_url);

  if (!valid_id(p.id)) return base::err("连接标识必须为 1–64 位字母、数字、短横线或下划线。");
  if (p.name.empty() || p.name.size() > 160) return base::err("供应商名称长度须为 1–160 个 UTF-8 字节。");
  if (!valid_url(p.base_url)) {
    return base::err("Base URL 须为 HTTP 或 HTTPS 接口地址，且不能包含账号、查询参数或片段。");
  }
  if (!is_known_api_mode(p.api_mode)) return base::err("此连接协议不受支持。");
  if (p.model.size() > 256) return base::err("模型 ID 最多支持 256 个 UTF-8 字节。");
  if (p.models.size() > 1000) return base::err("一个供应商最多可以保存 1000 个模型。");
  for (const auto& m : p.models) {
    if (base::text::trim(m).size() > 256) return base::err("模型 ID 最多支持 256 个 UTF-8 字节。");
  }
  p.models = dedupe_model_ids(p.models);
  if (p.endpoints.size() > 16) return base::err("一个供应商最多可以保存 16 个补充端点。");
  for (auto& [name, url] : p.endpoints) {
    if (name != base::text::trim(name) || !one_of(name, kEndpointNames)) return base::err("不支持此端点名称。");
    url = trim_url(url);
    if (!valid_url(url)) return base::err("端点须为 HTTP 或 HTTPS 地址，且不能包含账号、查询参数或片段。");
  }
  if (p.headers.size() > 64) return base::err("一个供应商最多可以设置 64 个自定义请求头。");
  for (const auto& [name, value] : p.headers) {
    if (!valid_field_name(name) || !valid_field_value(value)) {
      return base::err("自定义请求头格式无效，或值超过 8192 个字节。");
    }
  }
  if (p.model_protocols.size() > 1000) return base::err("一个供应商最多可以指定 1000 个模型的协议。");
  for (auto& [model, protocol] : p.model_protocols) {
    protocol = base::text::trim(protocol);
    if (model.empty() || model != base::text::trim(model) || model.size() > 256 || !one_of(protocol, kModelProtocols)) {
      return base::err("请为有效的模型 ID 选择受支持的对话协议。");
    }
  }
  return p;
}

base::Result<std::string> activate_compat_profile(CompatPrefs& compat, std::string_view id) {
  for (const auto& p : compat.profiles) {
    if (p.id != id) continue;
    compat.active_profile_id = p.id;
    compat.name = p.name;
    compat.base_url = p.base_url;
    compat.api_mode = p.api_mode;
    return p.model;
  }
  return base::err("连接不存在。");
}

void clear_compat_connection(Config& config) {
  config.compat.active_profile_id.clear();
  config.compat.name.clear();
  config.compat.base_url.clear();
  config.compat.api_mode = "auto";
  config.providers.models.erase("compatible");
}

std::string connection_provider_key(std::string_view id) {
  if (id == "legacy") return "compatible";
  return "connection:" + std::string(id);
}

}  // namespace nelvo::config
