#include "start_resume.hpp"

#include "base/log.hpp"
#include "base/panic.hpp"

namespace nelvo::start_resume {
namespace {
constexpr const char* kTarget = "nelvo_lib::start_resume";
}  // namespace

struct StartResume::State {
  std::mutex m;
  std::condition_variable answered;
  shell::Shell* shell = nullptr;
  bool resuming = false;
  bool ran = false;    // a resume left at set-up
  bool taken = false;  // its answer has been asked for
  std::optional<Answer> answer;
  std::vector<std::function<void()>> kept;

  void end() {
    std::vector<std::function<void()>> jobs;
    shell::Shell* to = nullptr;
    {
      std::lock_guard lock(m);
      if (!std::exchange(resuming, false)) return;
      jobs = std::exchange(kept, {});
      to = shell;
    }
    LOG_INFO(kTarget, "start: the resume has ended");
    if (jobs.empty() || !to) return;
    auto posted = to->run_on_main([jobs = std::move(jobs)] {
      for (const auto& job : jobs) job();
    });
    if (!posted) LOG_WARN(kTarget, "start: the work kept for the resume's end was dropped: {}", posted.error());
  }
};

void StartResume::begin(shell::Shell& shell, base::WorkGroup& work, Resume resume) {
  s_ = std::make_shared<State>();
  s_->shell = &shell;
  if (!resume) return;
  auto ticket = work.enter();
  if (!ticket) return;  // the program is ending
  s_->resuming = true;
  s_->ran = true;
  base::spawn([s = s_, resume = std::move(resume), stop = work.token(),
               ticket = std::make_shared<base::WorkGroup::Ticket>(std::move(*ticket))] {
    Answer answer = base::err("");
    try {
      answer = resume(stop);
    } catch (...) {
      answer = base::err(base::report_escaped(std::current_exception()));
    }
    // What waited is posted before the answer goes out, as the page's own
    // resume did it.
    s->end();
    {
      std::lock_guard lock(s->m);
      s->answer = std::move(answer);
    }
    s->answered.notify_all();
  });
}

bool StartResume::resuming() const {
  if (!s_) return false;
  std::lock_guard lock(s_->m);
  return s_->resuming;
}

std::optional<Answer> StartResume::take_answer(const base::CancellationToken& stop) {
  if (!s_) return std::nullopt;
  {
    std::lock_guard lock(s_->m);
    if (!s_->ran || std::exchange(s_->taken, true)) return std::nullopt;
  }
  // Taken and released before the wake-up, so the waiter sees it or the flag.
  auto wake = stop.on_cancel([s = s_] {
    { std::lock_guard lock(s->m); }
    s->answered.notify_all();
  });
  std::unique_lock lock(s_->m);
  s_->answered.wait(lock, [&] { return s_->answer.has_value() || stop.is_cancelled(); });
  if (!s_->answer) return Answer(base::err("The program is closing."));
  return std::move(*s_->answer);
}

void StartResume::end() {
  if (s_) s_->end();
}

bool StartResume::defer(std::function<void()> job) {
  if (!s_) return false;
  std::lock_guard lock(s_->m);
  if (!s_->resuming) return false;
  s_->kept.push_back(std::move(job));
  return true;
}

}  // namespace nelvo::start_resume
