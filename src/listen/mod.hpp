#pragma once
// Meeting listening: the listen slot of the application state, and the two
// records of a listen session. The runtime is shared by everything that works
// for the session and outlives its capture in the runtime slot; the running
// session is what the session slot holds while audio is captured.
//
// Lock order inside listening (the application-wide order is in state.hpp):
// the voice control lock (where taken); the session slot or the runtime slot
// (taken and released at once, except where written); the runtime's
// transcript lock; the running session's assembler lock; then, each briefly
// and never two at once, the database, the status and the answer-record
// locks. The echo-history, recorder and accurate-state locks are held alone.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/recorder.hpp"
#include "base/result.hpp"
#include "base/thread.hpp"
#include "config/config.hpp"
#include "keystore.hpp"
#include "listen/accurate.hpp"
#include "listen/answer.hpp"
#include "listen/echo.hpp"
#include "listen/events.hpp"
#include "listen/status.hpp"
#include "listen/summary.hpp"
#include "shellenv.hpp"
#include "storage/database.hpp"

namespace nelvo::listen {

using Flag = std::shared_ptr<std::atomic<bool>>;
inline Flag new_flag(bool value = false) { return std::make_shared<std::atomic<bool>>(value); }

// The session recording of one start, or none when this start records nothing.
struct SharedRecorder {
  std::mutex m;  // held alone
  std::optional<audio::recorder::Recorder> recorder;
};

// Each call gives fresh copies of the live configuration and key store.
using SettingsSource = std::function<SettingsSnapshot()>;

struct ListenRuntime {
  config::Config config;
  std::string session_token;
  keystore::Keystore keystore;
  storage::DatabaseHandle db;
  std::shared_ptr<SharedStatus> status;
  EventSink events;
  Flag ended = new_flag();
  Flag stop = new_flag();
  shellenv::ShellEnvironment* path_cell = nullptr;
  std::atomic<uint64_t> persisted_turns{0};
  std::shared_ptr<SharedAnswer> answer;
  std::shared_ptr<std::mutex> transcript_lock = std::make_shared<std::mutex>();
  std::shared_ptr<accurate::SharedAccurate> accurate;
  std::shared_ptr<SharedRecorder> recorder = std::make_shared<SharedRecorder>();
  int64_t session_id = 0;
  SettingsSource settings_source;  // may be empty
  std::shared_ptr<std::atomic<uint64_t>> answered_mark = std::make_shared<std::atomic<uint64_t>>(0);
};

struct RunningListenSession {
  std::vector<base::Thread> workers;  // in start order: microphone first, then system audio
  Flag stop;                          // the runtime's stop flag
  Flag paused;
  std::shared_ptr<SharedAssembler> assembler;
  std::shared_ptr<ListenRuntime> runtime;
  int64_t session_id = 0;
};

struct ListenSlot {
  std::shared_ptr<SharedStatus> status = std::make_shared<SharedStatus>();
  std::shared_ptr<SharedAnswer> answer = std::make_shared<SharedAnswer>();
  // Raised by every operation that ends or replaces listening, before it acts.
  std::atomic<uint64_t> generation{0};
  std::mutex session_lock;
  std::optional<RunningListenSession> session;
  std::mutex runtime_lock;
  std::shared_ptr<ListenRuntime> runtime;
};

// Ends the session row if it is still this incarnation (id and token) and open.
base::Result<void> end_session_row(storage::Database& db, int64_t session_id, const std::string& session_token);

}  // namespace nelvo::listen
