#pragma once
// The setup step: opens the account's data, builds and registers the shared
// state, creates the first windows and starts the background parts. Only the
// database and the start-up windows can make it fail.
#include <filesystem>
#include <functional>
#include <optional>

#include "base/result.hpp"
#include "shell/shell.hpp"
#include "state.hpp"
#include "sys/data_protection.hpp"
#include "sys/folders.hpp"

namespace nelvo::lib {

struct SetupDeps {
  const sys::KnownFolders& folders;
  state::Managed& managed;
  state::Services services;
  // The running executable; nothing when it cannot be found.
  std::function<std::optional<std::filesystem::path>()> executable_path;
  // Handed to the shared state for the commands; absent ones have nothing to do.
  std::shared_ptr<privacy::DesktopPrivacy> desktop_privacy;
  std::shared_ptr<hotkey::Registrar> hotkey_registrar;
  // Gives the state its screen capture parts before it is registered; none
  // leaves the program without screen capture.
  std::function<void(state::AppState&)> screen_capture;
};

base::Result<void> run_setup(shell::Shell& shell, SetupDeps& deps);

// Makes the stored hosted session the process's current one. It may block on
// the keyring: start-up runs it before the loop, off the main thread.
void load_hosted_session(const sys::KnownFolders& folders, sys::DataProtection& protection);

// The local whisper-cli next to the executable: the target-named program when
// it is a regular file, else plain "whisper-cli" (whether or not it exists).
std::optional<std::filesystem::path> find_whisper_cli(const std::optional<std::filesystem::path>& executable);

// /proc/self/exe.
std::optional<std::filesystem::path> current_executable();

}  // namespace nelvo::lib
