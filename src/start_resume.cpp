#include "start_resume.hpp"

#include "base/log.hpp"

namespace nelvo::start_resume {
namespace {
constexpr const char* kTarget = "nelvo_lib::start_resume";
}  // namespace

struct StartResume::State {
  std::mutex m;
  shell::Shell* shell = nullptr;
  bool resuming = false;
  bool started = false;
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

void StartResume::begin(shell::Shell& shell, base::WorkGroup& work, bool stored_token, base::Duration limit) {
  s_ = std::make_shared<State>();
  s_->shell = &shell;
  s_->resuming = stored_token;
  if (!stored_token) return;
  auto ticket = work.enter();
  if (!ticket) return;
  base::spawn_blocking([s = s_, limit, stop = work.token(),
                        ticket = std::make_shared<base::WorkGroup::Ticket>(std::move(*ticket))] {
    if (!base::sleep_for(limit, stop)) return;  // the program is ending
    {
      std::lock_guard lock(s->m);
      if (s->started || !s->resuming) return;
    }
    LOG_WARN(kTarget, "start: no resume began in time after set-up");
    s->end();
  });
}

bool StartResume::resuming() const {
  if (!s_) return false;
  std::lock_guard lock(s_->m);
  return s_->resuming;
}

void StartResume::resume_started() {
  if (!s_) return;
  std::lock_guard lock(s_->m);
  s_->started = true;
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
