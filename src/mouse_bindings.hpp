#pragma once
// The mouse's side buttons bound to the workspace's screenshot: the hook
// thread decides each press, the actions thread turns its reports into
// events; recording a button for the preferences page; the commands.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/result.hpp"
#include "base/runtime.hpp"
#include "config/config.hpp"
#include "shell/shell.hpp"
#include "sys/mouse_hook.hpp"

namespace nelvo::state {
struct AppState;
struct SideButtonState;
}  // namespace nelvo::state

namespace nelvo::mouse_bindings {

// Record states, the low byte of the record word.
inline constexpr uint8_t kIdle = 0;
inline constexpr uint8_t kRecording = 1;
inline constexpr uint8_t kRecordedX1 = 2;
inline constexpr uint8_t kRecordedX2 = 3;
inline constexpr uint64_t kRecordWindowMs = 10000;
inline constexpr size_t kEventCapacity = 32;

// From the hook to the actions thread.
struct MouseBindingEvent {
  bool recorded = false;
  uint8_t button = 0;  // 1 XBUTTON1, 2 XBUTTON2
  uint64_t session = 0;
};

struct MouseBindingStatus {
  bool supported = true;
  bool active = false;
  bool recording = false;
  uint64_t session = 0;
  std::optional<std::string> button;  // "xbutton1", "xbutton2"
  bool operator==(const MouseBindingStatus&) const = default;
};
shell::Json to_json(const MouseBindingStatus& status);

// The two threads and the hook they run, behind their own mutex.
class MouseBindingThreads {
 public:
  using MakeHook = std::function<std::shared_ptr<sys::MouseHook>()>;
  explicit MouseBindingThreads(MakeHook make_hook) : make_hook_(std::move(make_hook)) {}

 private:
  friend base::Result<void> start(MouseBindingThreads&, shell::Shell&, std::shared_ptr<state::AppState>);
  friend void stop(MouseBindingThreads&, state::SideButtonState&);
  MakeHook make_hook_;
  std::mutex mutex_;
  std::thread hook_thread_;
  std::thread actions_thread_;
  std::shared_ptr<sys::MouseHook> hook_;
};

// Starts both threads once; waits for the hook's first word.
base::Result<void> start(MouseBindingThreads& threads, shell::Shell& shell, std::shared_ptr<state::AppState> s);
// Disables, clears any recording, tells the hook to quit and joins both threads.
void stop(MouseBindingThreads& threads, state::SideButtonState& shared);

uint8_t bound_mask(const config::MouseBindingPrefs& prefs);
void set_bound_buttons(state::SideButtonState& shared, const config::MouseBindingPrefs& prefs);
void set_enabled(state::SideButtonState& shared, bool enabled);

// "written:action" {action} to the bar, only while the gate is Main.
void emit_written_action(shell::Shell& shell, state::AppState& s, std::string_view action);

// The hook's decision for one event; `pressed` is the hook thread's mask of
// presses it swallowed. Constant work, no lock, no waiting.
sys::SideButtonVerdict on_side_button(state::SideButtonState& shared, uint8_t& pressed,
                                      base::Sender<MouseBindingEvent>& events, const sys::SideButtonEvent& event);

// The commands' status; an expired recording is ended first.
MouseBindingStatus read_status(state::SideButtonState& shared);
base::Result<MouseBindingStatus> record(state::SideButtonState& shared);
MouseBindingStatus cancel_record(state::SideButtonState& shared, uint64_t session);
// The bound action of "xbutton1" or "xbutton2", as if pressed.
base::Result<void> test(shell::Shell& shell, state::AppState& s, const std::string& button);

}  // namespace nelvo::mouse_bindings
