#include "config/json.hpp"

namespace nelvo::config {
namespace {

using Json = nlohmann::ordered_json;

Json map_json(const TextMap& map) {
  Json out = Json::object();
  for (const auto& [k, v] : map) out[k] = v;
  return out;
}

// Sets key only when the value is not empty (strings, lists, maps).
template <class T>
void put_nonempty(Json& obj, const char* key, const T& value) {
  if (!value.empty()) obj[key] = value;
}
void put_nonempty(Json& obj, const char* key, const TextMap& value) {
  if (!value.empty()) obj[key] = map_json(value);
}

const char* action_name(MouseBindingAction a) { return a == MouseBindingAction::Capture ? "capture" : "none"; }

}  // namespace

Json preset_json(const Preset& p) { return Json{{"id", p.id}, {"name", p.name}, {"text", p.text}}; }

Json profile_json(const CompatProfile& p) {
  Json o = Json::object();
  o["id"] = p.id;
  o["name"] = p.name;
  o["base_url"] = p.base_url;
  o["api_mode"] = p.api_mode;
  o["model"] = p.model;
  o["models"] = p.models;
  o["endpoints"] = map_json(p.endpoints);
  o["headers"] = map_json(p.headers);
  o["model_protocols"] = map_json(p.model_protocols);
  return o;
}

base::Result<CompatProfile> profile_from_json(const nlohmann::json& value) {
  if (!value.is_object()) return base::err("invalid type: expected struct CompatProfile");
  CompatProfile p;
  auto bad = [](const std::string& key, const char* what) {
    return base::err("invalid type for `" + key + "`: expected " + what);
  };
  for (const auto& [key, v] : value.items()) {
    std::string* text = key == "id" ? &p.id
                        : key == "name" ? &p.name
                        : key == "base_url" ? &p.base_url
                        : key == "api_mode" ? &p.api_mode
                        : key == "model" ? &p.model
                                         : nullptr;
    TextMap* map = key == "endpoints" ? &p.endpoints
                   : key == "headers" ? &p.headers
                   : key == "model_protocols" ? &p.model_protocols
                                              : nullptr;
    if (text != nullptr) {
      if (!v.is_string()) return bad(key, "a string");
      *text = v.get<std::string>();
    } else if (map != nullptr) {
      if (!v.is_object()) return bad(key, "a map");
      for (const auto& [k, e] : v.items()) {
        if (!e.is_string()) return bad(key + "." + k, "a string");
        (*map)[k] = e.get<std::string>();
      }
    } else if (key == "models") {
      if (!v.is_array()) return bad(key, "a sequence");
      for (const auto& e : v) {
        if (!e.is_string()) return bad(key, "a sequence of strings");
        p.models.push_back(e.get<std::string>());
      }
    }
  }
  return p;
}

Json to_json(const Config& c) {
  Json root = Json::object();

  Json& app = root["app"] = Json::object();
  app["onboarding_done"] = c.app.onboarding_done;
  app["appearance"] = c.app.appearance;
  app["main_language"] = c.app.main_language;
  app["accent"] = c.app.accent;

  Json& models = root["models"] = Json::object();
  models["stt_provider"] = c.models.stt_provider;
  models["stt_model"] = c.models.stt_model;

  Json& providers = root["providers"] = Json::object();
  providers["order"] = c.providers.order;
  put_nonempty(providers, "disabled", c.providers.disabled);
  put_nonempty(providers, "models", c.providers.models);
  put_nonempty(providers, "efforts", c.providers.efforts);

  Json& rec = root["recording"] = Json::object();
  rec["auto_screenshots"] = c.recording.auto_screenshots;
  rec["fps"] = c.recording.fps;
  put_nonempty(rec, "summary_prompt", c.recording.summary_prompt);
  rec["listen_auto_answer"] = c.recording.listen_auto_answer;
  rec["listen_accurate"] = c.recording.listen_accurate;
  put_nonempty(rec, "listen_answer_prompt", c.recording.listen_answer_prompt);
  put_nonempty(rec, "listen_active_prompt_id", c.recording.listen_active_prompt_id);

  root["hotkeys"] = map_json(c.hotkeys);

  Json& mouse = root["mouse_bindings"] = Json::object();
  mouse["xbutton1"] = action_name(c.mouse_bindings.xbutton1);
  mouse["xbutton2"] = action_name(c.mouse_bindings.xbutton2);

  Json& window = root["window"] = Json::object();
  if (c.window.bar_x) window["bar_x"] = *c.window.bar_x;
  if (c.window.bar_y) window["bar_y"] = *c.window.bar_y;
  if (c.window.bar_locked) window["bar_locked"] = true;
  window["capture_protection"] = c.window.capture_protection;
  window["opacity"] = c.window.opacity;
  if (c.window.backgroundless) window["backgroundless"] = true;

  Json& compat = root["compat"] = Json::object();
  put_nonempty(compat, "name", c.compat.name);
  put_nonempty(compat, "base_url", c.compat.base_url);
  compat["api_mode"] = c.compat.api_mode;
  if (!c.compat.profiles.empty()) {
    Json& profiles = compat["profiles"] = Json::array();
    for (const auto& p : c.compat.profiles) profiles.push_back(profile_json(p));
  }
  put_nonempty(compat, "active_profile_id", c.compat.active_profile_id);

  Json& vision = root["vision"] = Json::object();
  put_nonempty(vision, "provider", c.vision.provider);
  put_nonempty(vision, "models", c.vision.models);

  Json& prompts = root["prompts"] = Json::object();
  prompts["screenshot"] = c.prompts.screenshot;
  Json& custom = prompts["custom"] = Json::array();
  for (const auto& p : c.prompts.custom) custom.push_back(preset_json(p));

  Json& memory = root["memory"] = Json::object();
  if (c.memory.enabled) memory["enabled"] = true;
  put_nonempty(memory, "provider", c.memory.provider);
  put_nonempty(memory, "model", c.memory.model);

  Json& agents = root["agents"] = Json::object();
  put_nonempty(agents, "workdir", c.agents.workdir);
  for (const auto& [id, entry] : c.agents.entries) {
    Json e = Json::object();
    put_nonempty(e, "command", entry.command);
    put_nonempty(e, "workdir", entry.workdir);
    put_nonempty(e, "extra_args", entry.extra_args);
    agents[id] = std::move(e);
  }

  Json& tools = root["tools"] = Json::object();
  tools["allowed"] = c.tools.allowed;
  tools["disabled"] = c.tools.disabled;

  Json& mcp = root["mcp"] = Json::object();
  if (!c.mcp.servers.empty()) {
    Json& servers = mcp["servers"] = Json::array();
    for (const auto& s : c.mcp.servers) {
      Json o = Json::object();
      o["name"] = s.name;
      o["command"] = s.command;
      put_nonempty(o, "args", s.args);
      put_nonempty(o, "env", s.env);
      servers.push_back(std::move(o));
    }
  }
  return root;
}

base::Result<void> write_json(const Config& config, std::string& out) {
  try {
    out += to_json(config).dump();
  } catch (const nlohmann::json::exception& e) {
    return base::err(e.what());
  }
  return {};
}

base::Result<std::string> to_json_string(const Config& config) {
  std::string out;
  if (auto r = write_json(config, out); !r) return base::err(r.error());
  return out;
}

}  // namespace nelvo::config
