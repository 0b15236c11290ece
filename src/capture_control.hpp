#pragma once
// Capture control: the one continuous screen capture the program runs at a
// time, what it shows, how to start it again, and "capture:state" for the
// pages. The commands, the gate, the frame-rate restart, the picker and quit
// all go through it.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "ask/screen_source.hpp"
#include "base/result.hpp"
#include "capture/frame_pipe.hpp"
#include "capture/windows.hpp"
#include "shell/shell.hpp"
#include "sys/screen.hpp"

namespace nelvo::state {
struct AppState;
class Managed;
}  // namespace nelvo::state

namespace nelvo::capture_control {

using capture::windows::CaptureSource;

// What the running capture shows, for the pages.
struct CaptureTarget {
  std::string kind;  // "display" or "window"
  std::string label;
  bool operator==(const CaptureTarget&) const = default;
};

// How to start the running capture again (after a frame-rate change).
struct RestartRecord {
  capture::windows::SourceKind kind = capture::windows::SourceKind::Display;
  uint64_t handle = 0;
  std::optional<CaptureTarget> target;
  std::optional<std::string> pick_id;
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const RestartRecord&) const = default;
};

// Texts of failed X11 calls start with this.
inline constexpr const char* kX11Failed = "An X11 call failed: ";

struct ResolvedPick {
  CaptureSource source;
  CaptureTarget target;
};
// The pick id's display ("d:<monitor>") or window ("w:<window>") as it is now.
base::Result<ResolvedPick> resolve_pick(sys::Screen& screen, const std::string& id);
// The product name the monitor reports.
base::Result<std::string> display_friendly_name(sys::Screen& screen, uint64_t handle);

// The payload of "capture:state" and the capture commands' result.
struct CaptureState {
  uint64_t frames = 0;
  bool running = false;
  std::optional<CaptureTarget> target;
};
// {"frames","running","target":null|{"kind","label"}} in that order.
shell::Json to_json(const CaptureState& state);

// The capture slot of the shared state; each part behind its own lock, taken
// in this order: slot, (the session's own and capture privacy's), target, restart.
struct CaptureSlot {
  std::mutex slot_lock;
  std::unique_ptr<capture::windows::CaptureSession> session;
  std::mutex target_lock;
  std::optional<CaptureTarget> target;
  std::mutex restart_lock;
  std::optional<RestartRecord> restart;
};

// The shared ring of recent screenshots behind its lock, which is taken alone.
struct SharedRing {
  std::mutex mutex;
  capture::frame_pipe::FrameRing ring;
};

// Starts a continuous capture unless one runs; a failed start is logged and
// changes nothing. Publishes and returns the state after the attempt.
CaptureState start_capture(shell::Shell& shell, state::AppState& s, const CaptureSource& source,
                           std::optional<CaptureTarget> target, std::optional<std::string> pick_id);
// Stops whatever runs (the slot released before the session stops), clears
// the target and the restart record, publishes and returns the state.
CaptureState stop_capture(shell::Shell& shell, state::AppState& s);
// Read part by part, not as one snapshot.
CaptureState state_payload(state::AppState& s);
// The slot holds a session whose capture has not ended.
bool capture_running(state::AppState& s);

// Screen capture as the frame-rate restart uses it.
class CaptureControl {
 public:
  virtual ~CaptureControl() = default;
  // The restart record of a running capture, if one runs.
  virtual std::optional<RestartRecord> running_record() = 0;
  // The primary display as it is now, without target or pick id.
  virtual base::Result<RestartRecord> primary_display() = 0;
  // The pick's display or window as it is now, with its target and the id.
  virtual base::Result<RestartRecord> resolve_pick(const std::string& pick_id) = 0;
  virtual void stop_capture() = 0;
  // Reads the frame rate from the configuration.
  virtual void start_capture(const RestartRecord& record) = 0;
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

// The service over the registered state, fetched at each call (it exists
// before setup registers the state).
class Service final : public CaptureService, public CaptureControl {
 public:
  Service(shell::Shell& shell, state::Managed& managed) : shell_(shell), managed_(managed) {}
  base::Result<void> start_primary_display() override;
  void emit_state() override;
  void stop() override;

  std::optional<RestartRecord> running_record() override;
  base::Result<RestartRecord> primary_display() override;
  base::Result<RestartRecord> resolve_pick(const std::string& pick_id) override;
  void stop_capture() override;
  void start_capture(const RestartRecord& record) override;

 private:
  shell::Shell& shell_;
  state::Managed& managed_;
};

// A question's screenshot: the newest frame of the running capture, else a
// one-shot of the primary display at most 1600 pixels wide.
class Screenshots final : public ask::ScreenSource {
 public:
  explicit Screenshots(state::AppState& s) : s_(s) {}
  std::optional<std::string> screenshot_jpeg(const base::CancellationToken& token) override;

 private:
  state::AppState& s_;
};

}  // namespace nelvo::capture_control
