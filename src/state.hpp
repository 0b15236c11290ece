#pragma once
// The one shared application record. It never changes after registration and
// has no lock of its own: each mutable part carries its own.
//
// Lock order, the one place it is written down: a holder of one lock takes
// only locks further down this list.
//   platform_operation_lock (held for a whole account operation)
//   voice_lock (held by a voice command until its events are out)
//   the listen session slot, the listen runtime slot
//   a listen runtime's transcript lock, then its session's assembler lock
//   hotkey_capture_lock
//   capture_transition (held for a whole capture start, stop, restart or reconcile)
//   the window-pool lock
//   config
//   keystore (the key-store commands release config before they take it)
//   registered_hotkeys
//   gate, alert
//   the database, the listen status, the answer record, the dictation status
//     (each briefly, never two at once)
// The echo-history, recorder and accurate-state locks of listening are taken alone.
// The model-catalogue and update-prompt locks are taken alone. The
// session-lifecycle mutex is never held while the database mutex is taken; the
// database mutex is held for one statement or one transaction, never across
// network or other slow work.
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "ask/runtime.hpp"
#include "ask/service.hpp"
#include "capture_control.hpp"
#include "config/config.hpp"
#include "dictation/mod.hpp"
#include "hotkey.hpp"
#include "keystore.hpp"
#include "listen/mod.hpp"
#include "listen/service.hpp"
#include "listen/sources.hpp"
#include "llm/catalog_cache.hpp"
#include "llm/factory.hpp"
#include "platform/local_service.hpp"
#include "platform/update_prompt.hpp"
#include "shellenv.hpp"
#include "start_resume.hpp"
#include "storage/database.hpp"
#include "stt/factory.hpp"
#include "sys/data_protection.hpp"
#include "sys/folders.hpp"
#include "tools/registry.hpp"
#include "voice_models.hpp"
#include "windows/host.hpp"
#include "windows/region.hpp"
#include "windows/service.hpp"

namespace nelvo::session_lifecycle {
class SessionLifecycle;
}
namespace nelvo::config {
class Publisher;
}
namespace nelvo::privacy {
class DesktopPrivacy;
}
namespace nelvo::windows {
class WindowPool;
}
namespace nelvo::sherpa_models::manager {
struct SherpaModels;
}
namespace nelvo::ask {
class ToolHost;
class ScreenSource;
}  // namespace nelvo::ask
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
  // The last recording session handed out.
  std::atomic<uint64_t> session_counter{0};
  // Low byte: recording phase; upper 56 bits: recording session number.
  std::atomic<uint64_t> recording_word{0};
  std::atomic<uint64_t> recording_deadline_ms{0};
  std::atomic<uint8_t> enabled_mask{0};
  // True while the gate is Main.
  std::atomic<bool> workspace_open{false};
  std::atomic<bool> hook_active{false};
};

// A value and the lock that guards it: the value is reached only inside the
// callable, with the lock held. Results leave by value.
template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}

  template <class F>
  auto read(F&& f) const {
    std::lock_guard lock(m_);
    return std::forward<F>(f)(std::as_const(value_));
  }
  template <class F>
  auto write(F&& f) {
    std::lock_guard lock(m_);
    return std::forward<F>(f)(value_);
  }
  // Reads only when the lock is free at once; nothing when another holds it.
  template <class F>
  auto try_read(F&& f) const -> std::optional<decltype(f(std::declval<const T&>()))> {
    std::unique_lock lock(m_, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    return std::forward<F>(f)(std::as_const(value_));
  }

 private:
  mutable std::mutex m_;
  T value_{};
};

// The services of the subsystems this record hands to command handlers.
struct Services {
  windows::WindowsService& windows;
  capture_control::CaptureService& capture;
  listen::VoiceService& voice;
  ask::AskService& ask;
  sys::MicConsent& mic;
  sys::SettingsOpener& settings;
  const sys::KnownFolders& folders;
  // Seals the stored hosted session.
  sys::DataProtection& protection;
};

struct AppState;

// The window set's view of the record it belongs to.
class WindowHost final : public windows::Host {
 public:
  explicit WindowHost(AppState& s) : s_(s) {}

  bool signed_in() override;
  bool gate_main() override;
  std::atomic<bool>& workspace_hidden() override;
  std::atomic<uint64_t>& prefs_request_generation() override;
  config::SharedConfig& config() override;
  windows::WindowsService& service() override;
  windows::WindowPool* window_pool() override;
  privacy::DesktopPrivacy* desktop_privacy() override;
  std::shared_ptr<windows::region::WrittenCaptureState> written() override;
  void sync_bar_visibility(shell::Shell& shell) override;
  void save_bar_position(shell::Shell& shell) override;
  void refresh_tray_menu(shell::Shell& shell) override;
  bool until_resumed(std::function<void()> job) override;
  void end_start_resume() override;

 private:
  AppState& s_;
};

struct AppState {
  explicit AppState(Services s) : services(s) {}

  Services services;
  // What the window set is handed in place of this record.
  WindowHost window_host{*this};
  std::shared_ptr<config::SharedConfig> config = std::make_shared<config::SharedConfig>();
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
  llm::ModelCatalogCache model_catalogs;
  platform::UpdatePromptState update_prompt;
  // The account service the program runs itself (absent for a team build),
  // and the one model pull into its Ollama that may run.
  std::shared_ptr<platform::LocalService> local_service;
  Guarded<std::optional<base::CancellationToken>> model_pull;

