#pragma once
// The start's resume. A start whose stored session holds a token resumes it
// at once, on the runtime, while its pages load; it is resuming from set-up
// until that resume has answered or the preferences page has failed to load.
// The sign-in view's mount call takes that answer instead of asking the
// service again. What must wait for the end (the sign-in window's reveal,
// links, a second launch's reopen) is kept in order and runs on the main
// thread when it ends.
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/runtime.hpp"
#include "shell/shell.hpp"

namespace nelvo::start_resume {

using Answer = base::Result<shell::Json>;
using Resume = std::function<Answer(const base::CancellationToken&)>;

class StartResume {
 public:
  // Set-up, once, on the main thread. With a stored token `resume` is given:
  // it runs counted in `work`, with its token, so exit ends it.
  void begin(shell::Shell& shell, base::WorkGroup& work, Resume resume);
  bool resuming() const;
  // The start's answer, for the first caller only: waited for while it is on
  // its way. Nothing when the start had no resume or its answer was taken
  // (the caller asks the service itself); an error when `stop` fires first.
  std::optional<Answer> take_answer(const base::CancellationToken& stop);
  // Ends the state; what was kept is posted to the main thread, in order,
  // behind what the caller posted before.
  void end();
  // While resuming, keeps `job` for the end and returns true; otherwise
  // returns false and the caller goes on at once.
  bool defer(std::function<void()> job);

  struct State;

 private:
  // Shared with the resume's task, which may outlive this record.
  std::shared_ptr<State> s_;
};

}  // namespace nelvo::start_resume
