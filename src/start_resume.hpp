#pragma once
// The start's resume. A start whose stored session holds a token is resuming
// from set-up until the first of: the answer of the first resume, the failed
// load of the preferences page, or kStartLimit after set-up when no resume
// has started by then (a started one is bounded by its request's limit).
// What must wait for the end (the sign-in window's reveal, links, a second
// launch's reopen) is kept in order and runs on the main thread when it ends.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/runtime.hpp"
#include "shell/shell.hpp"

namespace nelvo::start_resume {

inline constexpr auto kStartLimit = std::chrono::seconds(4);

class StartResume {
 public:
  // Set-up, once, on the main thread. The wait for the start limit counts in
  // `work`, so exit ends it.
  void begin(shell::Shell& shell, base::WorkGroup& work, bool stored_token, base::Duration limit = kStartLimit);
  bool resuming() const;
  // A resume is on its way: from now on only an answer or a failed load ends the state.
  void resume_started();
  // Ends the state; what was kept is posted to the main thread, in order,
  // behind what the caller posted before.
  void end();
  // While resuming, keeps `job` for the end and returns true; otherwise
  // returns false and the caller goes on at once.
  bool defer(std::function<void()> job);

  struct State;

 private:
  // Shared with the wait for the limit, which may outlive this record.
  std::shared_ptr<State> s_;
};

}  // namespace nelvo::start_resume
