#pragma once
// Global hotkeys: the 25 actions, the default table, accelerator
// normalisation, the bindings built from the configuration and their
// all-or-nothing registration.
#include <cstdint>
#include <functional>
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

// Registers through the shell; every press goes to `on_press` with its action.
class ShellRegistrar : public Registrar {
 public:
  ShellRegistrar(shell::Shell& shell, std::function<void(HotkeyAction)> on_press)
      : shell_(shell), on_press_(std::move(on_press)) {}
  void fresh_context() override {}
  base::Result<void> register_binding(const Binding& binding) override;
  base::Result<void> unregister(const Shortcut& shortcut) override;

 private:
  shell::Shell& shell_;
  std::function<void(HotkeyAction)> on_press_;
};

}  // namespace nelvo::hotkey
