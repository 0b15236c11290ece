#pragma once
// Screen capture's policy as a script: every application is recorded and
// answers the scripted report (counted windows, failures, the outcome).
#include <mutex>
#include <string>
#include <vector>

#include "privacy.hpp"

namespace nelvo::testing {

class FakeCapturePolicy : public privacy::CapturePolicy {
 public:
  using Report = privacy::CapturePolicyReport;

  bool supported() const override { return is_supported; }
  Report apply_capture_policy(uint64_t active_captures, bool requested, bool apply) override {
    std::lock_guard lock(m_);
    calls.push_back((apply ? "apply " : "verify ") + std::to_string(active_captures) + (requested ? " on" : " off"));
    Report r;
    r.window_count = windows;
    r.failed_count = failed;
    r.excluded_count = requested || active_captures > 0 ? windows - failed : 0;
    r.requested = requested;
    r.required = requested || active_captures > 0;
    r.outcome = outcome;
    r.error = error;
    return r;
  }

  bool is_supported = true;
  uint64_t windows = 2;
  uint64_t failed = 0;
  Report::Outcome outcome = Report::Outcome::Verified;
  std::string error;
  std::vector<std::string> calls;

 private:
  std::mutex m_;
};

}  // namespace nelvo::testing
