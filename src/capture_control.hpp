#pragma once
// Screen capture control as the configuration commands, the gate and the exit
// clean-up use it.
#include <cstdint>
#include <optional>
#include <string>

#include "base/result.hpp"

namespace nelvo::capture_control {

struct CaptureTarget {
  std::string kind;  // "display" or "window"
  std::optional<std::string> label;
  bool operator==(const CaptureTarget&) const = default;
};

// What a capture runs on: a display or a window with its size.
struct CaptureSource {
  std::string source;  // the display or window id
  uint32_t width = 0;
  uint32_t height = 0;
  std::optional<CaptureTarget> target;
  std::optional<std::string> pick_id;
  bool operator==(const CaptureSource&) const = default;
};

// Screen capture as the frame-rate restart and quit use it.
class CaptureControl {
 public:
  virtual ~CaptureControl() = default;
  // Under the slot lock: the recorded source of a running capture, if any.
  virtual std::optional<CaptureSource> running_source() = 0;
  virtual base::Result<CaptureSource> primary_display() = 0;
  virtual base::Result<CaptureSource> resolve_pick(const std::string& pick_id) = 0;
  virtual void stop_capture() = 0;
  // Reads the frame rate from the configuration.
  virtual void start_capture(const CaptureSource& source) = 0;
};

// Screen capture as the gate and the exit clean-up use it.
class CaptureService {
 public:
  virtual ~CaptureService() = default;
  // Continuous capture of the primary display; the error is the display source's.
  virtual base::Result<void> start_primary_display() = 0;
  // Emits "capture:state" with the current payload to all windows.
  virtual void emit_state() = 0;
  // Stops capture; stopping what is stopped does nothing.
  virtual void stop() = 0;
};

}  // namespace nelvo::capture_control
