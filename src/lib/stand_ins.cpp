#include "lib/stand_ins.hpp"

#include "base/log.hpp"

namespace nelvo::lib {
namespace {

void not_built(const char* target, const char* operation) {
  LOG_INFO(target, "{}: not built in this version; nothing done", operation);
}

constexpr const char* kCapture = "nelvo_lib::capture_control";

}  // namespace

privacy::CapturePolicyReport StandInCapturePolicy::apply_capture_policy(uint64_t active_captures, bool requested,
                                                                       bool) {
  privacy::CapturePolicyReport report;
  report.window_count = shell_.window_labels().size();
  report.requested = requested;
  report.required = requested || active_captures > 0;
  report.outcome = report.window_count > 0 ? privacy::CapturePolicyReport::Outcome::Verified
                                           : privacy::CapturePolicyReport::Outcome::Unverified;
  return report;
}

// The caller logs the failure.
base::Result<void> StandInServices::start_primary_display() {
  return base::err("screen capture is not built in this version");
}

void StandInServices::emit_state() { not_built(kCapture, "capture::emit_state"); }
void StandInServices::stop() { not_built(kCapture, "capture_control::stop_capture"); }


}  // namespace nelvo::lib
