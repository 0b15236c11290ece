#include "hotkey.hpp"

#include <fmt/format.h>

#include <array>
#include <set>

#include "base/log.hpp"
#include "base/text.hpp"
#include "shell/gtk/accelerator.hpp"

namespace nelvo::hotkey {
namespace {

constexpr const char* kTarget = "nelvo_lib::hotkey";

struct ActionNames {
  std::string_view config;
  std::string_view debug;
};

constexpr std::array<ActionNames, kActionCount> kActions = {{
    {"bring_to_front", "BringToFront"},
    {"start_listen", "StartListen"},
    {"recover_interaction", "RecoverInteraction"},
    {"toggle_click_through", "ToggleClickThrough"},
    {"move_up", "MoveUp"},
    {"move_down", "MoveDown"},
    {"move_left", "MoveLeft"},
    {"move_right", "MoveRight"},
    {"confirm_quit", "ConfirmQuit"},
    {"increase_transparency", "IncreaseTransparency"},
    {"decrease_transparency", "DecreaseTransparency"},
    {"written_capture", "WrittenCapture"},
    {"written_region", "WrittenRegion"},
    {"written_generate", "WrittenGenerate"},
    {"written_regenerate", "WrittenRegenerate"},
    {"written_reset", "WrittenReset"},
    {"written_model", "WrittenModel"},
    {"written_language", "WrittenLanguage"},
    {"workspace_visibility", "WorkspaceVisibility"},
    {"workspace_scroll_up", "WorkspaceScrollUp"},
    {"workspace_scroll_down", "WorkspaceScrollDown"},
    {"workspace_zoom_out", "WorkspaceZoomOut"},
    {"workspace_zoom_reset", "WorkspaceZoomReset"},
    {"workspace_zoom_in", "WorkspaceZoomIn"},
    {"listen_microphone", "ListenMicrophone"},
}};

// Upper-cased alias -> canonical modifier token.
std::string_view modifier_alias(std::string_view upper) {
  static const std::pair<std::string_view, std::string_view> kAliases[] = {
      {"CMDORCTRL", "CmdOrCtrl"}, {"CMDORCONTROL", "CmdOrCtrl"}, {"COMMANDORCTRL", "CmdOrCtrl"},
      {"COMMANDORCONTROL", "CmdOrCtrl"}, {"CMD", "Cmd"}, {"COMMAND", "Cmd"}, {"SUPER", "Cmd"},
      {"CTRL", "Ctrl"}, {"CONTROL", "Ctrl"}, {"ALT", "Alt"}, {"OPTION", "Alt"}, {"SHIFT", "Shift"},
  };
  for (auto [alias, token] : kAliases) {
    if (alias == upper) return token;
  }
  return {};
}

std::string_view punctuation_name(char c) {
  switch (c) {
    case ',': return "Comma";
    case '-': return "Minus";
    case '.': return "Period";
    case '/': return "Slash";
    case ';': return "Semicolon";
    case '=': return "Equal";
    case '[': return "BracketLeft";
    case '\\': return "Backslash";
    case ']': return "BracketRight";
    case '`': return "Backquote";
    case '\'': return "Quote";
    default: return {};
  }
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

std::string_view config_name(HotkeyAction action) { return kActions[static_cast<size_t>(action)].config; }
std::string_view debug_name(HotkeyAction action) { return kActions[static_cast<size_t>(action)].debug; }

std::optional<HotkeyAction> action_from_name(std::string_view name) {
  for (size_t i = 0; i < kActions.size(); ++i) {
    if (kActions[i].config == name) return static_cast<HotkeyAction>(i);
  }
  return std::nullopt;
}

config::HotkeyBindings default_bindings() { return config::default_hotkey_bindings(); }

uint32_t Shortcut::id() const {
  uint32_t h = 2166136261u;
  auto mix = [&h](unsigned char c) { h = (h ^ c) * 16777619u; };
  mix(static_cast<unsigned char>(modifiers));
  for (char c : key) mix(static_cast<unsigned char>(c));
  return h;
}

std::string Shortcut::debug() const { return fmt::format("Shortcut({}, id {:#010x})", text, id()); }

std::optional<Shortcut> normalize_accelerator(std::string_view text) {
  static const config::HotkeyBindings defaults = default_bindings();
  std::string source(text);
  if (auto it = defaults.find(source); it != defaults.end()) source = it->second;

  std::string joined;
  size_t start = 0;
  while (true) {
    size_t plus = source.find('+', start);
    std::string piece = base::text::trim(std::string_view(source).substr(start, plus - start));
    if (piece.empty()) return std::nullopt;
    std::string token(modifier_alias(ascii_upper(piece)));
    if (token.empty()) token = piece.size() == 1 && !punctuation_name(piece[0]).empty()
                                   ? std::string(punctuation_name(piece[0]))
                                   : piece;
    if (!joined.empty()) joined += '+';
    joined += token;
    if (plus == std::string::npos) break;
    start = plus + 1;
  }
  auto parsed = shell::gtk::parse_accelerator(joined);
  if (!parsed) return std::nullopt;
  return Shortcut{joined, parsed->modifiers, parsed->keysym};
}

std::vector<Binding> bindings_from_config(const config::HotkeyBindings& hotkeys) {
  static const config::HotkeyBindings defaults = default_bindings();
  std::vector<Binding> list;
  for (const auto& [name, accelerator] : hotkeys) {
    auto action = action_from_name(name);
    if (!action) continue;
    if (base::text::trim(accelerator).empty()) continue;
    auto shortcut = normalize_accelerator(accelerator);
    if (!shortcut) {
      LOG_WARN(kTarget, "hotkey: accelerator {} for action {} didn't parse", accelerator, name);
      auto fallback = defaults.find(name);
      if (fallback != defaults.end()) shortcut = normalize_accelerator(fallback->second);
      if (!shortcut) continue;
    }
    list.push_back({std::move(*shortcut), *action});
  }
  // Keyed by the combination itself, so two combinations can never collide.
  std::set<std::pair<unsigned, std::string>> seen;
  std::vector<Binding> unique;
  for (auto& binding : list) {
    if (!seen.emplace(binding.shortcut.modifiers, binding.shortcut.key).second) {
      LOG_WARN(kTarget, "hotkey: dropping duplicate binding {} for {}", binding.shortcut.debug(),
               debug_name(binding.action));
      continue;
    }
    unique.push_back(std::move(binding));
  }
  return unique;
}

base::Result<std::vector<RegisteredHotkey>> register_bindings(Registrar& registrar,
                                                              const std::vector<Binding>& bindings) {
  registrar.fresh_context();
  std::vector<RegisteredHotkey> done;
  for (const auto& binding : bindings) {
    if (auto r = registrar.register_binding(binding); !r) {
      for (const auto& registered : done) (void)registrar.unregister(registered.shortcut);
      return std::unexpected(r.error());
    }
    done.push_back(binding);
  }
  return done;
}

base::Result<std::vector<RegisteredHotkey>> register_from_config(Registrar& registrar,
                                                                 const config::HotkeyBindings& hotkeys) {
  return register_bindings(registrar, bindings_from_config(hotkeys));
}

void handle_shortcut(HotkeyDispatcher& dispatcher, HotkeyAction action, std::atomic<bool>& held,
                     shell::ShortcutState state) {
  if (state == shell::ShortcutState::Released) {
    held.store(false);
    return;
  }
  if (action == HotkeyAction::ConfirmQuit || action == HotkeyAction::WrittenReset) {
    if (held.exchange(true)) return;  // the key is held and repeats
  }
  dispatcher.dispatch(action);
}

void ShellRegistrar::fresh_context() {
  auto made = make_ ? make_() : std::make_shared<HotkeyDispatcher>(nullptr);
  std::lock_guard lock(m_);
  current_ = std::move(made);
}

std::shared_ptr<HotkeyDispatcher> ShellRegistrar::current() {
  std::lock_guard lock(m_);
  return current_;
}

base::Result<void> ShellRegistrar::register_binding(const Binding& binding) {
  auto dispatcher = current();
  if (!dispatcher) {
    fresh_context();
    dispatcher = current();
  }
  auto held = std::make_shared<std::atomic<bool>>(false);
  return shell_.register_shortcut(binding.shortcut.text, [dispatcher, held, action = binding.action](shell::ShortcutState state) {
    handle_shortcut(*dispatcher, action, *held, state);
  });
}

base::Result<void> ShellRegistrar::unregister(const Shortcut& shortcut) {
  return shell_.unregister_shortcut(shortcut.text);
}

}  // namespace nelvo::hotkey
