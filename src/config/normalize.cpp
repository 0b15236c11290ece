#include "config/normalize.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "base/text.hpp"
#include "config/presets.hpp"
#include "config/profile.hpp"
#include "config/providers.hpp"

namespace nelvo::config {
namespace {

using base::text::code_point_count;
using base::text::trim;

constexpr size_t kMaxProfiles = 32;

// Keeps entries that pass `keep` and are no exact repeat of a kept one.
template <class Keep>
void filter_unique(std::vector<std::string>& list, Keep keep) {
  std::set<std::string> seen;
  std::vector<std::string> out;
  for (auto& item : list) {
    if (keep(item) && seen.insert(item).second) out.push_back(std::move(item));
  }
  list = std::move(out);
}

template <class Keep>
void filter_map(TextMap& map, Keep keep) {
  std::erase_if(map, [&](const auto& entry) { return !keep(entry.first, entry.second); });
}

bool all_chars(std::string_view s, bool (*ok)(char)) {
  for (char c : s) {
    if (!ok(c)) return false;
  }
  return true;
}

bool tool_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }
bool preset_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == ':' || c == '_';
}
bool server_name_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

void normalize_providers(Config& c) {
  auto& p = c.providers;
  filter_unique(p.order, [](const std::string& id) { return is_provider_id(id); });
  for (const auto& id : provider_catalogue()) {
    if (std::find(p.order.begin(), p.order.end(), id) == p.order.end()) p.order.push_back(id);
  }
  filter_unique(p.disabled, [](const std::string& id) { return is_provider_id(id); });
  filter_map(p.models, [](const std::string& id, const std::string& model) { return is_provider_id(id) && !model.empty(); });
  std::erase_if(c.agents.entries, [](const auto& entry) { return !is_agent_id(entry.first); });
  // The legacy selection survives only as a per-provider model.
  if (is_provider_id(c.models.llm_provider) && !c.models.llm_model.empty() &&
      !p.models.contains(c.models.llm_provider)) {
    p.models[c.models.llm_provider] = c.models.llm_model;
  }
}

void normalize_compat(Config& c) {
  auto& compat = c.compat;
  compat.api_mode = trim(compat.api_mode);
  if (!is_known_api_mode(compat.api_mode)) compat.api_mode = "auto";

  std::vector<CompatProfile> kept;
  std::set<std::string> ids;
  for (auto& profile : compat.profiles) {
    if (kept.size() == kMaxProfiles) break;
    if (!is_known_api_mode(profile.api_mode)) profile.api_mode = "auto";
    auto valid = validate_compat_profile(std::move(profile));
    if (valid && ids.insert(valid->id).second) kept.push_back(std::move(*valid));
  }
  compat.profiles = std::move(kept);

  if (compat.profiles.empty() && is_http_url(compat.base_url)) {
    CompatProfile legacy;
    legacy.id = "legacy";
    legacy.name = trim(compat.name).empty() ? "Custom endpoint" : compat.name;
    legacy.base_url = compat.base_url;
    legacy.api_mode = compat.api_mode;
    legacy.model = provider_model(c.providers.models, "compatible");
    if (auto valid = validate_compat_profile(std::move(legacy))) compat.profiles.push_back(std::move(*valid));
  }

  if (compat.profiles.empty()) {
    compat.active_profile_id.clear();
    return;
  }
  const CompatProfile* candidate = nullptr;
  for (const auto& p : compat.profiles) {
    if (p.id == compat.active_profile_id) {
      if (p.api_mode != "system_one") candidate = &p;
      break;
    }
  }
  for (const auto& p : compat.profiles) {
    if (candidate == nullptr && p.api_mode != "system_one") candidate = &p;
  }
  if (candidate == nullptr) {
    clear_compat_connection(c);
    return;
  }
  const std::string id = candidate->id;
  const std::string model = activate_compat_profile(compat, id).value_or("");
  if (model.empty()) {
    c.providers.models.erase("compatible");
  } else {
    c.providers.models["compatible"] = model;
  }
}

void normalize_vision_memory(Config& c) {
  if (!c.vision.provider.empty() && !is_vision_provider(c.vision.provider)) c.vision.provider.clear();
  filter_map(c.vision.models,
             [](const std::string& id, const std::string& model) { return is_vision_provider(id) && !model.empty(); });

  auto& m = c.memory;
  m.provider = trim(m.provider);
  m.model = trim(m.model);
  if (!is_provider_id(m.provider)) {
    m.provider.clear();
    m.enabled = false;
  } else if (m.model.empty()) {
    m.enabled = false;
  }
}

