#include "base/runtime.hpp"

#include <malloc.h>
#include <pthread.h>

#include <thread>
#include <vector>

#include "base/panic.hpp"

namespace nelvo::base {

struct CancellationToken::State {
  std::mutex m;
  std::condition_variable cv;
  bool cancelled = false;
  bool never = false;
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  // The callback that cancel() is running now, and on which thread: its
  // registration's end waits for it, unless that callback ends it itself.
  uint64_t running = 0;
  std::thread::id running_on;
  Registration parent_link;  // keeps a child attached to its parent
};

namespace {
// Once this returns, the registration's callback is not running and never will.
void detach(const std::shared_ptr<CancellationToken::State>& s, uint64_t id) {
  std::unique_lock lock(s->m);
  if (s->callbacks.erase(id) != 0) return;
  if (s->running_on == std::this_thread::get_id()) return;
  s->cv.wait(lock, [&] { return s->running != id; });
}
}  // namespace

CancellationToken::Registration& CancellationToken::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    if (auto s = state_.lock()) detach(s, id_);
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

CancellationToken::Registration::~Registration() {
  if (auto s = state_.lock()) detach(s, id_);
  state_.reset();
}

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

void CancellationToken::cancel() const {
  if (state_->never) return;
  std::unique_lock lock(state_->m);
  if (state_->cancelled) return;
  state_->cancelled = true;
  state_->cv.notify_all();
  // One at a time, each taken out under the lock: a registration that ends
  // meanwhile either removes its callback first or waits for it to finish.
  while (!state_->callbacks.empty()) {
    auto first = state_->callbacks.begin();
    auto fn = std::move(first->second);
    state_->running = first->first;
    state_->running_on = std::this_thread::get_id();
    state_->callbacks.erase(first);
    lock.unlock();
    fn();
    fn = nullptr;
    lock.lock();
    state_->running = 0;
    state_->running_on = {};
    state_->cv.notify_all();
  }
}

bool CancellationToken::is_cancelled() const {
  std::lock_guard lock(state_->m);
  return state_->cancelled;
}

CancellationToken CancellationToken::child() const {
  CancellationToken c;
  std::weak_ptr<State> weak = c.state_;
  auto reg = on_cancel([weak] {
    if (auto s = weak.lock()) CancellationToken(s).cancel();
  });
  std::lock_guard lock(c.state_->m);
  c.state_->parent_link = std::move(reg);
  return c;
}

bool CancellationToken::wait_for(Duration timeout) const {
  std::unique_lock lock(state_->m);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->cancelled; });
}

void CancellationToken::wait() const {
  std::unique_lock lock(state_->m);
  state_->cv.wait(lock, [&] { return state_->cancelled; });
}

CancellationToken::Registration CancellationToken::on_cancel(std::function<void()> fn) const {
  Registration r;
  {
    std::lock_guard lock(state_->m);
    if (!state_->cancelled) {
      r.state_ = state_;
      r.id_ = state_->next_id++;
      state_->callbacks.emplace(r.id_, std::move(fn));
      return r;
    }
  }
  fn();
  return r;
}

bool CancellationToken::can_cancel() const { return !state_->never; }

const CancellationToken& never_cancelled() {
  static const CancellationToken* token = [] {
    auto* t = new CancellationToken();
    t->state_->never = true;
    return t;
  }();
  return *token;
}

bool sleep_for(Duration d, const CancellationToken& token) { return !token.wait_for(d); }

// Under a sanitizer glibc's allocator is never set up, and a first trim would
// set it up unguarded on whichever threads trim at once.
void trim_heap() {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  malloc_trim(0);
#endif
}

namespace detail {
namespace {

// A pool that starts a thread whenever no idle one can take a job; idle threads
// retire after two seconds (a start's burst leaves some eight of them, each
// holding its stack and arena pages, and a thread starts in microseconds).
// Never destroyed, so detached workers outlive statics safely.
class Pool {
 public:
  void submit(std::function<void()> job) {
    std::unique_lock lock(m_);
    jobs_.push_back(std::move(job));
    if (idle_ > jobs_.size() - 1) {
      cv_.notify_one();
      return;
    }
    ++threads_;
    lock.unlock();
    std::thread([this] { worker(); }).detach();
  }

