#pragma once
// A recording Host for the account operations: a headless shell, a fake
// configuration (one small file per account) and the calls in order.
#include <mutex>
#include <string>
#include <vector>

#include "base/fs.hpp"
#include "platform/host.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/call_log.hpp"
#include "sys/fake/fake_data_protection.hpp"
#include "sys/fake/fake_folders.hpp"

namespace nelvo::testing {

class FakePlatformHost : public platform::Host, public CallLog {
 public:
  struct LiveConfig {
    std::string base_url;
    std::string model;
  };

  const sys::KnownFolders& folders() override { return folders_; }
  sys::DataProtection& protection() override { return *protection_; }
  shell::Shell& shell() override { return shell_; }
  std::mutex& operation_lock() override { return operation_lock_; }
  // What seals the session from now on (a test's next "process").
  void use_protection(sys::DataProtection& protection) { protection_ = &protection; }

  std::expected<void, platform::ConfigFailure> write_account_config(const std::filesystem::path& file,
                                                                    const std::string& base_url,
                                                                    const std::string& model) override {
    record("write_account_config");
    if (auto existing = base::read_file(file); existing && existing->find("base=") != 0) {
      return std::unexpected(platform::ConfigFailure::Read);
    }
    if (fail_save) return std::unexpected(platform::ConfigFailure::Save);
    if (!base::write_atomic(file, "base=" + base_url + "\nmodel=" + model + "\n")) {
      return std::unexpected(platform::ConfigFailure::Save);
    }
    return {};
  }

  std::expected<void, platform::LiveConfigError> apply_live_preset(
      const std::string& base_url, const std::string& model,
      const std::function<base::Result<void>()>& before_swap) override {
    record("apply_live_preset");
    if (fail_save) return std::unexpected(platform::LiveConfigError{platform::LiveConfigError::Step::Save, ""});
    saved = {base_url, model};
    if (before_swap) {
      if (auto ok = before_swap(); !ok) {
        return std::unexpected(platform::LiveConfigError{platform::LiveConfigError::Step::BeforeSwap, ok.error()});
      }
    }
    live = {base_url, model};
    record("config:changed");
    return {};
  }

  void refresh_voice_status() override { record("refresh_voice_status"); }
  void mark_account_ready() override {
    account_ready = true;
    record("mark_account_ready");
  }
  void clear_account_ready() override {
    account_ready = false;
    record("clear_account_ready");
  }
  void reconcile_after_logout() override { record("reconcile_after_logout"); }
  void stop_listening() override { record("stop_listening"); }
  void restart() override {
    record("restart");
    shell_.restart();
  }

  shell::headless::HeadlessShell& headless() { return shell_; }

  bool fail_save = false;
  bool account_ready = false;
  LiveConfig live;   // the record in effect
  LiveConfig saved;  // what the last save wrote

 private:
  sys::fake::FakeFolders folders_;
  sys::fake::FakeDataProtection default_protection_{"alice"};
  sys::DataProtection* protection_ = &default_protection_;
  std::mutex operation_lock_;
  shell::headless::HeadlessShell shell_;
};

}  // namespace nelvo::testing
