#pragma once
// The listen status: what the bar shows of meeting listening, behind its own
// lock, and its two JSON forms (the command reply and the "listen:state" payload).
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "dictation/mod.hpp"
#include "shell/shell.hpp"

namespace nelvo::listen {

// Shared with dictation and with the "listen:error" payload.
using StatusError = dictation::StatusError;

struct ListenStatus {
  std::string state = "idle";  // "idle", "listening", "paused" or "error"
  std::optional<std::string> provider;
  std::optional<int64_t> session_id;
  std::optional<std::string> audio_file;
  uint64_t turns = 0;
  bool mic = false;
  std::optional<StatusError> error;
  std::optional<int64_t> started_at;
  int64_t paused_secs = 0;
  std::optional<int64_t> paused_since;
  bool operator==(const ListenStatus&) const = default;
};

// The status of the listen slot. Held only to copy or change the record;
// nothing is sent or awaited under it.
struct SharedStatus {
  std::mutex m;
  ListenStatus value;
};

// A copy taken under the lock.
ListenStatus status_snapshot(SharedStatus& status);
// Back to the idle value, under the lock.
void write_idle(SharedStatus& status);

// The reply form: all ten fields in order, absent values as null.
shell::Json listen_status_to_json(const ListenStatus& status);
// The "listen:state" payload: the same without `turns`.
shell::Json listen_state_payload(const ListenStatus& status);

}  // namespace nelvo::listen