 private:
  void worker() {
    std::unique_lock lock(m_);
    for (;;) {
      if (jobs_.empty()) {
        ++idle_;
        bool got = cv_.wait_for(lock, std::chrono::seconds(2), [&] { return !jobs_.empty(); });
        --idle_;
        if (!got) {
          // A burst is over: its freed heap goes back to the system.
          --threads_;
          lock.unlock();
          trim_heap();
          return;
        }
      }
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  size_t idle_ = 0;
  size_t threads_ = 0;
};

Pool* g_task_pool = nullptr;
Pool* g_blocking_pool = nullptr;
std::once_flag g_pools_once;

// A forked child has none of the parent's workers: it starts with fresh pools
// (the old ones, whose locks another thread may have held, are abandoned).
void reset_pools_in_child() {
  g_task_pool = new Pool();
  g_blocking_pool = new Pool();
}

Pool& pool(PoolKind kind) {
  std::call_once(g_pools_once, [] {
    reset_pools_in_child();
    pthread_atfork(nullptr, nullptr, reset_pools_in_child);
  });
  return kind == PoolKind::Task ? *g_task_pool : *g_blocking_pool;
}

}  // namespace

void submit(PoolKind kind, std::function<void()> job) { pool(kind).submit(std::move(job)); }

void set_current_thread_name(const std::string& name) {
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

std::string escaped_text(std::exception_ptr error) { return report_escaped(std::move(error)); }

}  // namespace detail

// Timers share one thread that keeps the deadlines in order.
struct Timer::State {
  std::function<void()> fn;
  uint64_t generation = 0;  // bumped by every start and cancel
  bool pending = false;
};

namespace {

class TimerThread {
 public:
  void schedule(std::chrono::steady_clock::time_point at, std::shared_ptr<Timer::State> s, uint64_t gen) {
    std::lock_guard lock(m_);
    if (!started_) {
      started_ = true;
      std::thread([this] { run(); }).detach();
    }
    entries_.emplace(at, Entry{std::move(s), gen});
    cv_.notify_one();
  }
  std::mutex& mutex() { return m_; }

 private:
  struct Entry {
    std::weak_ptr<Timer::State> state;
    uint64_t generation;
  };
  void run() {
    detail::set_current_thread_name("nelvo-timers");
    std::unique_lock lock(m_);
    for (;;) {
      if (entries_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = entries_.begin();
      if (std::chrono::steady_clock::now() < first->first) {
        cv_.wait_until(lock, first->first);
        continue;
      }
      Entry e = std::move(first->second);
      entries_.erase(first);
      auto s = e.state.lock();
      if (!s || s->generation != e.generation || !s->pending) continue;
      s->pending = false;
      auto fn = s->fn;
      detail::submit(detail::PoolKind::Task, [fn = std::move(fn)] {
        try {
          fn();
        } catch (...) {
          report_escaped(std::current_exception());
        }
      });
    }
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::multimap<std::chrono::steady_clock::time_point, Entry> entries_;
  bool started_ = false;
};

TimerThread* g_timers = nullptr;
std::once_flag g_timers_once;

void reset_timers_in_child() { g_timers = new TimerThread(); }

TimerThread& timers() {
  std::call_once(g_timers_once, [] {
    reset_timers_in_child();
    pthread_atfork(nullptr, nullptr, reset_timers_in_child);
  });
  return *g_timers;
}

}  // namespace

Timer::Timer(std::function<void()> fn) : state_(std::make_shared<State>()) { state_->fn = std::move(fn); }

Timer::~Timer() { cancel(); }

void Timer::start(Duration delay) {
  uint64_t gen;
  {
    std::lock_guard lock(timers().mutex());
    gen = ++state_->generation;
    state_->pending = true;
  }
  timers().schedule(std::chrono::steady_clock::now() + delay, state_, gen);
}

void Timer::cancel() {
  std::lock_guard lock(timers().mutex());
  ++state_->generation;
  state_->pending = false;
}

bool Timer::pending() const {
  std::lock_guard lock(timers().mutex());
  return state_->pending;
}

struct WorkGroup::State {
  std::mutex m;
  std::condition_variable cv;
  size_t running = 0;
  bool closed = false;
  CancellationToken token;
};

WorkGroup::WorkGroup() : s_(std::make_shared<State>()) {}

WorkGroup::Ticket::~Ticket() {
  if (!s_) return;
  {
    std::lock_guard lock(s_->m);
    --s_->running;
  }
  s_->cv.notify_all();
}

std::optional<WorkGroup::Ticket> WorkGroup::enter() {
  std::lock_guard lock(s_->m);
  if (s_->closed) return std::nullopt;
  ++s_->running;
  return Ticket(s_);
}

const CancellationToken& WorkGroup::token() const { return s_->token; }

bool WorkGroup::close(Duration limit) {
  std::unique_lock lock(s_->m);
  if (std::exchange(s_->closed, true)) limit = Duration::zero();
  lock.unlock();
  s_->token.cancel();
  lock.lock();
  return s_->cv.wait_for(lock, limit, [this] { return s_->running == 0; });
}

bool WorkGroup::idle() const {
  std::lock_guard lock(s_->m);
  return s_->running == 0;
}

ThreadRun run_thread_with_stack(size_t stack_bytes, const std::function<void()>& body) {
  struct Ctx {
    const std::function<void()>* body;
    bool panicked = false;
  } ctx{&body};
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return ThreadRun::NotStarted;
  if (pthread_attr_setstacksize(&attr, stack_bytes) != 0) {
    pthread_attr_destroy(&attr);
    return ThreadRun::NotStarted;
  }
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        auto* c = static_cast<Ctx*>(p);
        try {
          (*c->body)();
        } catch (...) {
          report_escaped(std::current_exception());
          c->panicked = true;
        }
        return nullptr;
      },
      &ctx);
  pthread_attr_destroy(&attr);
  if (rc != 0) return ThreadRun::NotStarted;
  pthread_join(thread, nullptr);
  return ctx.panicked ? ThreadRun::Panicked : ThreadRun::Ok;
}

}  // namespace nelvo::base
