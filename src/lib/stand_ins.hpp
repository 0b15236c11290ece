#pragma once
// What the program runs in place of the subsystems that are not built yet
// (screen capture, and its policy for our windows). They keep nothing and say
// so in the log.
#include "capture_control.hpp"
#include "privacy.hpp"
#include "shell/shell.hpp"

namespace nelvo::lib {

class StandInServices final : public capture_control::CaptureService {
 public:
  base::Result<void> start_primary_display() override;
  void emit_state() override;
  void stop() override;
};

// X11 cannot keep other programs' captures from a window, so nothing is
// marked: the shell's windows count as verified (click-through and the saved
// choice keep working) and the status says capture protection is unsupported.
class StandInCapturePolicy final : public privacy::CapturePolicy {
 public:
  explicit StandInCapturePolicy(shell::Shell& shell) : shell_(shell) {}
  bool supported() const override { return false; }
  privacy::CapturePolicyReport apply_capture_policy(uint64_t active_captures, bool requested, bool apply) override;

 private:
  shell::Shell& shell_;
};

}  // namespace nelvo::lib
