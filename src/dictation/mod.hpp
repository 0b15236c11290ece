#pragma once
// Dictation's shared records (the slot of the application state, its status,
// the running dictation and its text) and the two callbacks a dictation hands
// to its speech provider: drafts from segments, and the run's failure.
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "audio/mod.hpp"
#include "base/result.hpp"
#include "base/thread.hpp"
#include "shell/shell.hpp"
#include "stt/mod.hpp"

namespace nelvo::dictation {

// The same shape as the listen status's error.
struct StatusError {
  std::string message;
  bool needs_setup = false;
  bool operator==(const StatusError&) const = default;
};

struct DictationStatus {
  std::string state = "idle";  // "idle", "listening" or "error"
  std::optional<std::string> provider;
  std::optional<StatusError> error;
  bool operator==(const DictationStatus&) const = default;
};

struct DictationResult {
  std::string text;
  bool final = false;
  bool operator==(const DictationResult&) const = default;
};

struct Draft {
  DictationResult result;
};
struct Error {
  StatusError error;
};
using DictationEvent = std::variant<Draft, Error>;

// Built by every start around the application handle; publishes one event.
using event_sink = std::function<void(DictationEvent)>;

// The dictated text of one run, behind its own lock.
struct DictationText {
  std::mutex m;
  std::string committed;
  std::optional<std::string> pending;  // never empty when present
  // committed, then one space when committed is non-empty, then pending (under the lock).
  std::string draft_locked() const;
};

struct SharedStatus {
  std::mutex m;
  DictationStatus value;
  // The stop flag of the dictation that "listening" announces, so that idle
  // can be written with that dictation told to stop, even without the session lock.
  std::shared_ptr<std::atomic<bool>> running_stop;
};

// The running dictation, stored by the start's commit and taken out by stop.
struct DictationSession {
  std::shared_ptr<std::atomic<bool>> stop;
  base::Thread worker;
  std::shared_ptr<DictationText> text;
};

// Dictation's slot of the application state.
struct DictationSlot {
  std::shared_ptr<SharedStatus> status = std::make_shared<SharedStatus>();
  // Raised by every stop before it takes any lock; a start acts only while it
  // still equals the value read right after its own opening stop.
  std::shared_ptr<std::atomic<uint64_t>> generation = std::make_shared<std::atomic<uint64_t>>(0);
  std::mutex session_lock;  // before the status lock and the text lock
  std::optional<DictationSession> session;
  // Threads ending the workers of detached stops; the next stop waits for them.
  // Behind a lock of its own, taken alone: a detached stop never waits for the session lock.
  std::mutex ending_lock;
  std::vector<base::Thread> ending;

  DictationSlot() = default;
  DictationSlot(const DictationSlot&) = delete;
  DictationSlot& operator=(const DictationSlot&) = delete;
  ~DictationSlot();

  // Joins the ending threads until none is left; new ones may come while it waits.
  void join_ending();
};

// JSON forms, fields in declared order.
nlohmann::ordered_json to_json(const StatusError& error);
nlohmann::ordered_json to_json(const DictationStatus& status);
nlohmann::ordered_json to_json(const DictationResult& result);

// A copy of the status, holding its lock only while copying.
DictationStatus status_snapshot(SharedStatus& status);
// "dictation:state" with the status copy to the window "bar"; a failed send is ignored.
void emit_state(shell::Shell& shell, const DictationStatus& status);

// The segment callback: keeps the run's text and publishes each draft.
void on_segment(DictationText& text, const event_sink& sink, stt::TranscriptSegment segment);
stt::SegmentCallback segment_callback(std::shared_ptr<DictationText> text, event_sink sink);

// What one error callback holds.
struct ErrorCallbackState {
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<SharedStatus> status;
  std::shared_ptr<std::atomic<uint64_t>> generation;
  event_sink sink;
  uint64_t start_generation = 0;
};
// Sets the run's stop flag; while the run is current, writes the error status
// and publishes the error.
void on_error(const ErrorCallbackState& state, std::string message);

stt::ErrorCallback make_error_callback(std::shared_ptr<SharedStatus> status, std::shared_ptr<std::atomic<bool>> stop,
                                       std::shared_ptr<std::atomic<uint64_t>> generation, uint64_t start_generation,
                                       event_sink sink);

// A draft goes out as "dictation:draft"; an error as "dictation:error", then
// a fresh "dictation:state". Runs on the calling thread; failed sends are ignored.
void emit_event(shell::Shell& shell, SharedStatus& status, const DictationEvent& event);
// The sink a start hands to its callbacks: emit_event over this shell and status.
event_sink make_event_sink(shell::Shell& shell, std::shared_ptr<SharedStatus> status);

// Ends the running dictation, if any, and returns its text (final). Raises the
// generation first, waits for the worker under the session lock, and leaves
// the status "idle". Publishes nothing.
DictationResult stop(DictationSlot& slot);
// The same without waiting, for callers on the main thread: the status is
// left "idle" at once with the worker told to stop, the session's text
// dropped, and the worker waited for on a thread of its own. While another
// stop holds the session lock, taking the session is left to that thread too.
void stop_detached(DictationSlot& slot);

// A start's failure: while the start is still current, writes the "error"
// status and publishes the error. Returns the clipped message either way.
std::string fail_start(DictationSlot& slot, uint64_t start_generation, const std::string& provider,
                       std::string_view message, bool needs_setup, const event_sink& sink);

inline constexpr const char* kInterrupted = "dictation start was interrupted";
// Stores the new session and writes "listening" while the start is still
// current and its stop flag is clear; otherwise ends the session's worker and
// fails with kInterrupted, writing nothing.
base::Result<void> commit_start(DictationSlot& slot, uint64_t start_generation, const std::string& provider,
                                DictationSession session);

}  // namespace nelvo::dictation
