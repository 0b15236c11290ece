#pragma once
// The ask runtime: the latest run of every session, the tool calls waiting for
// the user's decision, the last refused send and the run counter. Every ask
// event goes to the bar through `emit_run_event`, which keeps the run table in
// step with what the pages have heard.
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/runtime.hpp"
#include "shell/shell.hpp"

namespace nelvo::ask {

using Json = nlohmann::ordered_json;

struct AskRun {
  uint64_t run = 0;
  std::optional<int64_t> session_id;
  base::CancellationToken token;  // a child of the runtime's stop token
  std::string state = "loading";  // "idle", "loading" or "streaming"
  std::string question;
  std::string response;
  std::optional<Json> error;  // {message, needs_setup}
  Json attachments = Json::array();
};

// A tool call of a run waiting for "allow_once", "always" or "deny".
struct PendingToolCall {
  uint64_t run = 0;
  std::string call_id;
  std::string tool;
  std::string summary;
  base::Sender<std::string> answer;
};

class AskRuntime {
 public:
  // Adds 1 and returns the new value: the number of the send that asked.
  uint64_t next_run() { return counter_.fetch_add(1) + 1; }

  // True when the session's latest run is loading or streaming.
  bool busy(std::optional<int64_t> session_id);
  // Registers the session's new run unless one is still live there; false then.
  bool register_run(AskRun run);
  // Takes the whole run table out, leaving it empty.
  std::vector<AskRun> take_runs();
  // Removes the session's run and fires its token, under the table's lock.
  std::optional<AskRun> remove_run(int64_t session_id);
  // Keeps the table small once a run has ended: idle entries without a
  // waiting tool call go, except the one of `open_session`.
  void drop_idle_runs(std::optional<int64_t> open_session);

  void set_refused(Json payload);
  void clear_refused();
  std::optional<Json> refused();

  // Pending approvals. `respond` is false when no such call waits.
  void add_pending(PendingToolCall call);
  void drop_pending(uint64_t run, const std::string& call_id);
  bool respond(uint64_t run, const std::string& call_id, const std::string& decision);

  // The snapshot `ask_runs` replies: every run, then the refused send.
  Json snapshot();

  // Emits `event` to the bar and records it in the run it belongs to. With
  // `live_only` the event is dropped once the run's token has fired, and the
  // check and the emit happen under the table's lock, so nothing of a
  // cancelled run reaches the page after the canceller's idle.
  void emit(shell::Shell& shell, std::string_view event, const Json& payload, bool live_only);
  // Any other event of the runs and their follow-ups: `send` runs with the
  // shell unless the runtime was shut down, never while it shuts down.
  void emit_other(shell::Shell& shell, const std::function<void(shell::Shell&)>& send);

  // Fires at shut-down; the runs' tokens and the follow-ups' limits hang on it.
  const base::CancellationToken& stop_token() const { return stop_; }
  // At exit, before the shell goes: from now on nothing reaches the shell;
  // every run and follow-up is cancelled and waited for, at most `limit`.
  // False when some were still running; a later call returns at once.
  bool shut_down(std::chrono::milliseconds limit);

  // Background work of the runs (the runs themselves and their follow-ups).
  // It holds the runtime, whose count it takes back when it ends.
  class Work {
   public:
    explicit Work(std::shared_ptr<AskRuntime> owner) : owner_(std::move(owner)) {}
    Work(Work&&) noexcept = default;
    Work& operator=(Work&&) = delete;
    Work(const Work&) = delete;
    ~Work();

   private:
    std::shared_ptr<AskRuntime> owner_;
  };
  static Work start_work(std::shared_ptr<AskRuntime> runtime);
  // Waits until no work is left; false on timeout.
  bool wait_idle(std::chrono::milliseconds timeout);

 private:
  AskRun* find_run(uint64_t number);  // under runs_m_
  void apply(AskRun* run, std::string_view event, const Json& payload);

  std::mutex runs_m_;
  std::map<std::optional<int64_t>, AskRun> runs_;
  bool shut_ = false;  // under runs_m_
  base::CancellationToken stop_;
  std::mutex pending_m_;
  std::vector<PendingToolCall> pending_;
  std::mutex refused_m_;
  std::optional<Json> refused_;
  std::atomic<uint64_t> counter_{0};
  std::mutex work_m_;
  std::condition_variable work_cv_;
  size_t work_ = 0;
};

// Sends one ask event to "bar" and updates the run table from it.
void emit_run_event(shell::Shell& shell, AskRuntime& runtime, std::string_view event, const Json& payload);

// Removes and cancels the session's run; when it was loading or streaming,
// "ask:state" {state "idle", run, session_id} goes to the bar.
void cancel_session_run(AskRuntime& runtime, shell::Shell& shell, int64_t session_id);

}  // namespace nelvo::ask
