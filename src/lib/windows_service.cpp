#include "lib/windows_service.hpp"

#include "chrome.hpp"
#include "deeplink.hpp"
#include "dispatch.hpp"
#include "windows/build.hpp"
#include "windows/pool.hpp"

namespace nelvo::lib {

using windows::Pool;
using windows::PrefsRequest;
using windows::ProtectionCheck;

AppWindowsService::AppWindowsService(shell::Shell& shell, state::Managed& managed,
                                     std::shared_ptr<privacy::Privacy> privacy,
                                     mouse_bindings::MouseBindingThreads::MakeHook make_hook)
    : shell_(shell), managed_(managed), privacy_(std::move(privacy)), side_buttons_(std::move(make_hook)) {}

base::Result<void> AppWindowsService::request_capture_protection(bool on) {
  auto report = privacy_->request_capture_protection(on);
  if (report.outcome == privacy::CapturePolicyReport::Outcome::Failed) return base::err(report.error);
  return {};
}

base::Result<ProtectionCheck> AppWindowsService::check_capture_protection() {
  auto report = privacy_->check_capture_protection();
  switch (report.outcome) {
    case privacy::CapturePolicyReport::Outcome::Failed: return base::err(report.error);
    case privacy::CapturePolicyReport::Outcome::Unverified: return ProtectionCheck::NotVerified;
    case privacy::CapturePolicyReport::Outcome::Verified: break;
  }
  return ProtectionCheck::Verified;
}

base::Result<void> AppWindowsService::create_startup_windows(const std::string& accent) {
  auto& s = managed_.get();
  auto pool = windows::create_startup_windows(shell_, s.window_host, accent);
  if (!pool) return std::unexpected(pool.error());
  s.window_pool = std::move(*pool);
  return {};
}

void AppWindowsService::spawn_privacy_refresh() { privacy_->spawn_status_refresh(); }

void AppWindowsService::listen_deep_links() {
  shell_.set_deep_link_handler([this](std::vector<std::string> urls) {
    auto* s = managed_.try_get();
    if (!s) return;
    // While the start resumes, links wait for the workspace's gate.
    if (s->start_resume.defer([this, s, urls] { deeplink::handle_open_url(shell_, *s, urls); })) return;
    deeplink::handle_open_url(shell_, *s, urls);
  });
}

void AppWindowsService::register_tray_handler() {
  shell_.set_menu_handler([this](std::string id) {
    if (auto s = managed_.shared()) dispatch::handle_menu_event(shell_, s, id);
  });
  refresh_tray_menu();
}

base::Result<void> AppWindowsService::register_hotkeys() {
  auto& s = managed_.get();
  if (!s.hotkey_registrar) return {};
  auto hotkeys = s.read_config([](const config::Config& c) { return c.hotkeys; });
  return s.registered_hotkeys.write([&](auto& slot) -> base::Result<void> {
    auto registered = hotkey::register_from_config(*s.hotkey_registrar, hotkeys);
    if (!registered) return std::unexpected(registered.error());
    slot = std::move(*registered);
    return {};
  });
}

base::Result<void> AppWindowsService::start_side_buttons(uint8_t mask) {
  auto s = managed_.shared();
  if (!s) return base::err("侧键监听初始化失败。");
  s->side_buttons->enabled_mask.store(mask);
  return mouse_bindings::start(side_buttons_, shell_, s);
}

void AppWindowsService::stop_side_buttons() {
  auto* s = managed_.try_get();
  if (!s) return;
  mouse_bindings::stop(side_buttons_, *s->side_buttons);
  if (Pool* pool = windows::pool_of(s->window_host)) pool->shutdown();
}

void AppWindowsService::refresh_tray_menu() {
  if (auto* s = managed_.try_get()) chrome::refresh_tray_menu(shell_, *s);
}

void AppWindowsService::set_chat_open(bool open) {
  if (auto* s = managed_.try_get()) {
    windows::in_pool_on_main(s->window_host, "windows::set_chat_open",
                             [open](Pool& pool) { windows::set_chat_open(pool, open); });
  }
}

void AppWindowsService::dismiss_alert() {
  if (auto* s = managed_.try_get()) {
    windows::in_pool_on_main(s->window_host, "windows::pool::dismiss_alert", windows::pool::dismiss_alert);
  }
}

void AppWindowsService::show_alert() {
  if (auto* s = managed_.try_get()) {
    windows::in_pool_on_main(s->window_host, "windows::show_alert", windows::show_alert);
  }
}

std::string AppWindowsService::prefs_mode() {
  auto* s = managed_.try_get();
  Pool* pool = s ? windows::pool_of(s->window_host) : nullptr;
  if (!pool) return "";
  std::lock_guard lock(pool->mutex());
  return pool->shown_prefs_mode;
}

void AppWindowsService::show_prefs(const std::string& mode, std::optional<std::string> section) {
  if (auto* s = managed_.try_get()) windows::pool::show_prefs(shell_, s->window_host, mode, std::move(section));
}

void AppWindowsService::request_prefs_window() {
  if (auto* s = managed_.try_get()) {
    windows::pool::request_prefs_window(shell_, s->window_host, PrefsRequest{false, "", ""});
  }
}

}  // namespace nelvo::lib
