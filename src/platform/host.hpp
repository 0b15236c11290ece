#pragma once
// What the account operations ask of the running program. The application core
// implements it over the shared state, the configuration record and the shell;
// tests implement it with recording fakes.
#include <nlohmann/json.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "platform/session.hpp"
#include "shell/shell.hpp"
#include "sys/data_protection.hpp"
#include "sys/folders.hpp"

namespace nelvo::platform {

using Json = nlohmann::json;

// A command's outcome; nothing when the program restarts instead of answering.
using Answer = std::optional<base::Result<Json>>;

enum class ConfigFailure { Read, Save };

struct LiveConfigError {
  enum class Step { Save, BeforeSwap } step;
  std::string text;  // the before-swap step's own text
};

class Host {
 public:
  virtual ~Host() = default;
  virtual const sys::KnownFolders& folders() = 0;
  // What seals the stored session.
  virtual sys::DataProtection& protection() = 0;
  virtual shell::Shell& shell() = 0;
  // Held by each account operation that rewrites the session, for its whole run.
  virtual std::mutex& operation_lock() = 0;

  SessionBackend session_backend() { return {folders(), protection()}; }

  // New account: reads the record at `file` (the default record when its
  // metadata cannot be read; else parsed and normalised), applies the hosted
  // preset for `base_url` and `model` and saves it to `file`.
  virtual std::expected<void, ConfigFailure> write_account_config(const std::filesystem::path& file,
                                                                  const std::string& base_url,
                                                                  const std::string& model) = 0;
  // Under the configuration lock: copies the live record, applies the hosted
  // preset, saves the copy to config.toml of the current account directory,
  // runs `before_swap` (when given; its failure keeps the live record), swaps
  // the copy in, releases the lock and emits "config:changed".
  virtual std::expected<void, LiveConfigError> apply_live_preset(const std::string& base_url, const std::string& model,
                                                                 const std::function<base::Result<void>()>& before_swap) = 0;

  virtual void refresh_voice_status() = 0;    // commands::listen::refresh_voice_status
  virtual void mark_account_ready() = 0;      // gate::mark_account_ready
  virtual void clear_account_ready() = 0;     // the account-ready flag of the shared state
  // Posts gate::reconcile_gate and gate::sync_bar_visibility to the main thread;
  // what it posts must not refer to the host, which may be gone by then.
  virtual void reconcile_after_logout() = 0;
  virtual void stop_listening() = 0;          // listen::stop with finalisation
  // The shell's restart. In the program it never returns; when it does (tests)
  // the command ends without an answer.
  virtual void restart() = 0;
};

}  // namespace nelvo::platform
