#pragma once
// The answer record: one per process, in the listen slot behind the
// answer-record lock, shared by every listen runtime. Its public part is what
// the bar sees as "listen:answer". Every write raises `revision` by one. A
// write's copy is published after the lock is let go (no writer waits on a
// shell call), so two writers' copies can leave in either order: the bar
// keeps the one with the highest (run, revision).
#include <chrono>
#include <functional>
#include <string_view>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "base/runtime.hpp"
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

// How long an answer reply and a flash recognition may take; tests shorten them.
struct AnswerLimits {
  std::chrono::milliseconds reply_timeout{120'000};
  std::chrono::milliseconds flash_timeout{90'000};
  std::chrono::milliseconds stale_poll{40};
};

struct SharedAnswer {
  std::mutex m;
  AnswerRecord record;
  AnswerLimits limits;  // set before any run starts
};

// A fresh record for `session_id`: the run number stays, revision + 1.
void reset_answer(AnswerRecord& record, int64_t session_id);
// The reset of listen_reset: no session, run + 1 and revision + 1.
void reset_answer_detached(AnswerRecord& record);
// A copy of the public part, taken under the lock.
ListenAnswer answer_snapshot(SharedAnswer& answer);

// A ListenAnswer already written as its JSON text: what a publisher hands on
// when it serialised the record under the lock instead of copying it.
struct ListenAnswerJson {
  std::string text;
};

// The eleven keys in order, absent values as null.
shell::Json listen_answer_to_json(const ListenAnswer& answer);
// The same object as JSON text, written without building the tree.
std::string listen_answer_text(const ListenAnswer& answer);

// The members that stay put while an answer streams (question, provider and
// model) as JSON texts: a publisher of many revisions escapes them once.
struct ListenAnswerFixedText {
  std::string question;
  std::string provider;
  std::string model;
};
ListenAnswerFixedText listen_answer_fixed_text(const ListenAnswer& answer);
// listen_answer_text with those members taken from `fixed`.
std::string listen_answer_text(const ListenAnswer& answer, const ListenAnswerFixedText& fixed);
// "listen:answer" to the window "bar".
base::Result<void> emit_listen_answer(shell::Shell& shell, ListenAnswer answer);
base::Result<void> emit_listen_answer_text(shell::Shell& shell, const std::string& text);

}  // namespace nelvo::listen

namespace nelvo::listen::answer {

// Under the caller's lock: stops the answer of `session_id` (queue and pending
// automatic text dropped, a running answer "cancelled"); the copy to publish,
// or nothing when the record belongs to another session.
std::optional<ListenAnswer> cancel_answer(AnswerRecord& record, int64_t session_id);

inline constexpr size_t kQuestionChars = 12'000;
inline constexpr const char* kSessionEnded = "语音会话已结束";
inline constexpr const char* kCannotStart = "无法启动语音回答，请重新开启语音";

// The answer text, or the failure text shown to the user.
using Outcome = base::Result<std::string>;

// The last `n` characters (Unicode scalar values) of `text`.
std::string last_chars(std::string_view text, size_t n);

// A run is current while the session has not ended and the record is running
// this session's run `run`. The caller holds the record's lock.
bool is_current(const ListenRuntime& runtime, const AnswerRecord& record, uint64_t run);

// Hands a question to the answer machinery: starts a run (and its thread),
// queues it behind the running one, or refuses with a text.
base::Result<void> request_answer(ListenRuntime& runtime, const std::string& question,
                                  std::vector<Screenshot> screenshots);
// Under the caller's lock: the number of the run it started, or nothing when
// the question was queued or not taken.
std::optional<uint64_t> accept_question(AnswerRecord& record, int64_t session_id, const std::string& text);
// Under the caller's lock: a fresh run for `text`; its number.
uint64_t begin_run(AnswerRecord& record, const std::string& text);
// One detached thread per chain of runs. A thread that cannot start fails the run.
void spawn_answer_thread(ListenRuntime& runtime, uint64_t run);
void answer_thread_main(std::shared_ptr<ListenRuntime> runtime, uint64_t run);
void finish_run(ListenRuntime& runtime, uint64_t run, const Outcome& outcome);
// Receives each piece of the streamed answer of `run`. Each piece publishes
// the whole record, serialised once under the lock; the question, provider
// and model are serialised once per sink, as they are set before a run
// streams and stay while it does.
std::function<void(std::string_view)> stream_sink(ListenRuntime& runtime, uint64_t run);
// Polls every stale_poll until the run is no longer current (true) or `give_up`
// is cancelled (false).
bool wait_until_stale(ListenRuntime& runtime, uint64_t run, const base::CancellationToken& give_up);

// How threads are started; tests make it fail.
using ThreadStarter = std::function<base::Result<void>(std::move_only_function<void()> body)>;
void set_thread_starter(ThreadStarter starter);
base::Result<void> start_detached(std::move_only_function<void()> body);

// The comparison form of a turn: White_Space and eight marks dropped, full lower case.
std::string normalize_text(std::string_view text);
bool is_filler(std::string_view text);
// The settings that apply now: the live ones through the runtime's settings
// source, else the runtime's own copies.
SettingsSnapshot current_settings(const ListenRuntime& runtime);

// The automatic answer trigger for a finished turn of the other party, called
// with the transcript lock held; true when it requested an answer.
bool maybe_auto_answer(ListenRuntime& runtime, const std::string& text);
// The trigger on an explicit clock (tests).
bool maybe_auto_answer_at(ListenRuntime& runtime, const std::string& text, std::chrono::steady_clock::time_point now);

}  // namespace nelvo::listen::answer
