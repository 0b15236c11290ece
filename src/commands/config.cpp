#include "commands/config.hpp"

#include <fmt/format.h>

#include <cmath>
#include <set>

#include "base/text.hpp"
#include "config/normalize.hpp"
#include "config/profile.hpp"
#include "config/providers.hpp"
#include "sherpa_models/catalog.hpp"
#include "voice_models.hpp"

namespace nelvo::commands::config {
namespace {

namespace cfg = nelvo::config;
using base::text::code_point_count;
using base::text::trim;
// Named apart from std::quoted, which argument lookup would find.
std::string q(std::string_view text) { return cfg::quoted(text); }

constexpr const char* kDefaultAccent = "#3a7294";

// The refusal when `value` is not a string, else its text.
base::Result<std::string> text_of(const Json& value, std::string_view refusal) {
  if (!value.is_string()) return base::err(std::string(refusal));
  return value.get<std::string>();
}

base::Result<bool> bool_of(const Json& value, std::string_view refusal) {
  if (!value.is_boolean()) return base::err(std::string(refusal));
  return value.get<bool>();
}

// Surrounding white space and every trailing "/" removed.
std::string trim_base_url(std::string_view url) {
  std::string t = trim(url);
  while (!t.empty() && t.back() == '/') t.pop_back();
  return t;
}

bool is_sherpa_stt_model(std::string_view id) { return nelvo::sherpa_models::catalog::find_stt_model(id) != nullptr; }

// ---- JSON readers of list elements: an object with the record's keys, or an
// array of the fields in declaration order.

base::Result<std::string> read_text(const Json& v, const char* name) {
  if (!v.is_string()) return base::err(std::string("invalid type for `") + name + "`: expected a string");
  return v.get<std::string>();
}

base::Result<std::vector<std::string>> read_texts(const Json& v, const char* name) {
  if (!v.is_array()) return base::err(std::string("invalid type for `") + name + "`: expected a sequence");
  std::vector<std::string> out;
  for (const auto& e : v) {
    if (!e.is_string()) return base::err(std::string("invalid type for `") + name + "`: expected a sequence of strings");
    out.push_back(e.get<std::string>());
  }
  return out;
}

base::Result<cfg::TextMap> read_text_map(const Json& v, const char* name) {
  if (!v.is_object()) return base::err(std::string("invalid type for `") + name + "`: expected a map");
  cfg::TextMap out;
  for (const auto& [k, e] : v.items()) {
    if (!e.is_string()) return base::err(std::string("invalid type for `") + name + "." + k + "`: expected a string");
    out[k] = e.get<std::string>();
  }
  return out;
}

// Calls `read(field index, value)` for each field given; `names` in declaration order.
template <class Read>
base::Result<void> read_fields(const Json& v, const std::vector<const char*>& names, size_t required,
                               const char* record, Read read) {
  if (v.is_array()) {
    if (v.size() < required) {
      return base::err(fmt::format("invalid length {}, expected {} with {} elements", v.size(), record, names.size()));
    }
    if (v.size() > names.size()) {
      return base::err(fmt::format("invalid length {}, expected {} with {} elements", v.size(), record, names.size()));
    }
    for (size_t i = 0; i < v.size(); ++i) {
      if (auto r = read(i, v[i]); !r) return r;
    }
    return {};
  }
  if (!v.is_object()) return base::err(std::string("invalid type: expected struct ") + record);
  for (size_t i = 0; i < names.size(); ++i) {
    auto it = v.find(names[i]);
    if (it == v.end()) {
      if (i < required) return base::err(std::string("missing field `") + names[i] + "`");
      continue;
    }
    if (auto r = read(i, *it); !r) return r;
  }
  return {};
}

base::Result<cfg::Preset> read_preset(const Json& v) {
  cfg::Preset p;
  std::string* fields[] = {&p.id, &p.name, &p.text};
  auto r = read_fields(v, {"id", "name", "text"}, 3, "Preset", [&](size_t i, const Json& e) -> base::Result<void> {
    static const char* names[] = {"id", "name", "text"};
    auto t = read_text(e, names[i]);
    if (!t) return std::unexpected(t.error());
    *fields[i] = std::move(*t);
    return {};
  });
  if (!r) return std::unexpected(r.error());
  return p;
}

base::Result<cfg::McpServerPref> read_mcp_server(const Json& v) {
  cfg::McpServerPref s;
  auto r = read_fields(v, {"name", "command", "args", "env"}, 2, "McpServerPref",
                       [&](size_t i, const Json& e) -> base::Result<void> {
                         switch (i) {
                           case 0:
                           case 1: {
                             auto t = read_text(e, i == 0 ? "name" : "command");
                             if (!t) return std::unexpected(t.error());
                             (i == 0 ? s.name : s.command) = std::move(*t);
                             return {};
                           }
                           case 2: {
                             auto t = read_texts(e, "args");
                             if (!t) return std::unexpected(t.error());
                             s.args = std::move(*t);
                             return {};
                           }
                           default: {
                             auto t = read_text_map(e, "env");
                             if (!t) return std::unexpected(t.error());
                             s.env = std::move(*t);
                             return {};
                           }
                         }
                       });
  if (!r) return std::unexpected(r.error());
  return s;
}

// An array read element by element; the first failure is the reason.
template <class T, class ReadOne>
base::Result<std::vector<T>> read_list(const Json& v, ReadOne read_one) {
  if (!v.is_array()) return base::err("invalid type: expected a sequence");
  std::vector<T> out;
  for (const auto& e : v) {
    auto one = read_one(e);
    if (!one) return std::unexpected(one.error());
    out.push_back(std::move(*one));
  }
  return out;
}

// ---- The inline rows of the key table.

using Row = base::Result<void> (*)(Config&, const Json&);

base::Result<void> set_flag(bool& field, const Json& value, std::string_view refusal) {
  auto b = bool_of(value, refusal);
  if (!b) return std::unexpected(b.error());
  field = *b;
  return {};
}

base::Result<void> set_appearance(Config& c, const Json& value) {
  auto t = text_of(value, "app.appearance must be a string");
  if (!t) return std::unexpected(t.error());
  if (*t != "auto" && *t != "dark" && *t != "light") return base::err("unknown appearance " + q(*t));
  c.app.appearance = *t;
  return {};
}

base::Result<void> set_accent(Config& c, const Json& value) {
  auto t = text_of(value, "app.accent must be a string");
  if (!t) return std::unexpected(t.error());
  std::string accent = trim(*t);
  if (accent.empty()) {
    accent = kDefaultAccent;
  } else if (accent.size() != 7 || accent[0] != '#' || has_non_hex_digit(std::string_view(accent).substr(1))) {
    return base::err("app.accent must be a #rrggbb color");
  }
  c.app.accent = accent;
  return {};
}

base::Result<void> set_fps(Config& c, const Json& value) {
  // Integers only: 4.0 and -4 are no frame rates.
  if (!value.is_number_unsigned() && !(value.is_number_integer() && value.get<int64_t>() >= 0)) {
    return base::err("recording.fps must be a number");
  }
  uint64_t n = value.get<uint64_t>();
  if (n != 2 && n != 4 && n != 8) return base::err(fmt::format("unknown fps {}", n));
  c.recording.fps = static_cast<uint32_t>(n);
  return {};
}

base::Result<void> set_listen_mode(Config& c, const Json& value) {
  auto t = text_of(value, "recording.listen_mode must be a string");
  if (!t) return std::unexpected(t.error());
  auto& r = c.recording;
  if (*t == "auto") {
    r.listen_auto_answer = true, r.listen_accurate = false;
  } else if (*t == "realtime") {
    r.listen_auto_answer = false, r.listen_accurate = false;
  } else if (*t == "accurate") {
    r.listen_auto_answer = false, r.listen_accurate = true;
  } else {
    return base::err("请选择自动监听、手动实时或手动准确");
  }
  return {};
}

// The answer prompt: at most 20000 characters as sent, stored trimmed.
base::Result<void> set_answer_prompt(Config& c, const Json& value) {
  auto t = text_of(value, "recording.listen_answer_prompt must be a string");
  if (!t) return std::unexpected(t.error());
  if (code_point_count(*t) > 20000) return base::err("语音回答提示词不能超过20000个字符");
  c.recording.listen_answer_prompt = trim(*t);
  return {};
}

base::Result<void> set_active_prompt_id(Config& c, const Json& value) {
  auto t = text_of(value, "领域标识必须是字符串");
  if (!t) return std::unexpected(t.error());
  std::string id = trim(*t);
  if (!id.empty()) {
    bool found = false;
    for (const auto& p : c.prompts.custom) found = found || p.id == id;
    if (!found) return base::err("领域不存在，请重新选择。");
  }
  c.recording.listen_active_prompt_id = id;
  return {};
}

base::Result<void> set_side_button(cfg::MouseBindingAction& field, const Json& value) {
  if (value == "capture") {
    field = cfg::MouseBindingAction::Capture;
  } else if (value == "none") {
    field = cfg::MouseBindingAction::None;
  } else {
    return base::err("侧键动作只支持不绑定或全屏截图。");
  }
  return {};
}

base::Result<void> set_vision_provider(Config& c, const Json& value) {
  auto t = text_of(value, "vision.provider must be a string");
  if (!t) return std::unexpected(t.error());
  std::string p = trim(*t);
  if (!p.empty() && !cfg::is_vision_provider(p)) return base::err("unknown vision provider " + q(p));
  c.vision.provider = p;
  return {};
}

base::Result<void> set_vision_model(Config& c, std::string_view provider, const Json& value) {
  if (!cfg::is_vision_provider(provider)) return base::err("unknown vision provider " + q(provider));
  auto t = text_of(value, "vision.models.* must be a string");
  if (!t) return std::unexpected(t.error());
  std::string model = trim(*t);
  if (model.empty()) {
    c.vision.models.erase(std::string(provider));
  } else {
    c.vision.models[std::string(provider)] = model;
  }
  return {};
}

base::Result<void> set_memory_enabled(Config& c, const Json& value) {
  auto b = bool_of(value, "memory.enabled expects a boolean");
  if (!b) return std::unexpected(b.error());
  if (*b && (c.memory.provider.empty() || c.memory.model.empty())) {
    return base::err("memory.provider and memory.model must be set before enabling memory");
  }
  c.memory.enabled = *b;
  return {};
}

base::Result<void> set_memory_provider(Config& c, const Json& value) {
  auto t = text_of(value, "memory.provider expects a string");
  if (!t) return std::unexpected(t.error());
  std::string p = trim(*t);
  if (p.empty()) {
    if (c.memory.enabled) return base::err("memory.provider must be set while memory is enabled");
  } else if (cfg::is_agent_id(p)) {
    return base::err("memory provider " + q(p) + " is an agent CLI — agent CLIs can't serve memory hooks");
  } else if (!cfg::is_provider_id(p)) {
    return base::err("unknown memory provider " + q(p));
  }
  c.memory.provider = p;
  return {};
}

base::Result<void> set_memory_model(Config& c, const Json& value) {
  auto t = text_of(value, "memory.model expects a string");
  if (!t) return std::unexpected(t.error());
  std::string m = trim(*t);
  if (m.empty() && c.memory.enabled) return base::err("memory.model must be set while memory is enabled");
  if (code_point_count(m) > 128) return base::err("memory.model must be 128 characters or fewer");
  c.memory.model = m;
  return {};
}

struct FixedRow {
  std::string_view key;
  Row apply;
};

// Rows whose key is matched whole.
const FixedRow kRows[] = {
    {"app.onboarding_done",
     [](Config& c, const Json& v) { return set_flag(c.app.onboarding_done, v, "app.onboarding_done must be a bool"); }},
    {"app.appearance", set_appearance},
    {"app.main_language",
     [](Config& c, const Json& v) -> base::Result<void> {
       auto t = text_of(v, "app.main_language must be a string");
       if (!t) return std::unexpected(t.error());
       auto code = parse_main_language(*t);
       if (!code) return std::unexpected(code.error());
       c.app.main_language = *code;
       return {};
     }},
    {"app.accent", set_accent},
    {"window.bar_x",
     [](Config& c, const Json& v) -> base::Result<void> {
       auto p = parse_window_position(v);
       if (!p) return std::unexpected(p.error());
       c.window.bar_x = *p;
       return {};
     }},
    {"window.bar_y",
     [](Config& c, const Json& v) -> base::Result<void> {
       auto p = parse_window_position(v);
       if (!p) return std::unexpected(p.error());
       c.window.bar_y = *p;
       return {};
     }},
    {"window.opacity",
     [](Config& c, const Json& v) -> base::Result<void> {
       if (!v.is_number()) return base::err("window.opacity must be a number");
       auto o = check_opacity(v.get<double>());
       if (!o) return std::unexpected(o.error());
       c.window.opacity = *o;
       return {};
     }},
    {"window.bar_locked",
     [](Config& c, const Json& v) { return set_flag(c.window.bar_locked, v, "window.bar_locked must be a bool"); }},
    {"window.backgroundless",
     [](Config& c, const Json& v) {
       return set_flag(c.window.backgroundless, v, "window.backgroundless must be a bool");
     }},
    {"recording.auto_screenshots",
     [](Config& c, const Json& v) {
       return set_flag(c.recording.auto_screenshots, v, "recording.auto_screenshots must be a bool");
     }},
    {"recording.fps", set_fps},
    {"recording.summary_prompt",
     [](Config& c, const Json& v) -> base::Result<void> {
       auto t = text_of(v, "recording.summary_prompt must be a string");
       if (!t) return std::unexpected(t.error());
       c.recording.summary_prompt = trim(*t);
       return {};
     }},
    {"recording.listen_auto_answer",
     [](Config& c, const Json& v) -> base::Result<void> {
       if (auto r = set_flag(c.recording.listen_auto_answer, v, "recording.listen_auto_answer must be a bool"); !r) {
         return r;
       }
       c.recording.listen_accurate = false;
       return {};
     }},
    {"recording.listen_mode", set_listen_mode},
    {"recording.listen_answer_prompt", set_answer_prompt},
    {"recording.interview_instructions",
     [](Config& c, const Json& v) -> base::Result<void> {
       if (auto r = set_answer_prompt(c, v); !r) return r;
       c.recording.listen_active_prompt_id.clear();
       return {};
     }},
    {"recording.listen_active_prompt_id", set_active_prompt_id},
    {"mouse_bindings.xbutton1", [](Config& c, const Json& v) { return set_side_button(c.mouse_bindings.xbutton1, v); }},
    {"mouse_bindings.xbutton2", [](Config& c, const Json& v) { return set_side_button(c.mouse_bindings.xbutton2, v); }},
    {"compat.name",
     [](Config& c, const Json& v) -> base::Result<void> {
       auto t = text_of(v, "compat.name must be a string");
       if (!t) return std::unexpected(t.error());
       return set_compat_name(c, *t);
     }},
    {"compat.base_url",
     [](Config& c, const Json& v) -> base::Result<void> {
       auto t = text_of(v, "compat.base_url must be a string");
       if (!t) return std::unexpected(t.error());
       return set_compat_base_url(c, *t);
     }},
    {"compat.api_mode",
     [](Config& c, const Json& v) -> base::Result<void> {
       auto t = text_of(v, "compat.api_mode must be a string");
       if (!t) return std::unexpected(t.error());
       std::string mode = trim(*t);
       if (!cfg::is_known_api_mode(mode)) return base::err("unknown compatible API mode " + q(mode));
       c.compat.api_mode = mode;
       return {};
     }},
    {"vision.provider", set_vision_provider},
    {"memory.enabled", set_memory_enabled},
    {"memory.provider", set_memory_provider},
    {"memory.model", set_memory_model},
};

base::Result<void> apply_row(Config& c, std::string_view key, const Json& value) {
  for (const auto& row : kRows) {
    if (row.key == key) return row.apply(c, value);
  }
  if (key.starts_with("vision.models.")) return set_vision_model(c, key.substr(14), value);
  KeyOutcome outcome = NotMine{};
  if (key.starts_with("models.")) {
    outcome = set_stt_key(c.models, key, value);
  } else if (key.starts_with("prompts.")) {
    outcome = set_prompts_key(c.prompts, key, value);
  } else if (key.starts_with("agents.")) {
    outcome = set_agents_key(c.agents, key, value);
  } else if (key.starts_with("mcp.")) {
    outcome = set_mcp_servers(c.mcp, key, value);
  }
  if (std::holds_alternative<NotMine>(outcome)) return base::err("unknown or read-only config key " + q(key));
  if (auto* refusal = std::get_if<std::string>(&outcome)) return base::err(*refusal);
  return {};
}

}  // namespace

// ---- Validators

KeyOutcome set_prompts_key(cfg::PromptPrefs& prompts, std::string_view key, const Json& value) {
  if (key == "prompts.screenshot") {
    if (!value.is_string()) return std::string("截图识别要求无效");
    std::string t = trim(value.get<std::string>());
    if (code_point_count(t) > 20000) return std::string("截图识别要求最多20000字");
    prompts.screenshot = std::move(t);
    return Applied{};
  }
  if (key != "prompts.custom") return NotMine{};
  auto list = read_list<cfg::Preset>(value, read_preset);
  if (!list) return "prompts.custom must be an array of presets: " + list.error();
  std::set<std::string> ids;
  for (auto& p : *list) {
    p.id = trim(p.id), p.name = trim(p.name), p.text = trim(p.text);
    if (auto bad = cfg::validate_preset(p)) return *bad;
    if (!ids.insert(p.id).second) return "duplicate preset id " + q(p.id);
  }
  prompts.custom = std::move(*list);
  return Applied{};
}

KeyOutcome set_agents_key(cfg::AgentPrefs& agents, std::string_view key, const Json& value) {
  if (key == "agents.workdir") {
    if (!value.is_string()) return std::string("agents.workdir must be a string");
    agents.workdir = trim(value.get<std::string>());
    return Applied{};
  }
  if (!key.starts_with("agents.")) return NotMine{};
  std::string_view rest = key.substr(7);
  size_t dot = rest.find('.');
  if (dot == std::string_view::npos) return NotMine{};
  std::string id(rest.substr(0, dot));
  std::string_view field = rest.substr(dot + 1);
  if (!cfg::is_agent_id(id)) return "unknown agent id " + q(id);
  auto& entry = agents.entries[id];  // a new entry goes with the copy when the key is refused
  if (field == "command" || field == "workdir") {
    if (!value.is_string()) return std::string(key) + " must be a string";
    (field == "command" ? entry.command : entry.workdir) = trim(value.get<std::string>());
    return Applied{};
  }
  if (field == "extra_args") {
    if (!value.is_array()) return std::string(key) + " must be an array of strings";
    std::vector<std::string> args;
    for (const auto& e : value) {
      if (!e.is_string()) return std::string(key) + " entries must be strings";
      args.push_back(e.get<std::string>());
    }
    entry.extra_args = std::move(args);
    return Applied{};
  }
  return NotMine{};
}

KeyOutcome set_mcp_servers(cfg::McpPrefs& mcp, std::string_view key, const Json& value) {
  if (key != "mcp.servers") return NotMine{};
  auto list = read_list<cfg::McpServerPref>(value, read_mcp_server);
  if (!list) return "mcp.servers must be an array of servers: " + list.error();
  if (list->size() > 16) return std::string("at most 16 mcp servers");
  std::set<std::string> names;
  for (auto& s : *list) {
    s.name = trim(s.name), s.command = trim(s.command);
    if (auto bad = cfg::validate_mcp_server(s)) return *bad;
    if (!names.insert(s.name).second) return "duplicate mcp server name " + q(s.name);
  }
  mcp.servers = std::move(*list);
  return Applied{};
}

KeyOutcome set_stt_key(cfg::ModelPrefs& models, std::string_view key, const Json& value) {
  if (key == "models.stt_model") {
    if (!value.is_string()) return std::string("models.stt_model must be a string");
    auto model = canonical_stt_model(models.stt_provider, value.get<std::string>());
    if (!model) return model.error();
    models.stt_model = std::move(*model);
    return Applied{};
  }
  if (key != "models.stt_provider") return NotMine{};
  if (!value.is_string()) return std::string("models.stt_provider must be a string");
  std::string p = trim(value.get<std::string>());
  if (p != "sherpa" && p != "whisper" && p != "deepgram" && p != "volcengine") {
    return "unknown STT provider " + q(p);
  }
  const std::string& m = models.stt_model;
  std::optional<std::string> repaired;
  if (p == "sherpa" && !is_sherpa_stt_model(m)) {
    repaired = "sense-voice";
  } else if (p == "whisper" && !find_whisper_model(m)) {
    repaired = "tiny";
  } else if (p == "deepgram" && (find_whisper_model(m) || is_sherpa_stt_model(m) || models.stt_provider == "volcengine")) {
    repaired = "nova-2";
  } else if (p == "volcengine" && !canonical_stt_model("volcengine", m)) {
    repaired = "volc.seedasr.sauc.duration";
  }
  if (repaired) models.stt_model = std::move(*repaired);
  models.stt_provider = std::move(p);
  return Applied{};
}

std::optional<std::string> find_whisper_model(std::string_view text) {
  if (const auto* m = nelvo::voice_models::find_whisper_model(text)) return m->id;
  std::string t = trim(text);
  for (const auto& m : nelvo::voice_models::whisper_catalog()) {
    if (m.filename == t) return m.id;
  }
  return std::nullopt;
}

base::Result<std::string> canonical_stt_model(std::string_view provider, std::string_view model) {
  std::string t = trim(model);
  if (provider == "sherpa") {
    if (const auto* entry = nelvo::sherpa_models::catalog::find_stt_model(t)) return entry->id;
    return base::err("unknown Sherpa model " + q(t));
  }
  if (provider == "volcengine") {
    if (t == "volc.seedasr.sauc.duration" || t == "volc.seedasr.sauc.concurrent") return t;
    return base::err("请选择豆包流式语音识别2.0的小时或并发资源");
  }
  if (t.empty()) return base::err("STT model must not be empty");
  if (provider == "whisper") {
    if (auto name = find_whisper_model(t)) return *name;
    return base::err("unknown Whisper model " + q(t));
  }
  return t;
}

void sync_active_compat_profile(cfg::CompatPrefs& compat) {
  for (auto& p : compat.profiles) {
    if (p.id != compat.active_profile_id) continue;
    p.name = compat.name;
    p.base_url = compat.base_url;
    p.api_mode = compat.api_mode;
    return;
  }
}

base::Result<void> set_compat_base_url(Config& c, std::string_view text) {
  std::string t = trim(text);
  std::string next;
  const cfg::CompatProfile* active = nullptr;
  for (const auto& p : c.compat.profiles) {
    if (p.id == c.compat.active_profile_id) {
      active = &p;
      break;
    }
  }
  if (active) {
    cfg::CompatProfile probe = *active;
    probe.base_url = t;
    auto valid = cfg::validate_compat_profile(std::move(probe));
    if (!valid) return std::unexpected(valid.error());
    next = valid->base_url;
  } else if (!t.empty() && !cfg::is_http_url(t)) {
    return base::err("compat.base_url must be an http(s):// URL");
  } else {
    next = t;
  }
  if (trim_base_url(c.compat.base_url) != trim_base_url(next)) {
    // Another endpoint: models chosen for the old one no longer apply.
    c.vision.models.erase("compatible");
    if (c.memory.provider == "compatible") {
      c.memory.enabled = false;
      c.memory.model.clear();
    }
  }
  c.compat.base_url = std::move(next);
  sync_active_compat_profile(c.compat);
  return {};
}

base::Result<void> set_compat_name(Config& c, std::string_view text) {
  std::string name = trim(text);
  if (name.empty()) name = "Custom endpoint";
  if (name.size() > 160) return base::err("供应商名称长度须为 1–160 个 UTF-8 字节。");
  c.compat.name = std::move(name);
  sync_active_compat_profile(c.compat);
  return {};
}

base::Result<std::string> parse_main_language(std::string_view text) {
  static const std::set<std::string, std::less<>> codes = {"en", "zh", "ja", "ko", "fr", "es"};
  std::string t = trim(text);
  if (!codes.contains(t)) return base::err("unknown language " + q(t));
  return t;
}

bool has_non_hex_digit(std::string_view text) {
  for (char c : text) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return true;
  }
  return false;
}

