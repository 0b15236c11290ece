#include "config/read.hpp"

#include <fmt/format.h>

#include <functional>
#include <initializer_list>
#include <limits>

namespace nelvo::config {
namespace {

using Status = base::Result<void>;
using Path = std::string;

std::string where(const toml::node& n) {
  const auto& at = n.source().begin;
  if (at.line == 0) return "";
  return fmt::format(" at line {} column {}", at.line, at.column);
}

bool is_datetime(const toml::node& n) { return n.is_date() || n.is_time() || n.is_date_time(); }

// Texts are not quoted: the message reaches the log, and a misplaced text
// may be a credential (a connection header value, say).
std::string describe(const toml::node& n) {
  if (n.is_string()) return "a string";
  if (auto* i = n.as_integer()) return fmt::format("integer `{}`", i->get());
  if (auto* f = n.as_floating_point()) return fmt::format("floating point `{}`", f->get());
  if (auto* b = n.as_boolean()) return fmt::format("boolean `{}`", b->get());
  if (n.is_array()) return "sequence";
  if (n.is_table()) return "map";
  return "datetime";
}

Status type_error(const toml::node& n, std::string_view expected, const Path& path) {
  return base::err(fmt::format("invalid type: {}, expected {} for key `{}`{}", describe(n), expected, path, where(n)));
}

using FieldReader = std::function<Status(const toml::node&, const Path&)>;
struct Field {
  std::string_view name;
  FieldReader read;
};

FieldReader text(std::string& out) {
  return [&out](const toml::node& n, const Path& path) -> Status {
    if (auto* s = n.as_string()) {
      out = s->get();
      return {};
    }
    return type_error(n, "a string", path);
  };
}

FieldReader boolean(bool& out) {
  return [&out](const toml::node& n, const Path& path) -> Status {
    if (auto* b = n.as_boolean()) {
      out = b->get();
      return {};
    }
    return type_error(n, "a boolean", path);
  };
}

FieldReader u32(uint32_t& out) {
  return [&out](const toml::node& n, const Path& path) -> Status {
    auto* i = n.as_integer();
    if (i == nullptr) return type_error(n, "u32", path);
    const int64_t v = i->get();
    if (v < 0 || v > int64_t{std::numeric_limits<uint32_t>::max()}) {
      return base::err(fmt::format("invalid value: integer `{}`, expected u32 for key `{}`{}", v, path, where(n)));
    }
    out = static_cast<uint32_t>(v);
    return {};
  };
}

// A float field also takes an integer.
Status read_f64(const toml::node& n, double& out, const Path& path) {
  if (auto* f = n.as_floating_point()) {
    out = f->get();
    return {};
  }
  if (auto* i = n.as_integer()) {
    out = static_cast<double>(i->get());
    return {};
  }
  return type_error(n, "f64", path);
}

FieldReader f64(double& out) {
  return [&out](const toml::node& n, const Path& path) { return read_f64(n, out, path); };
}

FieldReader optional_f64(std::optional<double>& out) {
  return [&out](const toml::node& n, const Path& path) -> Status {
    double v = 0;
    if (auto r = read_f64(n, v, path); !r) return r;
    out = v;
    return {};
  };
}

FieldReader text_list(std::vector<std::string>& out) {
  return [&out](const toml::node& n, const Path& path) -> Status {
    auto* a = n.as_array();
    if (a == nullptr) return type_error(n, "a sequence", path);
    std::vector<std::string> items;
    for (size_t i = 0; i < a->size(); ++i) {
      auto* s = (*a)[i].as_string();
      if (s == nullptr) return type_error((*a)[i], "a string", fmt::format("{}[{}]", path, i));
      items.push_back(s->get());
    }
    out = std::move(items);
    return {};
  };
}

// A date-time where a map is expected holds no entry.
FieldReader text_map(TextMap& out) {
  return [&out](const toml::node& n, const Path& path) -> Status {
    if (is_datetime(n)) {
      out.clear();
      return {};
    }
    auto* t = n.as_table();
    if (t == nullptr) return type_error(n, "a map", path);
    TextMap items;
    for (auto&& [k, v] : *t) {
      auto* s = v.as_string();
      if (s == nullptr) return type_error(v, "a string", path + "." + std::string(k.str()));
      items[std::string(k.str())] = s->get();
    }
    out = std::move(items);
    return {};
  };
}

// A record: a table read by key, an array read by position, a date-time as
// all defaults. `fields` write into a record that starts at its defaults.
Status read_record(const toml::node& n, std::string_view record, const Path& path, std::initializer_list<Field> fields) {
  if (auto* t = n.as_table()) {
    // toml++ has already refused repeated keys.
    for (auto&& [k, v] : *t) {
      for (const auto& f : fields) {
        if (f.name != k.str()) continue;
        if (auto r = f.read(v, path + "." + std::string(k.str())); !r) return r;
        break;
      }
    }
    return {};
  }
  if (auto* a = n.as_array()) {
    size_t i = 0;
    for (const auto& f : fields) {
      if (i == a->size()) break;
      if (auto r = f.read((*a)[i], fmt::format("{}[{}]", path, i)); !r) return r;
      ++i;
    }
    return {};
  }
  if (is_datetime(n)) return {};
  return type_error(n, fmt::format("struct {}", record), path);
}

template <class T>
FieldReader record_list(std::vector<T>& out, Status (*one)(const toml::node&, T&, const Path&)) {
  return [&out, one](const toml::node& n, const Path& path) -> Status {
    auto* a = n.as_array();
    if (a == nullptr) return type_error(n, "a sequence", path);
    std::vector<T> items;
    for (size_t i = 0; i < a->size(); ++i) {
      T item;
      if (auto r = one((*a)[i], item, fmt::format("{}[{}]", path, i)); !r) return r;
      items.push_back(std::move(item));
    }
    out = std::move(items);
    return {};
  };
}

// "capture" is the only action; any other name (or the one-key table form
// naming it) reads as none.
FieldReader mouse_action(MouseBindingAction& out) {
  return [&out](const toml::node& n, const Path& path) -> Status {
    auto from_name = [&out](std::string_view name) {
      out = name == "capture" ? MouseBindingAction::Capture : MouseBindingAction::None;
    };
    if (auto* s = n.as_string()) {
      from_name(s->get());
      return {};
    }
    if (auto* t = n.as_table(); t != nullptr && t->size() == 1) {
      const auto only = t->begin();  // its proxy pair lives inside the iterator
      const auto& [k, v] = *only;
      const bool empty_unit = (v.is_table() && v.as_table()->empty()) || (v.is_array() && v.as_array()->empty());
      if (!empty_unit) return type_error(v, "unit variant", path + "." + std::string(k.str()));
      from_name(k.str());
      return {};
    }
    return type_error(n, "enum MouseBindingAction", path);
  };
}

Status read_app(const toml::node& n, AppPrefs& p, const Path& path) {
  return read_record(n, "AppPrefs", path,
                     {{"onboarding_done", boolean(p.onboarding_done)},
                      {"appearance", text(p.appearance)},
                      {"main_language", text(p.main_language)},
                      {"accent", text(p.accent)}});
}

Status read_models(const toml::node& n, ModelPrefs& p, const Path& path) {
  return read_record(n, "ModelPrefs", path,
                     {{"llm_provider", text(p.llm_provider)},
                      {"llm_model", text(p.llm_model)},
                      {"stt_provider", text(p.stt_provider)},
                      {"stt_model", text(p.stt_model)}});
}

Status read_providers(const toml::node& n, ProviderPrefs& p, const Path& path) {
  return read_record(n, "ProviderPrefs", path,
                     {{"order", text_list(p.order)},
                      {"disabled", text_list(p.disabled)},
                      {"models", text_map(p.models)},
                      {"efforts", text_map(p.efforts)}});
}

Status read_recording(const toml::node& n, RecordingPrefs& p, const Path& path) {
  return read_record(n, "RecordingPrefs", path,
                     {{"auto_screenshots", boolean(p.auto_screenshots)},
                      {"fps", u32(p.fps)},
                      {"summary_prompt", text(p.summary_prompt)},
                      {"listen_auto_answer", boolean(p.listen_auto_answer)},
                      {"listen_accurate", boolean(p.listen_accurate)},
                      {"listen_answer_prompt", text(p.listen_answer_prompt)},
                      {"listen_active_prompt_id", text(p.listen_active_prompt_id)}});
}

Status read_mouse_bindings(const toml::node& n, MouseBindingPrefs& p, const Path& path) {
  return read_record(n, "MouseBindingPrefs", path,
                     {{"xbutton1", mouse_action(p.xbutton1)}, {"xbutton2", mouse_action(p.xbutton2)}});
}

Status read_window(const toml::node& n, WindowPrefs& p, const Path& path) {
  return read_record(n, "WindowPrefs", path,
                     {{"bar_x", optional_f64(p.bar_x)},
                      {"bar_y", optional_f64(p.bar_y)},
                      {"bar_locked", boolean(p.bar_locked)},
                      {"capture_protection", boolean(p.capture_protection)},
                      {"opacity", f64(p.opacity)},
                      {"backgroundless", boolean(p.backgroundless)}});
}

Status read_profile(const toml::node& n, CompatProfile& p, const Path& path) {
  return read_record(n, "CompatProfile", path,
                     {{"id", text(p.id)},
                      {"name", text(p.name)},
                      {"base_url", text(p.base_url)},
                      {"api_mode", text(p.api_mode)},
                      {"model", text(p.model)},
                      {"models", text_list(p.models)},
                      {"endpoints", text_map(p.endpoints)},
                      {"headers", text_map(p.headers)},
                      {"model_protocols", text_map(p.model_protocols)}});
}

Status read_compat(const toml::node& n, CompatPrefs& p, const Path& path) {
  return read_record(n, "CompatPrefs", path,
                     {{"name", text(p.name)},
                      {"base_url", text(p.base_url)},
                      {"api_mode", text(p.api_mode)},
                      {"profiles", record_list<CompatProfile>(p.profiles, read_profile)},
                      {"active_profile_id", text(p.active_profile_id)}});
}

Status read_vision(const toml::node& n, VisionPrefs& p, const Path& path) {
  return read_record(n, "VisionPrefs", path, {{"provider", text(p.provider)}, {"models", text_map(p.models)}});
}

Status read_preset(const toml::node& n, Preset& p, const Path& path) {
  return read_record(n, "Preset", path, {{"id", text(p.id)}, {"name", text(p.name)}, {"text", text(p.text)}});
}

Status read_prompts(const toml::node& n, PromptPrefs& p, const Path& path) {
  return read_record(n, "PromptPrefs", path,
                     {{"screenshot", text(p.screenshot)}, {"custom", record_list<Preset>(p.custom, read_preset)}});
}

Status read_memory(const toml::node& n, MemoryPrefs& p, const Path& path) {
  return read_record(n, "MemoryPrefs", path,
                     {{"enabled", boolean(p.enabled)}, {"provider", text(p.provider)}, {"model", text(p.model)}});
}

Status read_agent_entry(const toml::node& n, AgentEntry& p, const Path& path) {
  return read_record(n, "AgentEntry", path,
                     {{"command", text(p.command)}, {"workdir", text(p.workdir)}, {"extra_args", text_list(p.extra_args)}});
}

// Every key of [agents] but `workdir` is an agent entry, whatever its name.
Status read_agents(const toml::node& n, AgentPrefs& p, const Path& path) {
  auto* t = n.as_table();
  if (t == nullptr) return read_record(n, "AgentPrefs", path, {{"workdir", text(p.workdir)}});
  for (auto&& [k, v] : *t) {
    const std::string key(k.str());
    const Path at = path + "." + key;
    if (key == "workdir") {
      if (auto r = text(p.workdir)(v, at); !r) return r;
      continue;
    }
    AgentEntry entry;
    if (auto r = read_agent_entry(v, entry, at); !r) return r;
    p.entries[key] = std::move(entry);
  }
  return {};
}

Status read_tools(const toml::node& n, ToolPrefs& p, const Path& path) {
  return read_record(n, "ToolPrefs", path, {{"allowed", text_list(p.allowed)}, {"disabled", text_list(p.disabled)}});
}

Status read_server(const toml::node& n, McpServerPref& p, const Path& path) {
  return read_record(n, "McpServerPref", path,
                     {{"name", text(p.name)},
                      {"command", text(p.command)},
                      {"args", text_list(p.args)},
                      {"env", text_map(p.env)}});
}

Status read_mcp(const toml::node& n, McpPrefs& p, const Path& path) {
  return read_record(n, "McpPrefs", path, {{"servers", record_list<McpServerPref>(p.servers, read_server)}});
}

Status read_hotkeys(const toml::node& n, HotkeyBindings& out, const Path&) {
  auto hotkeys = deserialize_hotkeys(n);
  if (!hotkeys) return base::err(hotkeys.error());
  out = std::move(*hotkeys);
  return {};
}

}  // namespace

base::Result<HotkeyBindings> deserialize_hotkeys(const toml::node& value) {
  HotkeyBindings read;
  if (auto r = text_map(read)(value, "hotkeys"); !r) return base::err(r.error());
  HotkeyBindings bindings = default_hotkey_bindings();
  for (auto& [name, accelerator] : bindings) {
    if (auto it = read.find(name); it != read.end()) accelerator = it->second;
  }
  // Older files gave toggle_lock the accelerator listen_microphone now owns.
  if (bindings["toggle_lock"] == "CmdOrCtrl+Shift+L" && bindings["listen_microphone"] == "CmdOrCtrl+Shift+L") {
    bindings["toggle_lock"] = "CmdOrCtrl+Shift+K";
  }
  return bindings;
}

base::Result<Config> parse_toml(std::string_view text) {
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& e) {
    const auto& at = e.source().begin;
    return base::err(fmt::format("TOML parse error at line {} column {}: {}", at.line, at.column, e.description()));
  }
  Config config;
  using SectionReader = std::function<Status(const toml::node&)>;
  const std::pair<std::string_view, SectionReader> sections[] = {
      {"app", [&](const toml::node& n) { return read_app(n, config.app, "app"); }},
      {"models", [&](const toml::node& n) { return read_models(n, config.models, "models"); }},
      {"providers", [&](const toml::node& n) { return read_providers(n, config.providers, "providers"); }},
      {"recording", [&](const toml::node& n) { return read_recording(n, config.recording, "recording"); }},
      {"hotkeys", [&](const toml::node& n) { return read_hotkeys(n, config.hotkeys, "hotkeys"); }},
      {"mouse_bindings",
       [&](const toml::node& n) { return read_mouse_bindings(n, config.mouse_bindings, "mouse_bindings"); }},
      {"window", [&](const toml::node& n) { return read_window(n, config.window, "window"); }},
      {"compat", [&](const toml::node& n) { return read_compat(n, config.compat, "compat"); }},
      {"vision", [&](const toml::node& n) { return read_vision(n, config.vision, "vision"); }},
      {"prompts", [&](const toml::node& n) { return read_prompts(n, config.prompts, "prompts"); }},
      {"memory", [&](const toml::node& n) { return read_memory(n, config.memory, "memory"); }},
      {"agents", [&](const toml::node& n) { return read_agents(n, config.agents, "agents"); }},
      {"tools", [&](const toml::node& n) { return read_tools(n, config.tools, "tools"); }},
      {"mcp", [&](const toml::node& n) { return read_mcp(n, config.mcp, "mcp"); }},
  };
  for (auto&& [key, value] : root) {
    for (const auto& [name, read] : sections) {
      if (name != key.str()) continue;
      if (auto r = read(value); !r) return base::err(r.error());
      break;
    }
  }
  return config;
}

}  // namespace nelvo::config
