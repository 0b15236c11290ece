// The configuration commands that change live state beside the record:
// config_set, the hotkey capture, re-registration and the settings reset.
#include <fmt/format.h>

#include "base/log.hpp"
#include "base/panic.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "commands/config.hpp"
#include "commands/presets.hpp"
#include "config/json.hpp"
#include "config/load.hpp"
#include "config/normalize.hpp"
#include "config/publish.hpp"
#include "gate.hpp"
#include "platform/session.hpp"
#include "state.hpp"

namespace nelvo::commands::config {
namespace {

namespace cfg = nelvo::config;
constexpr const char* kTarget = "nelvo_lib::commands::config";
constexpr const char* kHotkeyTarget = "nelvo_lib::hotkey";
constexpr const char* kDispatchTarget = "nelvo_lib::dispatch";
constexpr const char* kResetBusy = "请先保存或取消快捷键录入，再恢复默认设置。";

// Stand-ins for services a build has not wired: nothing registered, nothing to protect or capture.
class NoRegistrar : public hotkey::Registrar {
 public:
  void fresh_context() override {}
  base::Result<void> register_binding(const hotkey::Binding&) override { return {}; }
  base::Result<void> unregister(const hotkey::Shortcut&) override { return {}; }
};

hotkey::Registrar& registrar(state::AppState& s) {
  static NoRegistrar none;
  return s.hotkey_registrar ? *s.hotkey_registrar : none;
}

// Call with the configuration lock held.
base::Result<cfg::SavedConfig> save_locked(state::AppState& s, const Config& record) {
  if (!s.config_publisher) base::panic("configuration saved before setup installed its publisher");
  return s.config_publisher->save(record, cfg::config_path(s.account_dir));
}

Config live_copy(state::AppState& s) {
  std::lock_guard lock(s.config->mutex);
  return cfg::clone_config(s.config->record);
}

// Call with the configuration lock held: the record becomes live with its side-button mask.
void install_locked(state::AppState& s, Config record) {
  s.config->record = std::move(record);
  s.side_buttons->enabled_mask.store(capture_mask(s.config->record));
}

void refresh_tray(state::AppState& s) { s.services.windows.refresh_tray_menu(); }

void set_click_through_off(state::AppState& s, const char* target, const char* what) {
  if (!s.desktop_privacy) return;
  if (auto r = s.desktop_privacy->set_click_through(false); !r) LOG_WARN(target, "{}: {}", what, r.error());
}

// A running capture started again so it picks up the new frame rate.
void restart_capture(state::AppState& s) {
  std::lock_guard transition(s.capture_transition);
  auto capture = s.capture_control;
  if (!capture) return;
  auto running = capture->running_record();
  if (!running) return;
  base::Result<capture_control::RestartRecord> source = *running;
  if (!running->target) {
    source = capture->primary_display();
  } else if (running->pick_id) {
    source = capture->resolve_pick(*running->pick_id);
  }
  if (!source) {
    LOG_WARN(kTarget, "capture: restart source failed: {}", source.error());
    return;
  }
  capture->stop_capture();
  capture->start_capture(*source);
}

base::Result<Config> set_hotkey(state::AppState& s, std::string_view key, const Json& value) {
  std::lock_guard capture_lock(s.hotkey_capture_lock);
  std::string action(key.substr(8));
  if (!hotkey::default_bindings().contains(action)) return base::err("unknown hotkey action " + cfg::quoted(action));
  if (!value.is_string()) return base::err("hotkey binding must be a string");
  std::string text = base::text::trim(value.get<std::string>());
  std::optional<hotkey::Shortcut> shortcut;
  if (!text.empty()) {
    shortcut = hotkey::normalize_accelerator(text);
    if (!shortcut) return base::err("accelerator " + cfg::quoted(text) + " doesn't parse");
  }

  std::unique_lock lock(s.config->mutex);
  if (shortcut) {
    for (const auto& [name, accelerator] : s.config->record.hotkeys) {
      if (name == action) continue;
      auto other = hotkey::normalize_accelerator(accelerator);
      if (other && *other == *shortcut) return base::err("该组合已分配给「" + name + "」，请先更换另一项快捷键。");
    }
  }
  std::optional<std::string> previous;
  if (auto it = s.config->record.hotkeys.find(action); it != s.config->record.hotkeys.end()) previous = it->second;
  Config copy = cfg::clone_config(s.config->record);
  copy.hotkeys[action] = text;
  auto saved = save_locked(s, copy);
  if (!saved) return std::unexpected(saved.error());
  install_locked(s, std::move(copy));
  lock.unlock();

  const bool capturing = s.hotkey_capture_active.load();
  auto registered = capturing ? resume_global_hotkeys(s) : reregister_hotkeys(s);
  if (!registered) {
    const std::string& error = registered.error();
    if (auto rolled = persist_hotkey_binding(s, action, previous); !rolled) {
      LOG_WARN(kTarget, "hotkey binding rollback failed: {}", rolled.error());
      return base::err(error + "；新设置无法回滚到磁盘，请检查配置文件。");
    }
    if (!capturing) {
      if (auto again = reregister_hotkeys(s); !again) {
        LOG_WARN(kTarget, "hotkey config rollback could not fully restore bindings: {}", again.error());
      }
    }
    return base::err(error);
  }
  Config answer = live_copy(s);
  s.config_publisher->announce(*saved);
  refresh_tray(s);
  return answer;
}

}  // namespace

base::Result<Config> apply_config_key(shell::Shell& shell, state::AppState& s, std::string_view key,
                                      const Json& value) {
  bool signed_in = !platform::current_session().base_url.empty();
  if (auto refusal = signed_in_restriction(key, value, signed_in)) return base::err(*refusal);
  if (key.starts_with("hotkeys.")) return set_hotkey(s, key, value);

  std::unique_lock lock(s.config->mutex);
  Config copy = cfg::clone_config(s.config->record);
  const uint32_t old_fps = copy.recording.fps;
  const bool old_onboarding = copy.app.onboarding_done;
  if (auto applied = apply_key_to_copy(copy, key, value); !applied) return std::unexpected(applied.error());
  auto saved = save_locked(s, copy);
  if (!saved) return std::unexpected(saved.error());
  const bool fps_changed = copy.recording.fps != old_fps;
  const bool onboarding_changed = copy.app.onboarding_done != old_onboarding;
  install_locked(s, std::move(copy));
  lock.unlock();

  if (fps_changed) restart_capture(s);
  if (onboarding_changed) {
    gate::run_on_main(shell, "config_set", [&shell, &s] {
      gate::reconcile_gate(shell, s);
      gate::sync_bar_visibility(shell, s);
    });
  }
  Config answer = live_copy(s);
  s.config_publisher->announce(*saved);
  if (key == "models.stt_provider" || key == "models.stt_model") s.services.voice.refresh_voice_status();
  refresh_tray(s);
  return answer;
}

base::Result<Config> persist_hotkey_binding(state::AppState& s, std::string_view action,
                                            const std::optional<std::string>& previous) {
  std::lock_guard lock(s.config->mutex);
  Config copy = cfg::clone_config(s.config->record);
  if (previous) {
    copy.hotkeys[std::string(action)] = *previous;
  } else {
    copy.hotkeys.erase(std::string(action));
  }
  auto saved = save_locked(s, copy);
  if (!saved) return std::unexpected(saved.error());
  s.config->record = cfg::clone_config(copy);
  return copy;
}

base::Result<void> hotkey_capture_start(state::AppState& s) {
  std::lock_guard capture_lock(s.hotkey_capture_lock);
  bool expected = false;
  if (!s.hotkey_capture_active.compare_exchange_strong(expected, true)) return base::err("快捷键录入已经开始。");
  auto taken = s.registered_hotkeys.write([](auto& registered) { return std::exchange(registered, std::nullopt); });
  for (const auto& entry : taken.value_or(std::vector<hotkey::RegisteredHotkey>{})) {
    if (auto r = registrar(s).unregister(entry.shortcut); !r) {
      LOG_WARN(kHotkeyTarget, "hotkey: unregister {} failed: {}", entry.shortcut.text, r.error());
    }
  }
  refresh_tray(s);
  return {};
}

base::Result<void> hotkey_capture_cancel(state::AppState& s) {
  std::lock_guard capture_lock(s.hotkey_capture_lock);
  return resume_global_hotkeys(s);
}

base::Result<void> resume_global_hotkeys(state::AppState& s) {
  if (!s.hotkey_capture_active.load()) return {};
  auto hotkeys = live_copy(s).hotkeys;
  auto resumed = s.registered_hotkeys.write([&](auto& current) -> base::Result<void> {
    auto registered = hotkey::register_from_config(registrar(s), hotkeys);
    if (!registered) return std::unexpected(registered.error());
    current = std::move(*registered);
    s.hotkey_capture_active.store(false);
    return {};
  });
  if (!resumed) {
    LOG_WARN(kTarget, "could not resume global hotkeys: {}", resumed.error());
    return base::err("全局快捷键恢复失败，请重试：" + resumed.error());
  }
  refresh_tray(s);
  return {};
}

namespace {

struct Swapped {
  base::Result<void> registered;
  bool can_recover = false;
};

// Under the registrations' lock: registers what the configuration adds, drops
// what it removes and keeps the rest; a failed registration puts the removed back.
Swapped swap_registrations(state::AppState& s, std::optional<std::vector<hotkey::RegisteredHotkey>>& current,
                           const cfg::TextMap& hotkeys) {
  auto old = std::exchange(current, std::nullopt).value_or(std::vector<hotkey::RegisteredHotkey>{});
  auto wanted = hotkey::bindings_from_config(hotkeys);

  auto contains = [](const auto& list, const hotkey::Binding& b) {
    return std::find(list.begin(), list.end(), b) != list.end();
  };
  std::vector<hotkey::RegisteredHotkey> unchanged, removed;
  for (auto& entry : old) (contains(wanted, entry) ? unchanged : removed).push_back(entry);
  std::vector<hotkey::Binding> added;
  for (auto& binding : wanted) {
    if (!contains(old, binding)) added.push_back(binding);
  }

  auto& reg = registrar(s);
  for (const auto& entry : removed) {
    if (auto r = reg.unregister(entry.shortcut); !r) {
      LOG_WARN(kHotkeyTarget, "hotkey: unregister {} failed: {}", entry.shortcut.text, r.error());
    }
  }
  std::vector<hotkey::RegisteredHotkey> now = unchanged;
  auto registered = hotkey::register_bindings(reg, added);
  if (registered) {
    now.insert(now.end(), registered->begin(), registered->end());
  } else {
    // Put back what this swap took away, within the same fresh context.
    for (const auto& entry : removed) {
      if (auto r = reg.register_binding(entry); r) {
        now.push_back(entry);
      } else {
        LOG_WARN(kHotkeyTarget, "hotkey: rollback re-register {} failed: {}", entry.shortcut.text, r.error());
      }
    }
    LOG_WARN(kDispatchTarget, "hotkey swap failed: {}", registered.error());
  }
  Swapped out;
  for (const auto& entry : now) out.can_recover = out.can_recover || entry.action == hotkey::HotkeyAction::RecoverInteraction;
  if (!registered) out.registered = std::unexpected(registered.error());
  current = std::move(now);
  return out;
}

}  // namespace

base::Result<void> reregister_hotkeys(state::AppState& s) {
  if (s.hotkey_capture_active.load()) return base::err("请先结束快捷键录入，再保存快捷键设置。");
  auto hotkeys = live_copy(s).hotkeys;
  Swapped swapped = s.registered_hotkeys.write([&](auto& current) { return swap_registrations(s, current, hotkeys); });

  // Without the recovery shortcut a click-through bar could never be clicked again.
  if (!swapped.can_recover) set_click_through_off(s, kDispatchTarget, "restoring mouse interaction after hotkey failure");
  refresh_tray(s);
  if (!swapped.registered) return base::err("快捷键未能注册，已尝试恢复原设置：" + swapped.registered.error());
  return {};
}

// ---- Settings reset

void rollback_reset_if_unchanged(Config& live, const Config& before, const Config& reset) {
  auto field = [](auto& l, const auto& b, const auto& r) {
    if (l == r) l = b;
  };
  field(live.app.appearance, before.app.appearance, reset.app.appearance);
  field(live.app.accent, before.app.accent, reset.app.accent);
  field(live.app.main_language, before.app.main_language, reset.app.main_language);
  field(live.window.bar_x, before.window.bar_x, reset.window.bar_x);
  field(live.window.bar_y, before.window.bar_y, reset.window.bar_y);
  field(live.window.bar_locked, before.window.bar_locked, reset.window.bar_locked);
  field(live.window.capture_protection, before.window.capture_protection, reset.window.capture_protection);
  field(live.window.opacity, before.window.opacity, reset.window.opacity);
  field(live.window.backgroundless, before.window.backgroundless, reset.window.backgroundless);
  field(live.mouse_bindings.xbutton1, before.mouse_bindings.xbutton1, reset.mouse_bindings.xbutton1);
  field(live.mouse_bindings.xbutton2, before.mouse_bindings.xbutton2, reset.mouse_bindings.xbutton2);
  for (const auto& [name, accelerator] : reset.hotkeys) {
    auto it = live.hotkeys.find(name);
    if (it == live.hotkeys.end() || it->second != accelerator) continue;
    if (auto old = before.hotkeys.find(name); old != before.hotkeys.end()) {
      it->second = old->second;
    } else {
      live.hotkeys.erase(it);
    }
  }
}

base::Result<privacy::PrivacyStatus> apply_capture_protection(state::AppState& s, bool enabled, bool click_through) {
  if (!s.desktop_privacy) return privacy::PrivacyStatus{};
  auto policy = s.desktop_privacy->apply_capture_policy(enabled);
  auto passthrough = s.desktop_privacy->set_click_through(click_through);
  switch (policy.outcome) {
    case CapturePolicyReport::Outcome::Failed:
      return base::err("X11 could not apply capture protection. Try again.");
    case CapturePolicyReport::Outcome::Unverified:
      return base::err(fmt::format(
          "X11 capture protection could not be verified for {} of {} windows. The requested setting is "
          "retained; retry or check its status.",
          policy.failed_count, policy.window_count));
    case CapturePolicyReport::Outcome::Verified:
      break;
  }
  if (!passthrough) return std::unexpected(passthrough.error());
  return s.desktop_privacy->status();
}

base::Result<void> schedule_desktop_privacy_reset(shell::Shell& shell, state::AppState& s, bool enabled) {
  auto [tx, rx] = base::channel<base::Result<void>>(1);
  auto posted = shell.run_on_main([tx = std::move(tx), &s, enabled]() mutable {
    auto applied = apply_capture_protection(s, enabled, false);
    tx.try_send(applied ? base::Result<void>{} : base::Result<void>(std::unexpected(applied.error())));
  });
  if (!posted) return base::err("无法调度桌面隐私重置，请重试。");
  auto outcome = rx.recv();
  if (!outcome) return base::err("桌面隐私重置未完成，请重试。");
  return *outcome;
}

base::Result<std::string> config_reset_operational_preferences(shell::Shell& shell, state::AppState& s) {
  if (s.hotkey_capture_active.load()) return base::err(kResetBusy);
  bool old_protection = live_copy(s).window.capture_protection;
  const bool new_protection = cfg::default_config().window.capture_protection;
  auto restore = [&](bool protection) { (void)schedule_desktop_privacy_reset(shell, s, protection); };

  if (auto applied = schedule_desktop_privacy_reset(shell, s, new_protection); !applied) {
    restore(old_protection);
    return std::unexpected(applied.error());
  }
  std::unique_lock capture_lock(s.hotkey_capture_lock);
  if (s.hotkey_capture_active.load()) {
    capture_lock.unlock();
    restore(old_protection);
    return base::err(kResetBusy);
  }

  std::unique_lock lock(s.config->mutex);
  const Config before = cfg::clone_config(s.config->record);
  Config reset = cfg::clone_config(before);
  reset_operational_preferences(reset);
  auto saved = save_locked(s, reset);
  if (!saved) {
    lock.unlock();
    capture_lock.unlock();
    restore(old_protection);
    return std::unexpected(saved.error());
  }
  install_locked(s, cfg::clone_config(reset));
  lock.unlock();

  if (auto swapped = reregister_hotkeys(s); !swapped) {
    lock.lock();
    Config rolled = cfg::clone_config(s.config->record);
    rollback_reset_if_unchanged(rolled, before, reset);
    if (auto resaved = save_locked(s, rolled); resaved) {
      install_locked(s, std::move(rolled));
    } else {
      LOG_WARN(kTarget, "settings reset persistence rollback failed: {}", resaved.error());
    }
    // When the rollback could not be saved the live record keeps the reset's
    // protection; the windows follow the live record, not the old value.
    const bool live_protection = s.config->record.window.capture_protection;
    lock.unlock();
    if (auto again = reregister_hotkeys(s); !again) {
      LOG_WARN(kTarget, "settings reset could not fully restore old hotkeys: {}", again.error());
    }
    capture_lock.unlock();
    restore(live_protection);
    return std::unexpected(swapped.error());
  }
  capture_lock.unlock();

  gate::run_on_main(shell, "settings_reset_operational_preferences", [&s] {
    if (s.window_pool) {
      std::lock_guard pool_lock(s.window_pool->mutex());
      s.window_pool->recenter_bar();
    }
    refresh_tray(s);
  });
  Config answer = live_copy(s);
  s.config_publisher->announce(*saved);
  return cfg::to_json_string(answer);
}

}  // namespace nelvo::commands::config
