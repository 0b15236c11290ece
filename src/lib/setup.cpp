#include "lib/setup.hpp"

#include <system_error>

#include "ask/screen_source.hpp"
#include "base/log.hpp"
#include "config/load.hpp"
#include "config/publish.hpp"
#include "platform/account.hpp"
#include "platform/session.hpp"
#include "fonts.hpp"
#include "gate.hpp"
#include "lib/app_services.hpp"
#include "paths.hpp"
#include "session_lifecycle.hpp"
#include "sherpa_models/catalog.hpp"
#include "sherpa_models/manager.hpp"
#include "stt/factory.hpp"
#include "voice_models.hpp"

namespace nelvo::lib {
namespace fs = std::filesystem;

namespace {

// What the speech factory and readiness ask of the two voice-model stores.
stt::ModelLookups speech_model_lookups(const std::filesystem::path& account) {
  const auto whisper_home = voice_models::whisper_dir(account);
  const auto sherpa_root = sherpa_models::catalog::models_dir(account);
  stt::ModelLookups m;
  m.find_whisper_cli = [whisper_home](const std::optional<std::filesystem::path>& side) {
    auto found = voice_models::find_whisper_cli(side, whisper_home);
    return found ? std::optional<std::filesystem::path>(found->path) : std::nullopt;
  };
  m.resolve_model_file = [](const std::string& model) { return voice_models::resolve_model_file(model); };
  m.installed_models = [whisper_home] { return voice_models::installed_models(whisper_home / "models"); };
  m.whisper_models_root = [whisper_home] { return whisper_home / "models"; };
  m.sherpa_stt_model_exists = [](const std::string& model) {
    return sherpa_models::catalog::find_stt_model(model) != nullptr;
  };
  m.sherpa_stt_model_installed = [](const std::filesystem::path& root, const std::string& model) {
    const auto* entry = sherpa_models::catalog::find_stt_model(model);
    return entry && sherpa_models::manager::is_installed(root, *entry);
  };
  m.speaker_model_path = [sherpa_root] { return sherpa_models::catalog::speaker_model_path(sherpa_root); };
  return m;
}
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

void load_hosted_session(const sys::KnownFolders& folders, sys::DataProtection& protection) {
  platform::replace_session(platform::read_stored_session({folders, protection}));
}

base::Result<void> run_setup(shell::Shell& shell, SetupDeps& deps) {
  LOG_INFO(kTarget, "setup: started");
  auto& services = deps.services;
  fs::path account = paths::current_account_dir(deps.folders);
  // The folders are created by their writers; the pages may load files below them.
  for (const char* folder : {"audios", "attachments"}) {
    if (auto allowed = shell.allow_asset_directory((account / folder).string()); !allowed) return allowed;
  }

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
  state->desktop_privacy = deps.desktop_privacy;
  state->hotkey_registrar = deps.hotkey_registrar;
  if (deps.screen_capture) deps.screen_capture(*state);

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
  state->speech_models = speech_model_lookups(account);
  // ---- end of voice models

  // ---- Tools: the built-in tools on this desktop's services, sharing the
  // record's (empty) MCP server map; the screenshot tool takes its frame from
  // the ask runs' screen source once screen capture provides one. Ask runs
  // reach the tools through the tool host.
  auto desktop = tools::builtins::system_desktop(shell);
  desktop.screen_frame = [&s = *state]() -> std::optional<std::string> {
    if (!s.screen_source) return std::nullopt;
    return s.screen_source->screenshot_jpeg(base::never_cancelled());
  };
  state->tools = std::make_shared<tools::ToolRegistry>(state->mcp_servers, std::move(desktop));
  state->ask_tools = std::make_shared<AppToolHost>(*state);
  // ---- end of tools

  deps.managed.manage(state);
  // A second registration keeps the first record; everything below uses that one.
  state::AppState& s = deps.managed.get();
  // A stored session is resumed now, while the pages load, rather than once
  // the sign-in view has mounted and asked.
  start_resume::Resume resume;
  if (!platform::current_session().token.empty()) {
    resume = [&shell, keep = deps.managed.shared()](const base::CancellationToken& stop) {
      AppPlatformHost host(shell, *keep);
      return platform::platform_resume(host, stop);
    };
  }
  s.start_resume.begin(shell, deps.managed.shell_work(), std::move(resume));

  if (auto r = services.windows.create_startup_windows(accent); !r) return r;

  if (auto check = services.windows.check_capture_protection(); !check) {
    LOG_WARN(kTarget, "startup capture protection check failed: {}", check.error());
  } else if (*check == windows::ProtectionCheck::NotVerified) {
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
  fonts::warn_without_chinese_font();
  return {};
}

}  // namespace nelvo::lib
