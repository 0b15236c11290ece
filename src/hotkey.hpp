#pragma once
// Global hotkeys: the 25 actions, the default table, accelerator
// normalisation, the bindings built from the configuration and their
// all-or-nothing registration.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "config/config.hpp"
#include "shell/shell.hpp"

namespace nelvo::hotkey {

enum class HotkeyAction : uint8_t {
  BringToFront,
  StartListen,
  RecoverInteraction,
  ToggleClickThrough,
  MoveUp,
  MoveDown,
  MoveLeft,
  MoveRight,
  ConfirmQuit,
  IncreaseTransparency,
  DecreaseTransparency,
  WrittenCapture,
  WrittenRegion,
  WrittenGenerate,
  WrittenRegenerate,
  WrittenReset,
  WrittenModel,
  WrittenLanguage,
  WorkspaceVisibility,
  WorkspaceScrollUp,
  WorkspaceScrollDown,
  WorkspaceZoomOut,
  WorkspaceZoomReset,
  WorkspaceZoomIn,
  ListenMicrophone,
};
inline constexpr size_t kActionCount = 25;

// The key of the `hotkeys` section ("bring_to_front").
std::string_view config_name(HotkeyAction action);
// The name log lines use ("BringToFront").
std::string_view debug_name(HotkeyAction action);
// One of the 25 configuration names, exactly; the three older names are none.
std::optional<HotkeyAction> action_from_name(std::string_view name);

// The 28 names (25 actions and three older ones) with their accelerators.
config::HotkeyBindings default_bindings();

// A key combination as the shortcut facility understands it.
struct Shortcut {
  std::string text;     // the normalised accelerator handed to the facility
  unsigned modifiers = 0;
  std::string key;      // the facility's key name
  // The facility's identity of the combination: equal identities are one shortcut.
  uint32_t id() const;
  std::string debug() const;
  bool operator==(const Shortcut& other) const { return modifiers == other.modifiers && key == other.key; }
};

// Modifier aliases and one-character key names folded, then parsed by the
// shortcut facility; nothing when the text cannot make a shortcut.
std::optional<Shortcut> normalize_accelerator(std::string_view text);

struct Binding {
  Shortcut shortcut;
  HotkeyAction action;
  bool operator==(const Binding&) const = default;
};
// A binding that is registered with the shell.
using RegisteredHotkey = Binding;

// In name order: unknown and older names skipped, empty accelerators
// unbound, unparsable ones replaced by the action's default (logged), and a
// combination already bound dropped (logged).
std::vector<Binding> bindings_from_config(const config::HotkeyBindings& hotkeys);

// The shell's global-shortcut support as the hotkey commands use it.
class Registrar {
 public:
  virtual ~Registrar() = default;
  // Starts a registration with a fresh dispatch context (both double-press
  // slots empty); the bindings registered after it share that context.
  virtual void fresh_context() = 0;
  virtual base::Result<void> register_binding(const Binding& binding) = 0;
  virtual base::Result<void> unregister(const Shortcut& shortcut) = 0;
};

// All or none: on the first failure the ones registered here are unregistered
// again and the failure is returned. Starts a fresh dispatch context.
base::Result<std::vector<RegisteredHotkey>> register_bindings(Registrar& registrar, const std::vector<Binding>& bindings);

// bindings_from_config, then register_bindings.
base::Result<std::vector<RegisteredHotkey>> register_from_config(Registrar& registrar,
                                                                 const config::HotkeyBindings& hotkeys);

// What every press of one registration's shortcuts goes to: the action
// dispatch and the press times of the two actions that want a second press.
class HotkeyDispatcher {
 public:
  using Clock = std::chrono::steady_clock;
  using Run = std::function<void(HotkeyDispatcher&, HotkeyAction)>;

  explicit HotkeyDispatcher(Run run, std::function<Clock::time_point()> now = Clock::now)
      : run_(std::move(run)), now_(std::move(now)) {}

  // The first press of a double-press action, behind its own lock.
  struct PressSlot {
    std::mutex mutex;
    std::optional<Clock::time_point> pressed;
  };
  PressSlot confirm_quit;
  PressSlot written_reset;

  Clock::time_point now() const { return now_(); }
  void dispatch(HotkeyAction action) {
    if (run_) run_(*this, action);
  }

 private:
  Run run_;
  std::function<Clock::time_point()> now_;
};

// One shortcut's handler: a release clears `held`; `confirm_quit` and
// `written_reset` dispatch once per hold, every other action on each press
// (a held key repeats its presses).
void handle_shortcut(HotkeyDispatcher& dispatcher, HotkeyAction action, std::atomic<bool>& held,
                     shell::ShortcutState state);

// Registers through the shell. Each registration (fresh_context) gets a new
// dispatcher from `make`, shared by the handlers of its shortcuts.
class ShellRegistrar : public Registrar {
 public:
  using MakeDispatcher = std::function<std::shared_ptr<HotkeyDispatcher>()>;
  ShellRegistrar(shell::Shell& shell, MakeDispatcher make) : shell_(shell), make_(std::move(make)) {}
  void fresh_context() override;
  base::Result<void> register_binding(const Binding& binding) override;
  base::Result<void> unregister(const Shortcut& shortcut) override;
  // The dispatcher of the latest registration.
  std::shared_ptr<HotkeyDispatcher> current();

 private:
  shell::Shell& shell_;
  MakeDispatcher make_;
  std::mutex m_;
  std::shared_ptr<HotkeyDispatcher> current_;
};

}  // namespace nelvo::hotkey
