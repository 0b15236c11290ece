#pragma once
// Desktop privacy as the configuration commands use it: capture protection
// of the application's windows and mouse passthrough of the bar.
#include <cstddef>
#include <string>

#include "base/result.hpp"

namespace nelvo::privacy {

// The result of applying the capture policy to the process's windows.
struct CapturePolicy {
  enum class Status { AllVerified, NotAllVerified, EnumerationFailed };
  Status status = Status::AllVerified;
  size_t windows = 0;
  size_t unverified = 0;
  std::string error;
};

// Desktop privacy: capture protection and mouse passthrough.
class DesktopPrivacy {
 public:
  virtual ~DesktopPrivacy() = default;
  // On the main thread, under the capture-privacy lock: stores the requested
  // protection and applies the policy to every top-level window.
  virtual CapturePolicy apply_capture_policy(bool enabled) = 0;
  // From any thread: the window work goes to the main thread.
  virtual base::Result<void> set_click_through(bool on) = 0;
  // The current privacy status (dropped by the callers here).
  virtual base::Result<void> status() = 0;
};

}  // namespace nelvo::privacy
