#pragma once
// The configuration record: `config.toml` in memory, one field per section,
// every field at its default when default-constructed.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace nelvo::config {

// Maps of the record are held in ascending byte order of their keys.
using TextMap = std::map<std::string, std::string>;

struct AppPrefs {
  bool onboarding_done = false;
  std::string appearance = "auto";
  std::string main_language = "en";
  std::string accent = "#3a7294";
  bool operator==(const AppPrefs&) const = default;
};

struct ModelPrefs {
  // Legacy chat selection: read, never written back.
  std::string llm_provider = "openai";
  std::string llm_model = "gpt-4o";
  std::string stt_provider = "deepgram";
  std::string stt_model = "nova-2";
  bool operator==(const ModelPrefs&) const = default;
};

// The twelve chat provider ids in catalogue order.
std::vector<std::string> provider_catalogue();

struct ProviderPrefs {
  std::vector<std::string> order = provider_catalogue();
  std::vector<std::string> disabled;
  TextMap models;   // provider id -> selected model
  TextMap efforts;  // provider id -> reasoning effort
  bool operator==(const ProviderPrefs&) const = default;
};

struct RecordingPrefs {
  bool auto_screenshots = false;
  uint32_t fps = 4;
  std::string summary_prompt;
  bool listen_auto_answer = true;
  bool listen_accurate = false;
  std::string listen_answer_prompt;
  std::string listen_active_prompt_id;
  bool operator==(const RecordingPrefs&) const = default;
};

// Hotkey name -> accelerator text.
using HotkeyBindings = TextMap;

// The 28 default hotkeys (25 actions and three older names that bind nothing).
HotkeyBindings default_hotkey_bindings();

enum class MouseBindingAction { Capture, None };

struct MouseBindingPrefs {
  MouseBindingAction xbutton1 = MouseBindingAction::None;
  MouseBindingAction xbutton2 = MouseBindingAction::None;
  bool operator==(const MouseBindingPrefs&) const = default;
};

struct WindowPrefs {
  std::optional<double> bar_x;
  std::optional<double> bar_y;
  bool bar_locked = false;
  bool capture_protection = true;
  double opacity = 1.0;
  bool backgroundless = false;
  bool operator==(const WindowPrefs&) const = default;
};

// One saved connection; also the `profile` argument of the connection commands.
struct CompatProfile {
  std::string id;
  std::string name;
  std::string base_url;
  std::string api_mode = "auto";
  std::string model;
  std::vector<std::string> models;
  TextMap endpoints;        // endpoint name -> URL
  TextMap headers;          // header name -> value
  TextMap model_protocols;  // model id -> protocol
  bool operator==(const CompatProfile&) const = default;
};

struct CompatPrefs {
  // Mirror of the active profile (or the pre-profile connection).
  std::string name;
  std::string base_url;
  std::string api_mode = "auto";
  std::vector<CompatProfile> profiles;
  std::string active_profile_id;
  bool operator==(const CompatPrefs&) const = default;
};

struct VisionPrefs {
  std::string provider;
  TextMap models;  // provider id -> image model
  bool operator==(const VisionPrefs&) const = default;
};

struct Preset {
  std::string id;
  std::string name;
  std::string text;
  bool operator==(const Preset&) const = default;
};

struct PromptPrefs {
  std::string screenshot;
  std::vector<Preset> custom;
  bool operator==(const PromptPrefs&) const = default;
};

struct MemoryPrefs {
  bool enabled = false;
  std::string provider;
  std::string model;
  bool operator==(const MemoryPrefs&) const = default;
};

struct AgentEntry {
  std::string command;
  std::string workdir;
  std::vector<std::string> extra_args;
  bool operator==(const AgentEntry&) const = default;
};

struct AgentPrefs {
  std::string workdir;
  std::map<std::string, AgentEntry> entries;  // agent id -> entry
  bool operator==(const AgentPrefs&) const = default;
};

struct ToolPrefs {
  std::vector<std::string> allowed;
  std::vector<std::string> disabled;
  bool operator==(const ToolPrefs&) const = default;
};

struct McpServerPref {
  std::string name;
  std::string command;
  std::vector<std::string> args;
  TextMap env;
  bool operator==(const McpServerPref&) const = default;
};

struct McpPrefs {
  std::vector<McpServerPref> servers;
  bool operator==(const McpPrefs&) const = default;
};

// Sections in declaration order, which is also the written order.
struct Config {
  AppPrefs app;
  ModelPrefs models;
  ProviderPrefs providers;
  RecordingPrefs recording;
  HotkeyBindings hotkeys = default_hotkey_bindings();
  MouseBindingPrefs mouse_bindings;
  WindowPrefs window;
  CompatPrefs compat;
  VisionPrefs vision;
  PromptPrefs prompts;
  MemoryPrefs memory;
  AgentPrefs agents;
  ToolPrefs tools;
  McpPrefs mcp;
  bool operator==(const Config&) const = default;
};

inline AppPrefs app_prefs_default() { return {}; }
inline ModelPrefs model_prefs_default() { return {}; }
inline ProviderPrefs provider_prefs_default() { return {}; }
// The default record, used as built (never normalised).
inline Config default_config() { return {}; }
// A deep copy (the record owns all its data).
inline Config clone_config(const Config& config) { return config; }

// The live configuration record behind its lock; readers doing slow work copy it.
struct SharedConfig {
  std::mutex mutex;
  Config record;

  // Reads one value under the lock.
  template <class F>
  auto read(F&& f) {
    std::lock_guard lock(mutex);
    return f(record);
  }
};

}  // namespace nelvo::config
