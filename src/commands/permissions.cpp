#include "commands/permissions.hpp"

#include "base/runtime.hpp"
#include "gate.hpp"
#include "platform/session.hpp"
#include "sys/settings_opener.hpp"

namespace nelvo::commands::permissions {

const char* mic_status_text(sys::MicAccess access) {
  switch (access) {
    case sys::MicAccess::Authorized:
      return "authorized";
    case sys::MicAccess::Denied:
      return "denied";
    case sys::MicAccess::NotDetermined:
      break;
  }
  return "notDetermined";
}

shell::Json permissions_status(state::AppState& s) {
  bool authenticated = s.account_ready.load() && !platform::current_session().token.empty();
  return shell::Json{{"screen", true},
                        {"authenticated", authenticated},
                        {"mic", mic_status_text(s.services.mic.status())},
                        {"onboarding_done", s.read_config([](const config::Config& c) { return c.app.onboarding_done; })}};
}

bool probe_microphone_access(sys::MicConsent& mic) {
  switch (mic.status()) {
    case sys::MicAccess::Authorized:
      return true;
    case sys::MicAccess::Denied:
      return false;
    case sys::MicAccess::NotDetermined:
      break;
  }
  return mic.request();
}

bool permissions_request_mic(state::AppState& s) {
  auto granted = base::spawn_blocking([&s] { return probe_microphone_access(s.services.mic); }).join();
  bool ok = granted && *granted;
  if (ok) s.services.voice.refresh_voice_status();
  return ok;
}

bool permissions_request_screen(shell::Shell& shell, state::AppState& s) {
  auto granted = base::spawn_blocking([] { return true; }).join();
  gate::run_on_main(shell, "permissions_request_screen", [&shell, &s] { gate::reconcile_gate(shell, s); });
  return granted && *granted;
}

base::Result<void> permissions_open_prefs(state::AppState& s, std::string_view section) {
  auto page = section.find("Microphone") != std::string_view::npos ? sys::SettingsPage::Microphone
                                                                  : sys::SettingsPage::Privacy;
  return s.services.settings.open(page);
}

}  // namespace nelvo::commands::permissions