  Guarded<Gate> gate{Gate::NeedsPermission};
  // The payload of the alert currently shown.
  Guarded<std::optional<nlohmann::json>> alert;

  // Held for the whole of a capture start, stop, restart or gate reconcile.
  std::mutex capture_transition;
  // Held for the whole of each account operation that rewrites the hosted session.
  std::mutex platform_operation_lock;

  std::atomic<bool> account_ready{false};
  std::atomic<bool> workspace_hidden{false};
  std::atomic<bool> hotkey_capture_active{false};
  std::mutex hotkey_capture_lock;
  std::atomic<uint64_t> prefs_request_generation{0};
  // Whether the start's resume has ended, and what waits for it.
  start_resume::StartResume start_resume;

  // Reads one value of the configuration under its lock.
  template <class F>
  auto read_config(F&& read) {
    return config->read(std::forward<F>(read));
  }

  // Every save of the configuration goes through this publisher.
  std::shared_ptr<config::Publisher> config_publisher;
  // The registered global shortcuts; absent while a hotkey capture runs.
  Guarded<std::optional<std::vector<hotkey::RegisteredHotkey>>> registered_hotkeys;
  // Services of the window, privacy and capture subsystems the configuration
  // commands call; an absent one has nothing to do.
  std::shared_ptr<hotkey::Registrar> hotkey_registrar;
  std::shared_ptr<privacy::DesktopPrivacy> desktop_privacy;
  std::shared_ptr<capture_control::CaptureControl> capture_control;
  std::shared_ptr<windows::WindowPool> window_pool;

  // Screen capture: what captures need (absent where nothing can be
  // captured), the capture slot, the ring of recent screenshots the ask
  // context shares, and written mode's selection state.
  std::shared_ptr<capture::windows::CaptureDesktop> capture_desktop;
  capture_control::CaptureSlot capture_slot;
  std::shared_ptr<capture_control::SharedRing> frame_ring = std::make_shared<capture_control::SharedRing>();
  std::shared_ptr<windows::region::WrittenCaptureState> written =
      std::make_shared<windows::region::WrittenCaptureState>();

  // Voice models: the Whisper and Sherpa stores, built by setup before the
  // record is registered, and the voice enrolment slot (nothing fills it).
  std::shared_ptr<voice_models::WhisperModels> whisper_models;
  std::shared_ptr<sherpa_models::manager::SherpaModels> sherpa_models;
  voice_models::EnrolmentSlot enrolment;

  // Audio, speech recognition and dictation.
  // The dictation slot: its status, the start generation and the running dictation.
  std::shared_ptr<dictation::DictationSlot> dictation = std::make_shared<dictation::DictationSlot>();
  // Where the speech services are reached; tests point them at loopback servers.
  stt::Endpoints speech_endpoints;
  // The voice-model stores' answers the speech factory and readiness need.
  stt::ModelLookups speech_models;

  // The ask pipeline: its runtime (runs, pending tool calls, refused send,
  // counter), the two locks its background jobs take (a: memory extraction,
  // b: compaction), and what a run asks of the tools and of screen capture
  // (absent until those subsystems fill them).
  std::shared_ptr<ask::AskRuntime> ask_runtime = std::make_shared<ask::AskRuntime>();
  std::shared_ptr<std::timed_mutex> background_lock_a = std::make_shared<std::timed_mutex>();
  std::shared_ptr<std::timed_mutex> background_lock_b = std::make_shared<std::timed_mutex>();
  std::shared_ptr<ask::ToolHost> ask_tools;
  std::shared_ptr<ask::ScreenSource> screen_source;

  // ---- Tools: the MCP server map (empty until the first sync) and the tool
  // registry that shares it. This registry has no desktop services, so its
  // built-in tools fail with a text; setup installs one on the system's.
  std::shared_ptr<tools::mcp::ServerMap> mcp_servers = std::make_shared<tools::mcp::ServerMap>();
  std::shared_ptr<tools::ToolRegistry> tools =
      std::make_shared<tools::ToolRegistry>(mcp_servers, tools::builtins::Desktop{});
  // ---- end of tools

  // Meeting listening: the listen slot (status, answer record, generation,
  // session and runtime slots) and the voice control lock.
  std::shared_ptr<listen::ListenSlot> listen = std::make_shared<listen::ListenSlot>();
  std::mutex voice_lock;
  // Where listening gets its sources and speech providers; an empty member
  // uses PulseAudio or the speech factory. Tests script them.
  listen::Backend listen_backend;

  Gate read_gate() const {
    return gate.read([](Gate g) { return g; });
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
  // Detached work that holds the shell (the page calls' tasks, the privacy
  // refresh): closed at exit, before the shell goes.
  base::WorkGroup& shell_work() { return shell_work_; }

 private:
  base::WorkGroup shell_work_;
  mutable std::mutex m_;
  std::shared_ptr<AppState> state_;
};

inline constexpr const char* kAppStateType = "nelvo_lib::state::AppState";

}  // namespace nelvo::state
