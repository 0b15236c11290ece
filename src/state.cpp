#include "state.hpp"

#include "base/panic.hpp"
#include "chrome.hpp"
#include "gate.hpp"
#include "platform/session.hpp"
#include "privacy.hpp"
#include "windows/pool.hpp"

namespace nelvo::state {

const char* debug_name(Gate gate) { return gate == Gate::Main ? "Main" : "NeedsPermission"; }
const char* event_name(Gate gate) { return gate == Gate::Main ? "main" : "needs_permission"; }

bool WindowHost::signed_in() { return s_.account_ready.load() && !platform::current_session().token.empty(); }
bool WindowHost::gate_main() { return s_.read_gate() == Gate::Main; }
std::atomic<bool>& WindowHost::workspace_hidden() { return s_.workspace_hidden; }
std::atomic<uint64_t>& WindowHost::prefs_request_generation() { return s_.prefs_request_generation; }
config::SharedConfig& WindowHost::config() { return *s_.config; }
windows::WindowsService& WindowHost::service() { return s_.services.windows; }
windows::WindowPool* WindowHost::window_pool() { return s_.window_pool.get(); }
privacy::DesktopPrivacy* WindowHost::desktop_privacy() { return s_.desktop_privacy.get(); }
std::shared_ptr<windows::region::WrittenCaptureState> WindowHost::written() { return s_.written; }
void WindowHost::sync_bar_visibility(shell::Shell& shell) { gate::sync_bar_visibility(shell, s_); }
void WindowHost::save_bar_position(shell::Shell& shell) { chrome::save_bar_position(shell, s_); }
void WindowHost::refresh_tray_menu(shell::Shell& shell) { chrome::refresh_tray_menu(shell, s_); }
bool WindowHost::until_resumed(std::function<void()> job) { return s_.start_resume.defer(std::move(job)); }
void WindowHost::end_start_resume() { s_.start_resume.end(); }

bool Managed::manage(std::shared_ptr<AppState> state) {
  std::lock_guard lock(m_);
  if (state_) return false;
  state_ = std::move(state);
  return true;
}

AppState* Managed::try_get() const {
  std::lock_guard lock(m_);
  return state_.get();
}

std::shared_ptr<AppState> Managed::shared() const {
  std::lock_guard lock(m_);
  return state_;
}

AppState& Managed::get() const {
  AppState* s = try_get();
  if (!s) base::panic(std::string("state() called before manage() for ") + kAppStateType);
  return *s;
}

}  // namespace nelvo::state
