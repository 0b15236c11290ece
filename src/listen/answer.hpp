#pragma once
// The answer record: one per process, in the listen slot behind the
// answer-record lock, shared by every listen runtime. Its public part is what
// the bar sees as "listen:answer". Every write raises `revision` by one.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "config/config.hpp"
#include "keystore.hpp"
#include "shell/shell.hpp"

namespace nelvo::listen {

struct ListenRuntime;

struct ListenAnswer {
  std::optional<int64_t> session_id;
  uint64_t run = 0;
  uint64_t revision = 0;
  // "idle", "recognizing", "loading", "streaming", "done", "error" or "cancelled"
  std::string state = "idle";
  std::string question;
  std::string response;
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<std::string> error;
  bool queued = false;
  uint64_t image_count = 0;
  bool operator==(const ListenAnswer&) const = default;
};

// What an answer run reads of the settings: copies of the configuration and the key store.
struct SettingsSnapshot {
  config::Config config;
  keystore::Keystore keystore;
};

// A screenshot sent with a typed question: its name and JPEG bytes.
struct Screenshot {
  std::string name;
  std::vector<uint8_t> jpeg;
};

using Stamped = std::pair<std::string, std::chrono::steady_clock::time_point>;

struct AnswerRecord {
  ListenAnswer answer;
  bool running = false;  // an answer thread owns the current run
  std::optional<SettingsSnapshot> settings;
  std::vector<Screenshot> screenshots;
  std::string queued_text;
  std::optional<Stamped> auto_pending;
  std::optional<Stamped> auto_last;
};

struct SharedAnswer {
  std::mutex m;
  AnswerRecord record;
};

// A fresh record for `session_id`: the run number stays, revision + 1.
void reset_answer(AnswerRecord& record, int64_t session_id);
// The reset of listen_reset: no session, run + 1 and revision + 1.
void reset_answer_detached(AnswerRecord& record);
// A copy of the public part, taken under the lock.
ListenAnswer answer_snapshot(SharedAnswer& answer);

// The eleven keys in order, absent values as null.
shell::Json listen_answer_to_json(const ListenAnswer& answer);
// "listen:answer" to the window "bar".
base::Result<void> emit_listen_answer(shell::Shell& shell, ListenAnswer answer);

}  // namespace nelvo::listen

namespace nelvo::listen::answer {

// Under the caller's lock: stops the answer of `session_id` (queue and pending
// automatic text dropped, a running answer "cancelled"); the copy to publish,
// or nothing when the record belongs to another session.
std::optional<ListenAnswer> cancel_answer(AnswerRecord& record, int64_t session_id);

// The automatic answer trigger for a finished turn of the other party, called
// with the transcript lock held; true when it requested an answer. Nothing
// triggers answers yet: it answers false.
bool maybe_auto_answer(ListenRuntime& runtime, const std::string& text);

}  // namespace nelvo::listen::answer
