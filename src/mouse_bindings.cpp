#include "mouse_bindings.hpp"

#include <chrono>
#include <limits>
#include <system_error>

#include "base/log.hpp"
#include "base/panic.hpp"
#include "state.hpp"

namespace nelvo::mouse_bindings {
namespace {

constexpr uint64_t kStateMask = 0xff;

uint8_t state_of(uint64_t word) { return static_cast<uint8_t>(word & kStateMask); }
uint64_t session_of(uint64_t word) { return word >> 8; }
uint64_t word_of(uint64_t session, uint8_t state) { return session << 8 | state; }

uint64_t elapsed_ms(const state::SideButtonState& shared) {
  auto elapsed = std::chrono::steady_clock::now() - shared.created;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// A recording whose deadline passed becomes idle, keeping its session; one
// compare-and-swap, so a press or a cancel that wins the race stands.
void expire(state::SideButtonState& shared) {
  uint64_t word = shared.recording_word.load();
  if (state_of(word) != kRecording || elapsed_ms(shared) < shared.recording_deadline_ms.load()) return;
  shared.recording_word.compare_exchange_strong(word, word_of(session_of(word), kIdle));
}

const char* button_name(uint8_t button) {
  if (button == 1) return "xbutton1";
  if (button == 2) return "xbutton2";
  return nullptr;
}

void dispatch_loop(base::Receiver<MouseBindingEvent>& events, shell::Shell& shell, state::AppState& s) {
  while (auto event = events.recv()) {
    if (!event->recorded) {
      emit_written_action(shell, s, "capture");
      continue;
    }
    const char* name = button_name(event->button);
    (void)shell.emit_to("prefs", "mouse-binding:recorded",
                        shell::Json{{"session", event->session}, {"button", name ? shell::Json(name) : shell::Json()}});
  }
}

// A thread's body: what escapes is reported and dropped.
template <class F>
void guarded(F&& body) {
  try {
    body();
  } catch (...) {
    base::report_escaped(std::current_exception());
  }
}

}  // namespace

shell::Json to_json(const MouseBindingStatus& s) {
  shell::Json out = shell::Json::object();
  out["supported"] = s.supported;
  out["active"] = s.active;
  out["recording"] = s.recording;
  out["session"] = s.session;
  out["button"] = s.button ? shell::Json(*s.button) : shell::Json();
  return out;
}

base::Result<void> start(MouseBindingThreads& threads, shell::Shell& shell, std::shared_ptr<state::AppState> s) {
  std::lock_guard lock(threads.mutex_);
  if (threads.hook_thread_.joinable()) return {};
  auto [events_tx, events_rx] = base::channel<MouseBindingEvent>(kEventCapacity);
  auto [ready_tx, ready_rx] = base::channel<base::Result<void>>(1);

  std::thread actions;
  try {
    actions = std::thread([events = std::move(events_rx), &shell, s]() mutable {
      base::detail::set_current_thread_name("mouse-bindings-actions");
      guarded([&] { dispatch_loop(events, shell, *s); });
    });
  } catch (const std::system_error&) {
    return base::err("无法启动侧键动作处理。");
  }

  auto hook = threads.make_hook_();
  auto shared = s->side_buttons;
  std::thread hook_thread;
  try {
    // The hook thread holds the only sender: the actions thread ends once it does.
    hook_thread = std::thread([hook, shared, ready = std::move(ready_tx), events = std::move(events_tx)]() mutable {
      base::detail::set_current_thread_name("mouse-bindings-hook");
      guarded([&] {
        auto installed = hook->install();
        if (!installed) {
          (void)ready.try_send(std::unexpected(installed.error()));
          return;
        }
        shared->hook_active.store(true);
        (void)ready.try_send(base::Result<void>{});
        uint8_t pressed = 0;
        hook->run([&](const sys::SideButtonEvent& e) { return on_side_button(*shared, pressed, events, e); });
      });
      shared->hook_active.store(false);
    });
  } catch (const std::system_error&) {
    actions.join();
    return base::err("无法启动侧键监听线程。");
  }

  auto word = ready_rx.recv();
  if (!word || !*word) {
    hook_thread.join();
    actions.join();
    return base::err(word ? word->error() : std::string("侧键监听初始化失败。"));
  }
  threads.hook_thread_ = std::move(hook_thread);
  threads.actions_thread_ = std::move(actions);
  threads.hook_ = std::move(hook);
  return {};
}

void stop(MouseBindingThreads& threads, state::SideButtonState& shared) {
  shared.workspace_open.store(false);
  shared.recording_word.store(0);
  std::lock_guard lock(threads.mutex_);
  auto hook = std::move(threads.hook_);
  auto hook_thread = std::move(threads.hook_thread_);
  auto actions = std::move(threads.actions_thread_);
  if (!hook_thread.joinable()) return;
  if (hook && hook->quit()) {
    hook_thread.join();
    actions.join();
  } else {
    hook_thread.detach();
    actions.detach();
  }
}

uint8_t bound_mask(const config::MouseBindingPrefs& prefs) {
  return static_cast<uint8_t>((prefs.xbutton1 == config::MouseBindingAction::Capture ? 1 : 0) |
                              (prefs.xbutton2 == config::MouseBindingAction::Capture ? 2 : 0));
}

void set_bound_buttons(state::SideButtonState& shared, const config::MouseBindingPrefs& prefs) {
  shared.enabled_mask.store(bound_mask(prefs));
}

void set_enabled(state::SideButtonState& shared, bool enabled) { shared.workspace_open.store(enabled); }

void emit_written_action(shell::Shell& shell, state::AppState& s, std::string_view action) {
  if (s.read_gate() != state::Gate::Main) return;
  (void)shell.emit_to("bar", "written:action", shell::Json{{"action", std::string(action)}});
}

sys::SideButtonVerdict on_side_button(state::SideButtonState& shared, uint8_t& pressed,
                                      base::Sender<MouseBindingEvent>& events, const sys::SideButtonEvent& event) {
  uint8_t bit = static_cast<uint8_t>(event.button);
  if (!event.press) {
    // Swallowed only when its press was.
    bool swallowed = pressed & bit;
    pressed &= static_cast<uint8_t>(~bit);
    return swallowed ? sys::SideButtonVerdict::Swallow : sys::SideButtonVerdict::Pass;
  }
  if (pressed & bit) return sys::SideButtonVerdict::Swallow;
  expire(shared);
  uint64_t word = shared.recording_word.load();
  bool recorded = false;
  if (state_of(word) == kRecording) {
    uint8_t claimed = event.button == sys::SideButton::X1 ? kRecordedX1 : kRecordedX2;
    recorded = shared.recording_word.compare_exchange_strong(word, word_of(session_of(word), claimed));
  }
  bool action = !recorded && shared.workspace_open.load() && (shared.enabled_mask.load() & bit);
  if (!recorded && !action) return sys::SideButtonVerdict::Pass;
  pressed |= bit;
  (void)events.try_send(MouseBindingEvent{recorded, bit, session_of(word)});
  return sys::SideButtonVerdict::Swallow;
}

MouseBindingStatus read_status(state::SideButtonState& shared) {
  expire(shared);
  uint64_t word = shared.recording_word.load();
  MouseBindingStatus status;
  status.supported = true;
  status.active = shared.hook_active.load();
  status.recording = state_of(word) == kRecording;
  status.session = session_of(word);
  if (state_of(word) == kRecordedX1) status.button = "xbutton1";
  if (state_of(word) == kRecordedX2) status.button = "xbutton2";
  return status;
}

base::Result<MouseBindingStatus> record(state::SideButtonState& shared) {
  if (!shared.hook_active.load()) return base::err("当前系统的侧键监听不可用。");
  uint64_t session = shared.session_counter.fetch_add(1) + 1;
  uint64_t now = elapsed_ms(shared);
  uint64_t deadline = now > std::numeric_limits<uint64_t>::max() - kRecordWindowMs ? std::numeric_limits<uint64_t>::max()
                                                                                   : now + kRecordWindowMs;
  shared.recording_deadline_ms.store(deadline);
  shared.recording_word.store(word_of(session, kRecording));
  return read_status(shared);
}

MouseBindingStatus cancel_record(state::SideButtonState& shared, uint64_t session) {
  uint64_t word = shared.recording_word.load();
  if (session_of(word) == session) shared.recording_word.compare_exchange_strong(word, word_of(session, kIdle));
  return read_status(shared);
}

base::Result<void> test(shell::Shell& shell, state::AppState& s, const std::string& button) {
  uint8_t bit = button == "xbutton1" ? 1 : button == "xbutton2" ? 2 : 0;
  if (!bit) return base::err("请选择 XBUTTON1 或 XBUTTON2。");
  if (s.read_gate() != state::Gate::Main) return base::err("请先完成首次设置，再测试侧键截图。");
  if (!(s.side_buttons->enabled_mask.load() & bit)) return base::err("这个侧键尚未绑定动作。");
  emit_written_action(shell, s, "capture");
  return {};
}

}  // namespace nelvo::mouse_bindings