base::Result<double> check_opacity(double value) {
  if (!std::isfinite(value) || value < 0.1 || value > 1.0) return base::err("window.opacity must be between 0.1 and 1.0");
  return value;
}

base::Result<std::optional<double>> parse_window_position(const Json& value) {
  if (value.is_null()) return std::optional<double>{};
  if (!value.is_number()) return base::err("window position must be a number or null");
  return std::optional<double>(value.get<double>());
}

std::optional<std::string> signed_in_restriction(std::string_view key, const Json& value, bool signed_in) {
  if (!signed_in) return std::nullopt;
  if (key == "models.stt_provider" && value != "volcengine") return "语音服务由服务器统一配置";
  if (key == "models.stt_model" && value != "volc.seedasr.sauc.duration") return "语音服务由服务器统一配置";
  return std::nullopt;
}

base::Result<void> apply_key_to_copy(Config& copy, std::string_view key, const Json& value) {
  if (auto r = apply_row(copy, key, value); !r) return r;
  if (key.starts_with("compat.")) sync_active_compat_profile(copy.compat);
  if (key == "prompts.custom") {
    auto& active = copy.recording.listen_active_prompt_id;
    bool found = false;
    for (const auto& p : copy.prompts.custom) found = found || p.id == active;
    if (!found) active.clear();
  }
  return {};
}

void reset_operational_preferences(Config& config) {
  const Config defaults = cfg::default_config();
  config.window = defaults.window;
  config.app.appearance = defaults.app.appearance;
  config.app.main_language = defaults.app.main_language;
  config.app.accent = defaults.app.accent;
  config.hotkeys = defaults.hotkeys;
  config.mouse_bindings = defaults.mouse_bindings;
}

uint8_t capture_mask(const Config& config) {
  uint8_t mask = 0;
  if (config.mouse_bindings.xbutton1 == cfg::MouseBindingAction::Capture) mask |= 1;
  if (config.mouse_bindings.xbutton2 == cfg::MouseBindingAction::Capture) mask |= 2;
  return mask;
}

}  // namespace nelvo::commands::config
