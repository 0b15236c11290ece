#include "gate.hpp"

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "platform/session.hpp"
#include "state.hpp"
#include "windows/pool.hpp"
#include "windows/reveal.hpp"

namespace nelvo::gate {
namespace {
constexpr const char* kTarget = "nelvo_lib::gate";

bool session_has_token() { return !platform::current_session().token.empty(); }

bool onboarding_done(state::AppState& s) {
  return s.read_config([](const config::Config& c) { return c.app.onboarding_done; });
}

state::Gate compute(state::AppState& s) {
  if (!s.account_ready.load()) return state::Gate::NeedsPermission;
  if (!session_has_token()) return state::Gate::NeedsPermission;
  return onboarding_done(s) ? state::Gate::Main : state::Gate::NeedsPermission;
}

void enter_main(state::AppState& s) {
  if (s.read_config([](const config::Config& c) { return c.recording.auto_screenshots; })) {
    if (auto r = s.services.capture.start_primary_display(); !r) {
      LOG_WARN(kTarget, "capture: display source failed: {}", r.error());
    }
  } else {
    s.services.capture.emit_state();
    s.services.windows.refresh_tray_menu();
  }
}

void leave_main(shell::Shell& shell, state::AppState& s) {
  auto runs = s.services.ask.take_runs();
  s.services.ask.clear_refused_send();
  for (auto& run : runs) {
    run.token.cancel();
    if (run.state == "idle") continue;
    shell::Json payload = {{"state", "idle"}, {"run", run.run}, {"session_id", nullptr}};
    if (run.session_id) payload["session_id"] = *run.session_id;
    (void)shell.emit_to("bar", "ask:state", payload);
  }
  s.services.windows.set_chat_open(false);
  bool dictating = s.services.voice.dictation_state() == "listening";
  // The worker's provider may take seconds to close; this runs on the main thread.
  s.services.voice.stop_dictation_detached();
  if (dictating) s.services.voice.emit_dictation_state();
  s.services.capture.stop();
  s.services.windows.dismiss_alert();
  if (auto picker = shell.window("picker")) (void)picker->hide();
}

bool workspace_ready(state::AppState& s) { return s.account_ready.load() && session_has_token(); }

}  // namespace

void reconcile_gate(shell::Shell& shell, state::AppState& s) {
  std::lock_guard transition(s.capture_transition);
  state::Gate next = compute(s);
  state::Gate previous = s.gate.write([next](state::Gate& gate) { return std::exchange(gate, next); });
  s.side_buttons->workspace_open.store(next == state::Gate::Main);
  if (next != previous) {
    if (next == state::Gate::Main) {
      enter_main(s);
    } else {
      leave_main(shell, s);
    }
  }
  (void)shell.emit("app:state", nlohmann::json{{"gate", state::event_name(next)}});
}

void sync_bar_visibility(shell::Shell& shell, state::AppState& s) {
  bool allowed = onboarding_done(s) && workspace_ready(s);
  auto bar = shell.window("bar");
  if (!bar) return;
  auto prefs = shell.window("prefs");
  bool prefs_onboarding = s.services.windows.prefs_mode() == "onboarding";
  run_on_main(shell, "bar_visibility", [&shell, &s, bar, prefs, prefs_onboarding, allowed] {
    windows::pool::apply_bar_visibility(shell, s.window_host, bar, prefs, prefs_onboarding, allowed);
  });
}

void mark_account_ready(shell::Shell& shell, state::AppState& s) {
  s.account_ready.store(true);
  run_on_main(shell, "account ready", [&shell, &s] {
    reconcile_gate(shell, s);
    s.services.windows.request_prefs_window();
  });
}

void on_second_instance(shell::Shell& shell, state::AppState& s) {
  auto reopen = [&shell, &s] { windows::reveal::reopen(shell, s.window_host); };
  // While the start resumes, the reopen waits to know which window is the user's.
  if (s.start_resume.defer(reopen)) return;
  run_on_main(shell, "reopen", reopen);
}

void persist_bar_position(shell::Shell& shell, const std::atomic<uint64_t>& generation, uint64_t mine,
                          std::function<void()> save, const base::CancellationToken& stop) {
  if (!base::sleep_for(std::chrono::milliseconds(400), stop)) return;
  // A later move started its own thread and will save.
  if (generation.load() != mine) return;
  run_on_main(shell, "persist_bar_position", std::move(save));
}

void run_on_main(shell::Shell& shell, const std::string& label, std::function<void()> fn) {
  if (auto posted = shell.run_on_main(std::move(fn)); !posted) {
    LOG_WARN(kTarget, "{}: main-thread hop failed: {}", label, posted.error());
  }
}

}  // namespace nelvo::gate
