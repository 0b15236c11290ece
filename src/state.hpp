#pragma once
// The one shared application record. It never changes after registration and
// has no lock of its own: each mutable part carries its own.
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "commands/providers.hpp"
#include "config/config.hpp"
#include "hotkey.hpp"
#include "keystore.hpp"
#include "lib/services.hpp"
#include "llm/factory.hpp"
#include "platform/update_prompt.hpp"
#include "shellenv.hpp"
#include "storage/database.hpp"
#include "sys/folders.hpp"
#include "tools/registry.hpp"
#include "voice_models.hpp"

namespace nelvo::session_lifecycle {
class SessionLifecycle;
}
namespace nelvo::config {
class Publisher;
}
namespace nelvo::privacy {
class DesktopPrivacy;
}
namespace nelvo::capture_control {
class CaptureControl;
}
namespace nelvo::windows {
class WindowPool;
}
namespace nelvo::sherpa_models::manager {
struct SherpaModels;
}
namespace nelvo::sys {
class MicConsent;
class SettingsOpener;
}  // namespace nelvo::sys

namespace nelvo::state {

enum class Gate { NeedsPermission, Main };

// "NeedsPermission" / "Main", as the deep-link warning writes it.
const char* debug_name(Gate gate);
// "needs_permission" / "main", as events carry it.
const char* event_name(Gate gate);

// The side-button record: read by the hook thread without locks.
struct SideButtonState {
  std::chrono::steady_clock::time_point created = std::chrono::steady_clock::now();
  // Low byte: recording phase; upper 56 bits: recording session number.
  std::atomic<uint64_t> recording_word{0};
  std::atomic<uint64_t> recording_deadline_ms{0};
  std::atomic<uint8_t> enabled_mask{0};
  // True while the gate is Main.
  std::atomic<bool> workspace_open{false};
  std::atomic<bool> hook_active{false};
};

// The services of the subsystems this record hands to command handlers.
struct Services {
  lib::WindowsService& windows;
  lib::CaptureService& capture;
  lib::VoiceService& voice;
  lib::AskService& ask;
  sys::MicConsent& mic;
  sys::SettingsOpener& settings;
  const sys::KnownFolders& folders;
};

// The configuration record behind its lock; readers doing slow work copy it.
struct SharedConfig {
  std::mutex mutex;
  config::Config record;
};

struct AppState {
  explicit AppState(Services s) : services(s) {}

  Services services;
  std::shared_ptr<SharedConfig> config = std::make_shared<SharedConfig>();
  keystore::Shared keystore;
  // Where the HTTP chat providers are reached; tests point them at loopback servers.
  llm::PublicBases provider_bases;
  storage::DatabaseHandle db;
  // The current account directory, resolved once at setup.
  std::filesystem::path account_dir;
  std::shared_ptr<session_lifecycle::SessionLifecycle> session_lifecycle;
  std::optional<std::filesystem::path> whisper_cli;
  std::shared_ptr<SideButtonState> side_buttons = std::make_shared<SideButtonState>();
  // The PATH every child program gets, computed on first use.
  shellenv::ShellEnvironment shell_env;
  commands::providers::ModelCatalogCache model_catalogs;
  platform::UpdatePromptState update_prompt;

  std::mutex gate_lock;
  Gate gate = Gate::NeedsPermission;

  std::mutex alert_lock;
  std::optional<nlohmann::json> alert;

  // Held for the whole of a capture start, stop, restart or gate reconcile.
  std::mutex capture_transition;

  std::atomic<bool> account_ready{false};
  std::atomic<bool> workspace_hidden{false};
  std::atomic<bool> hotkey_capture_active{false};
  std::mutex hotkey_capture_lock;
  std::atomic<uint64_t> prefs_request_generation{0};

  // Reads one value of the configuration under its lock.
  template <class F>
  auto read_config(F&& read) {
    std::lock_guard lock(config->mutex);
    return read(config->record);
  }

  // Every save of the configuration goes through this publisher.
  // Lock order: hotkey_capture_lock, config->mutex, registered_hotkeys_lock.
  std::shared_ptr<config::Publisher> config_publisher;
  // The registered global shortcuts; absent while a hotkey capture runs.
  std::mutex registered_hotkeys_lock;
  std::optional<std::vector<hotkey::RegisteredHotkey>> registered_hotkeys;
  // Services of the window, privacy and capture subsystems the configuration
  // commands call; an absent one has nothing to do.
  std::shared_ptr<hotkey::Registrar> hotkey_registrar;
  std::shared_ptr<privacy::DesktopPrivacy> desktop_privacy;
  std::shared_ptr<capture_control::CaptureControl> capture_control;
  std::shared_ptr<windows::WindowPool> window_pool;

  // Voice models: the Whisper and Sherpa stores, built by setup before the
  // record is registered, and the voice enrolment slot (nothing fills it).
  std::shared_ptr<voice_models::WhisperModels> whisper_models;
  std::shared_ptr<sherpa_models::manager::SherpaModels> sherpa_models;
  voice_models::EnrolmentSlot enrolment;

  // ---- Tools: the MCP server map (empty until the first sync) and the tool
  // registry that shares it. This registry has no desktop services, so its
  // built-in tools fail with a text; setup installs one on the system's.
  std::shared_ptr<tools::mcp::ServerMap> mcp_servers = std::make_shared<tools::mcp::ServerMap>();
  std::shared_ptr<tools::ToolRegistry> tools =
      std::make_shared<tools::ToolRegistry>(mcp_servers, tools::builtins::Desktop{});
  // ---- end of tools

  Gate read_gate() {
    std::lock_guard lock(gate_lock);
    return gate;
  }
};

// The managed-state store: the first registration wins and stays for the
// process's life.
class Managed {
 public:
  // False when a record was registered already (the new one is dropped).
  bool manage(std::shared_ptr<AppState> state);
  // Nothing before registration.
  AppState* try_get() const;
  // A handle that keeps the record alive (background tasks); nothing before registration.
  std::shared_ptr<AppState> shared() const;
  // Panics before registration.
  AppState& get() const;

 private:
  mutable std::mutex m_;
  std::shared_ptr<AppState> state_;
};

inline constexpr const char* kAppStateType = "nelvo_lib::state::AppState";

}  // namespace nelvo::state
