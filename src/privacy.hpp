#pragma once
// Desktop privacy: keeping the program's windows out of screen captures
// (capture protection), letting clicks pass through the bar (click-through)
// and stepping the workspace's transparency; the one status record that
// describes them and its event.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/result.hpp"
#include "base/runtime.hpp"
#include "shell/shell.hpp"

namespace nelvo::state {
struct AppState;
}

namespace nelvo::privacy {

// One application of the capture policy to the program's windows.
struct CapturePolicyReport {
  enum class Outcome { Verified, Unverified, Failed };
  uint64_t window_count = 0;
  uint64_t excluded_count = 0;
  uint64_t failed_count = 0;
  bool requested = false;
  // requested, or at least one of the program's own captures running
  bool required = false;
  Outcome outcome = Outcome::Unverified;
  std::string error;  // Failed: the window system's reason
};

// The policy itself belongs to screen capture: it marks or reads back every
// top-level window of the process.
class CapturePolicy {
 public:
  virtual ~CapturePolicy() = default;
  // Whether other programs' captures can be kept from our windows here.
  virtual bool supported() const = 0;
  // Call with the capture-privacy mutex held; `apply` false only reads back.
  virtual CapturePolicyReport apply_capture_policy(uint64_t active_captures, bool requested, bool apply) = 0;
};

// Process-wide: the user's request and the count of the program's own
// captures. Every read, write and policy application happens under `mutex`,
// held for one application; a capture start or stop may hold the capture
// slot lock when it takes it, never the other way round. The policy never
// waits for the main thread under it.
struct CapturePrivacyState {
  std::mutex mutex;
  bool requested = false;
  uint64_t active_captures = 0;
};

// The desktop-privacy status as the pages get it; the keys keep this order.
struct PrivacyStatus {
  bool capture_supported = false;
  bool capture_requested = false;
  bool capture_required = false;
  bool capture_verified = false;
  bool capture_active = false;
  uint64_t capture_checked_windows = 0;
  uint64_t capture_failed_windows = 0;
  bool click_through_supported = true;
  bool click_through = false;
  bool operator==(const PrivacyStatus&) const = default;
};
shell::Json to_json(const PrivacyStatus& status);

inline constexpr const char* kBarUnavailable = "The assistant window is not available. Show it and try again.";

// Desktop privacy as the commands and the configuration code use it.
class DesktopPrivacy {
 public:
  virtual ~DesktopPrivacy() = default;
  // Stores the requested protection and applies the policy to every window.
  virtual CapturePolicyReport apply_capture_policy(bool requested) = 0;
  // Applies the stored request again (after a window was built).
  virtual CapturePolicyReport check_capture_protection() = 0;
  // Whether the bar lets clicks through, as the window system holds it.
  virtual base::Result<bool> read_click_through() = 0;
  // Changes click-through, re-applies the policy and reads the state back:
  // the confirmed state or the first failure's text.
  virtual base::Result<bool> set_click_through(bool enabled) = 0;
  // Computed anew: the policy read back (nothing set) and the bar's state.
  virtual base::Result<PrivacyStatus> status() = 0;
};

// Desktop privacy over the shell's windows and screen capture's policy.
class Privacy final : public DesktopPrivacy, public std::enable_shared_from_this<Privacy> {
 public:
  // The refresh counts in `work`, which exit closes before the shell goes.
  Privacy(shell::Shell& shell, CapturePolicy& policy, base::WorkGroup& work)
      : shell_(shell), policy_(policy), work_(work) {}

  // The state screen capture counts its own captures in.
  CapturePrivacyState& capture_state() { return state_; }
  CapturePolicy& policy() { return policy_; }

  // At start-up, before any window: stores the configured request and applies.
  CapturePolicyReport request_capture_protection(bool requested);
  CapturePolicyReport check_capture_protection() override;

  CapturePolicyReport apply_capture_policy(bool requested) override;
  base::Result<bool> read_click_through() override;
  base::Result<bool> set_click_through(bool enabled) override;
  base::Result<PrivacyStatus> status() override;

  // "desktop:privacy-changed" to every window; the emit's error is dropped.
  void emit_privacy_changed(const PrivacyStatus& status);
  // On the blocking pool: the status announced, or its failure logged and
  // sent as "desktop:privacy-error".
  void spawn_status_refresh();

 private:
  CapturePolicyReport apply_locked(bool apply);
  shell::Shell& shell_;
  CapturePolicy& policy_;
  base::WorkGroup& work_;
  CapturePrivacyState state_;
};

// Click-through on or off, refused while the gate is not Main; turning it on
// needs the recovery shortcut registered (the list is only tried, never waited for).
base::Result<bool> toggle_click_through(state::AppState& s);

// The next opacity: 0.05 more or less transparent, rounded to hundredths
// (halves away from zero), within 0.1 to 1.0; an opacity outside that range
// counts as 1.0.
double step_opacity(double opacity, bool more_transparent);
// Queues one transparency step on the blocking pool: saved, announced.
void step_transparency(shell::Shell& shell, std::shared_ptr<state::AppState> s, bool more_transparent);

}  // namespace nelvo::privacy
