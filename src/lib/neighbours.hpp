#pragma once
// What start-up and exit call in subsystems that have their own modules
// (windows and side buttons, capture, listening and dictation, the hosted
// account, the application context). Those modules implement this; until they
// exist the recording fake stands in.
#include <atomic>
#include <string>

#include "lib/call_log.hpp"

namespace nelvo::lib {

class Neighbours {
 public:
  virtual ~Neighbours() = default;
  // Meeting listening: bump the stop counter, then stop with finalisation.
  virtual void stop_listening() = 0;
  // Dictation: stop and discard the text.
  virtual void stop_dictation() = 0;
  // Screen capture: stop; the result is discarded by the quit paths.
  virtual void stop_capture() = 0;
  // Side buttons: clear the recording word and the workspace-open flag, take
  // the thread handles, post quit to the hook thread and join both.
  virtual void stop_side_buttons() = 0;
  // Builds the generated application context (runs on the 8 MiB thread).
  virtual void build_context() = 0;
};

// Records every call in order; used by tests and until the real modules land.
class RecordingNeighbours : public Neighbours, public CallLog {
 public:
  void stop_listening() override {
    listen_stop_counter.fetch_add(1);
    record("listen::stop");
  }
  void stop_dictation() override { record("dictation::stop"); }
  void stop_capture() override { record("capture_control::stop_capture"); }
  void stop_side_buttons() override { record("mouse_bindings::quit"); }
  void build_context() override { record("context::build"); }

  std::atomic<uint64_t> listen_stop_counter{0};
};

}  // namespace nelvo::lib
