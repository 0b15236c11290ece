#include "lib/setup.hpp"

#include <system_error>

#include "base/log.hpp"
#include "config/load.hpp"
#include "config/publish.hpp"
#include "platform/session.hpp"
#include "gate.hpp"
#include "lib/app_services.hpp"
#include "paths.hpp"
#include "session_lifecycle.hpp"
#include "sherpa_models/manager.hpp"
#include "voice_models.hpp"

namespace nelvo::lib {
namespace fs = std::filesystem;

namespace {
constexpr const char* kTarget = "nelvo_lib";
constexpr const char* kWhisperTargetName = "whisper-cli-x86_64-unknown-linux-gnu";
}  // namespace

std::optional<fs::path> current_executable() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p;
}

std::optional<fs::path> find_whisper_cli(const std::optional<fs::path>& executable) {
  if (!executable || !executable->has_parent_path()) return std::nullopt;
  fs::path folder = executable->parent_path();
  fs::path named = folder / kWhisperTargetName;
  std::error_code ec;
  if (fs::is_regular_file(fs::symlink_status(named, ec))) return named;
  return folder / "whisper-cli";
}

base::Result<void> run_setup(shell::Shell& shell, SetupDeps& deps) {
  LOG_INFO(kTarget, "setup: started");
  // Before anything reads the hosted session (the account directory does).
  platform::install_session_backend(deps.folders, deps.protection);
  auto& services = deps.services;
  fs::path account = paths::current_account_dir(deps.folders);
  // The folders are created by their writers; the pages may load files below them.
  shell.allow_asset_directory((account / "audios").string());
  shell.allow_asset_directory((account / "attachments").string());

  auto db = storage::open_at(account);
  if (!db) return std::unexpected(db.error());

  config::Config record = config::load(account);
  if (auto session = platform::current_session(); !session.token.empty()) {
    config::apply_platform_preset(record, session.base_url, session.model);
  }
  std::string accent = record.app.accent;
  if (auto r = services.windows.request_capture_protection(record.window.capture_protection); !r) {
    LOG_WARN(kTarget, "startup capture protection request failed: {}", r.error());
  }

  auto state = std::make_shared<state::AppState>(services);
  state->keystore.store = keystore::load_from(account / "keys.json");
  state->config->record = std::move(record);
  state->db = *db;
  state->account_dir = account;
  state->config_publisher = std::make_shared<config::Publisher>(shell);
  state->session_lifecycle = std::make_shared<session_lifecycle::SessionLifecycle>();
  state->whisper_cli = find_whisper_cli(deps.executable_path());

  // ---- Voice models: both stores are built (their left-over downloads
  // deleted) before the record is registered. Their tasks emit to every window
  // and refresh the speech readiness through this record while it lives.
  auto whisper_store = voice_models::init_whisper_models(account);
  if (!whisper_store) return std::unexpected(whisper_store.error());
  auto sherpa_store = sherpa_models::manager::init_sherpa_models(account);
  if (!sherpa_store) return std::unexpected(sherpa_store.error());
  voice_models::AppHandle voice_app{&shell, [weak = std::weak_ptr<state::AppState>(state)] {
                                      if (auto live = weak.lock()) live->services.voice.refresh_voice_status();
                                    }};
  (*whisper_store)->app.set(voice_app);
  (*sherpa_store)->app.set(voice_app);
  state->whisper_models = std::move(*whisper_store);
  state->sherpa_models = std::move(*sherpa_store);
  // ---- end of voice models

  // ---- Tools: the built-in tools on this desktop's services, sharing the
  // record's (empty) MCP server map.
  state->tools = std::make_shared<tools::ToolRegistry>(state->mcp_servers, tools::builtins::system_desktop(shell));
  // ---- end of tools

  deps.managed.manage(state);
  // A second registration keeps the first record; everything below uses that one.
  state::AppState& s = deps.managed.get();

  if (auto r = services.windows.create_startup_windows(accent); !r) return r;

  if (auto check = services.windows.check_capture_protection(); !check) {
    LOG_WARN(kTarget, "startup capture protection check failed: {}", check.error());
  } else if (*check == ProtectionCheck::NotVerified) {
    LOG_WARN(kTarget, "startup capture protection could not be verified");
  }
  services.windows.spawn_privacy_refresh();
  spawn_agents_probe(shell, deps.managed.shared());
  services.windows.listen_deep_links();
  services.windows.register_tray_handler();
  if (auto r = services.windows.register_hotkeys(); !r) {
    LOG_WARN(kTarget, "startup hotkey registration failed: {}", r.error());
  }
  uint8_t mask = s.read_config([](const config::Config& c) {
    return static_cast<uint8_t>((c.mouse_bindings.xbutton1 == config::MouseBindingAction::Capture ? 1 : 0) |
                                (c.mouse_bindings.xbutton2 == config::MouseBindingAction::Capture ? 2 : 0));
  });
  s.side_buttons->enabled_mask.store(mask);
  if (auto r = services.windows.start_side_buttons(mask); !r) LOG_WARN(kTarget, "mouse bindings: {}", r.error());

  gate::reconcile_gate(shell, s);
  gate::sync_bar_visibility(shell, s);
  services.windows.show_prefs("onboarding", std::nullopt);
  return {};
}

}  // namespace nelvo::lib