void normalize_prompts_recording(Config& c) {
  std::vector<Preset> kept;
  std::set<std::string> ids;
  for (auto& preset : c.prompts.custom) {
    preset.id = trim(preset.id);
    preset.name = trim(preset.name);
    preset.text = trim(preset.text);
    if (!validate_preset(preset) && ids.insert(preset.id).second) kept.push_back(std::move(preset));
  }
  c.prompts.custom = std::move(kept);

  static const std::set<std::string, std::less<>> languages = {"en", "zh", "ja", "ko", "fr", "es"};
  if (!languages.contains(c.app.main_language)) c.app.main_language = "en";

  auto& r = c.recording;
  if (r.fps != 2 && r.fps != 4 && r.fps != 8) r.fps = 4;
  r.summary_prompt = trim(r.summary_prompt);
  r.listen_answer_prompt = base::text::truncate_code_points(trim(r.listen_answer_prompt), 20000);
  if (!ids.contains(r.listen_active_prompt_id)) r.listen_active_prompt_id.clear();
  if (r.listen_accurate) r.listen_auto_answer = false;

  // Replaced, not clamped.
  auto& opacity = c.window.opacity;
  if (!std::isfinite(opacity) || opacity < 0.1 || opacity > 1.0) opacity = 1.0;
}

void normalize_tools_mcp(Config& c) {
  filter_unique(c.tools.disabled, [](const std::string& name) {
    return !name.empty() && name.size() <= 64 && all_chars(name, tool_char);
  });
  filter_unique(c.tools.allowed, [](const std::string& name) { return is_allowed_tool_name(name); });

  std::vector<McpServerPref> kept;
  std::set<std::string> names;
  for (auto& server : c.mcp.servers) {
    server.name = trim(server.name);
    server.command = trim(server.command);
    if (!validate_mcp_server(server) && names.insert(server.name).second) kept.push_back(std::move(server));
  }
  c.mcp.servers = std::move(kept);
}

}  // namespace

std::string quoted(std::string_view text, QuoteStyle style) {
  std::string out = "\"";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (ch == '"') {
      out += "\\\"";
    } else if (ch == '\\') {
      out += "\\\\";
    } else if (c >= 0x20 && c != 0x7F) {
      out += ch;
    } else if (ch == '\n') {
      out += "\\n";
    } else if (ch == '\r') {
      out += "\\r";
    } else if (ch == '\t') {
      out += "\\t";
    } else if (style == QuoteStyle::Message) {
      out += ch == '\0' ? std::string("\\0") : fmt::format("\\u{{{:x}}}", c);
    } else if (ch == '\b') {
      out += "\\b";
    } else if (ch == '\f') {
      out += "\\f";
    } else {
      out += fmt::format("\\u{:04X}", c);
    }
  }
  return out + "\"";
}

std::optional<std::string> validate_preset(const Preset& p) {
  if (p.id.empty() || p.id.size() > 40 || !all_chars(p.id, preset_id_char)) return "invalid preset id " + quoted(p.id);
  const size_t name_chars = code_point_count(p.name);
  if (name_chars < 1 || name_chars > 24) return "invalid preset name " + quoted(p.name);
  const size_t text_chars = code_point_count(p.text);
  if (text_chars < 1 || text_chars > 2000) return "preset text must be 1–2000 chars";
  if (is_builtin_preset_id(p.id)) return "preset id " + quoted(p.id) + " collides with a built-in";
  if (!p.id.starts_with("u:")) return "custom preset id " + quoted(p.id) + " must start with \"u:\"";
  if (p.id.size() == 2) return "custom preset id " + quoted(p.id) + " has an empty suffix";
  return std::nullopt;
}

bool is_allowed_tool_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  return all_chars(name, tool_char) || (name.starts_with("mcp:") && name.size() > 4);
}

std::optional<std::string> validate_mcp_server(const McpServerPref& s) {
  if (s.name.empty() || s.name.size() > 32 || !all_chars(s.name, server_name_char)) {
    return "invalid mcp server name " + quoted(s.name) + " — 1–32 chars of a-z, 0-9, '-'";
  }
  if (s.command.empty() || s.command.size() > 256) {
    return "mcp server " + quoted(s.name) + " needs a non-empty command (≤256 chars)";
  }
  bool args_ok = s.args.size() <= 64;
  for (const auto& a : s.args) args_ok = args_ok && a.size() <= 1024;
  if (!args_ok) return "mcp server " + quoted(s.name) + " has too many/long args";
  bool env_ok = s.env.size() <= 64;
  for (const auto& [k, v] : s.env) env_ok = env_ok && !k.empty() && k.size() <= 128 && v.size() <= 1024;
  if (!env_ok) return "mcp server " + quoted(s.name) + " has too many/long env vars";
  return std::nullopt;
}

void normalize(Config& config) {
  normalize_providers(config);
  normalize_compat(config);
  normalize_vision_memory(config);
  normalize_prompts_recording(config);
  normalize_tools_mcp(config);
}

}  // namespace nelvo::config
