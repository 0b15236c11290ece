#include "account/chores.hpp"

#include "base/log.hpp"

namespace nelvo::account {
namespace {
constexpr const char* kLog = "nelvo_lib::account::chores";
}

base::Result<std::shared_ptr<Chores>> Chores::start(size_t capacity) {
  auto chores = std::make_shared<Chores>(capacity);
  Chores* self = chores.get();
  auto t = base::Thread::spawn([self] { self->run(); }, base::kWorkerStack, "account-chores");
  if (!t) return std::unexpected("the service's background thread could not start: " + t.error());
  std::lock_guard lock(chores->m_);
  chores->thread_ = std::move(*t);
  return chores;
}

Chores::~Chores() { stop(); }

bool Chores::post(std::function<void()> job) {
  std::lock_guard lock(m_);
  if (stopping_) return false;
  if (queue_.size() >= capacity_) {
    LOG_WARN(kLog, "account: background work is {} jobs behind; a job was dropped", queue_.size());
    return false;
  }
  queue_.push_back(std::move(job));
  wake_.notify_one();
  return true;
}

void Chores::repeat(std::chrono::milliseconds period, std::function<void()> job) {
  std::lock_guard lock(m_);
  repeated_.push_back({period, std::chrono::steady_clock::now() + period, std::move(job)});
  wake_.notify_one();
}

void Chores::wait_idle() {
  std::unique_lock lock(m_);
  idle_.wait(lock, [&] { return (queue_.empty() && !running_job_) || !thread_.joinable(); });
}

void Chores::stop() {
  {
    std::lock_guard lock(m_);
    if (stopping_) return;
    stopping_ = true;
    wake_.notify_one();
  }
  thread_.join();
  std::lock_guard lock(m_);
  thread_ = base::Thread();
  idle_.notify_all();
}

void Chores::run() {
  std::unique_lock lock(m_);
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    std::function<void()> job;
    if (!queue_.empty()) {
      job = std::move(queue_.front());
      queue_.pop_front();
    } else if (stopping_) {
      return;
    } else {
      auto next = std::chrono::steady_clock::time_point::max();
      for (auto& r : repeated_) {
        if (r.next <= now) {
          r.next = now + r.period;
          job = r.job;
          break;
        }
        next = std::min(next, r.next);
      }
      if (!job) {
        if (next == std::chrono::steady_clock::time_point::max()) {
          wake_.wait(lock);
        } else {
          wake_.wait_until(lock, next);
        }
        continue;
      }
    }
    running_job_ = true;
    lock.unlock();
    job();
    lock.lock();
    running_job_ = false;
    if (queue_.empty()) idle_.notify_all();
  }
}

}  // namespace nelvo::account
