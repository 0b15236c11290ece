#pragma once
// What the window set reads and starts in the running program: the sign-in
// and gate flags, the settings, the window service and pool, desktop privacy,
// the written-mode selection, and the steps a window's events hand back.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "config/config.hpp"
#include "shell/shell.hpp"
#include "windows/service.hpp"

namespace nelvo::privacy {
class DesktopPrivacy;
}

namespace nelvo::windows {

class WindowPool;
namespace region {
struct WrittenCaptureState;
}

class Host {
 public:
  virtual ~Host() = default;
  // An account is ready and the hosted session holds a token.
  virtual bool signed_in() = 0;
  // The gate is Main.
  virtual bool gate_main() = 0;
  // Set while the user has hidden the workspace.
  virtual std::atomic<bool>& workspace_hidden() = 0;
  // Numbers the preferences window's requests.
  virtual std::atomic<uint64_t>& prefs_request_generation() = 0;
  virtual config::SharedConfig& config() = 0;
  virtual WindowsService& service() = 0;
  // Nothing before the start-up windows exist.
  virtual WindowPool* window_pool() = 0;
  // Nothing where the desktop has no privacy service.
  virtual privacy::DesktopPrivacy* desktop_privacy() = 0;
  virtual std::shared_ptr<region::WrittenCaptureState> written() = 0;
  // Main thread: the bar shown or hidden as the gate's inputs say.
  virtual void sync_bar_visibility(shell::Shell& shell) = 0;
  // Main thread: the collapsed bar's position saved.
  virtual void save_bar_position(shell::Shell& shell) = 0;
  // From any thread: the tray menu rebuilt.
  virtual void refresh_tray_menu(shell::Shell& shell) = 0;
  // While the start resumes its stored session: keeps `job` for the end,
  // when it runs on the main thread, and answers true.
  virtual bool until_resumed(std::function<void()> job) = 0;
  // The start's resume is over without an answer (the preferences page failed to load).
  virtual void end_start_resume() = 0;
};

}  // namespace nelvo::windows
