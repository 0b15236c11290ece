#pragma once
// Work a request hands off so that its answer does not wait for it, and so
// that a registered address is answered in the time of an unknown one: mail
// and the rows behind it, a token's day of last use, pruning. One thread, a
// bounded queue, and jobs repeated at a period.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/thread.hpp"

namespace nelvo::account {

class Chores {
 public:
  // Fails when its thread cannot be made.
  static base::Result<std::shared_ptr<Chores>> start(size_t capacity = 4096);
  explicit Chores(size_t capacity) : capacity_(capacity) {}
  ~Chores();
  Chores(const Chores&) = delete;
  Chores& operator=(const Chores&) = delete;

  // False (and the job dropped) when the queue is full or the chores stopped.
  bool post(std::function<void()> job);
  // `job` every `period`, the first time one period from now.
  void repeat(std::chrono::milliseconds period, std::function<void()> job);
  // Returns once every job posted before has run.
  void wait_idle();
  // Runs what is queued, then ends the thread; later posts are dropped.
  void stop();

 private:
  void run();
  struct Repeated {
    std::chrono::milliseconds period;
    std::chrono::steady_clock::time_point next;
    std::function<void()> job;
  };
  size_t capacity_;
  std::mutex m_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> queue_;
  std::vector<Repeated> repeated_;
  bool running_job_ = false;
  bool stopping_ = false;
  base::Thread thread_;
};

}  // namespace nelvo::account
