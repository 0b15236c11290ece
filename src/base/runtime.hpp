#pragma once
// The process-wide runtime: growing task and blocking pools, tasks with join and
// abort, cancellation tokens, channels, timers and once-cells. Threads, not
// coroutines: every asynchronous operation is a function that may block.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "base/result.hpp"

namespace nelvo::base {

using Duration = std::chrono::steady_clock::duration;

// Cancellation with child tokens: cancelling a token cancels its children.
class CancellationToken {
 public:
  struct State;
  CancellationToken();
  void cancel() const;
  bool is_cancelled() const;
  // False only for never_cancelled(), so waits can skip registering.
  bool can_cancel() const;
  CancellationToken child() const;
  // Waits until cancelled or `timeout` passes; true when cancelled.
  bool wait_for(Duration timeout) const;
  void wait() const;

  // Runs `fn` once on cancellation (at once when already cancelled) while the
  // returned registration lives.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept = default;
    Registration& operator=(Registration&&) noexcept;
    ~Registration();
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

   private:
    friend class CancellationToken;
    std::weak_ptr<CancellationToken::State> state_;
    uint64_t id_ = 0;
  };
  [[nodiscard]] Registration on_cancel(std::function<void()> fn) const;

 private:
  friend const CancellationToken& never_cancelled();
  explicit CancellationToken(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

// A token that is never cancelled, for calls that have none to give.
const CancellationToken& never_cancelled();

// Sleeps for `d`; false when the token was cancelled first.
bool sleep_for(Duration d, const CancellationToken& token = never_cancelled());

// Hands the allocator's freed memory back to the system (nothing under the
// sanitizers, whose allocator holds the heap).
void trim_heap();

namespace detail {
enum class PoolKind { Task, Blocking };
void submit(PoolKind kind, std::function<void()> job);
void set_current_thread_name(const std::string& name);

template <class T>
struct TaskState {
  std::mutex m;
  std::condition_variable cv;
  std::optional<Result<T>> result;
  bool joined = false;
  CancellationToken token;
};

template <class T, class F>
Result<T> invoke_task(F& fn, const CancellationToken& token) {
  if constexpr (std::is_invocable_v<F&, const CancellationToken&>) {
    if constexpr (std::is_void_v<T>) {
      fn(token);
      return {};
    } else {
      return fn(token);
    }
  } else {
    if constexpr (std::is_void_v<T>) {
      fn();
      return {};
    } else {
      return fn();
    }
  }
}

std::string escaped_text(std::exception_ptr error);
}  // namespace detail

// A running piece of work. Dropping a Task detaches it.
template <class T>
class Task {
 public:
  Task() = default;
  explicit Task(std::shared_ptr<detail::TaskState<T>> s) : s_(std::move(s)) {}

  // The task's value, or "task panicked: ..." when it ended by a panic.
  Result<T> join() {
    std::unique_lock lock(s_->m);
    s_->cv.wait(lock, [&] { return s_->result.has_value(); });
    return take(lock);
  }
  std::optional<Result<T>> join_for(Duration timeout) {
    std::unique_lock lock(s_->m);
    if (!s_->cv.wait_for(lock, timeout, [&] { return s_->result.has_value(); })) return std::nullopt;
    return take(lock);
  }
  // Requests a stop through the task's token; the task ends when it notices.
  void abort() const { s_->token.cancel(); }
  bool finished() const {
    std::lock_guard lock(s_->m);
    return s_->result.has_value();
  }
  const CancellationToken& token() const { return s_->token; }
  bool valid() const { return s_ != nullptr; }

 private:
  Result<T> take(std::unique_lock<std::mutex>&) {
    if (s_->joined) return err("task already joined");
    s_->joined = true;
    return std::move(*s_->result);
  }
  std::shared_ptr<detail::TaskState<T>> s_;
};

namespace detail {
template <class F>
auto invoke_task_probe(F&) {
  if constexpr (std::is_invocable_v<F&, const CancellationToken&>) {
    return std::type_identity<std::invoke_result_t<F&, const CancellationToken&>>{};
  } else {
    return std::type_identity<std::invoke_result_t<F&>>{};
  }
}

template <class R>
struct unwrap_result {
  using type = R;
};
template <class V>
struct unwrap_result<Result<V>> {
  using type = V;
};

template <class F>
auto spawn_on(PoolKind kind, F fn, CancellationToken token) {
  using R = typename decltype(invoke_task_probe(fn))::type;
  using T = typename unwrap_result<R>::type;
  auto state = std::make_shared<TaskState<T>>();
  state->token = std::move(token);
  submit(kind, [state, fn = std::move(fn)]() mutable {
    Result<T> out = err("task did not run");
    try {
      if constexpr (std::is_same_v<R, Result<T>>) {
        if constexpr (std::is_invocable_v<F&, const CancellationToken&>) {
          out = fn(state->token);
        } else {
          out = fn();
        }
      } else {
        out = invoke_task<T>(fn, state->token);
      }
    } catch (...) {
      out = err("task panicked: " + escaped_text(std::current_exception()));
    }
    {
      std::lock_guard lock(state->m);
      state->result.emplace(std::move(out));
    }
    state->cv.notify_all();
  });
  return Task<T>(state);
}
}  // namespace detail

// Runs `fn()` or `fn(token)` on the task pool. A function returning Result<V>
// gives Task<V>; any other return type R gives Task<R>.
template <class F>
auto spawn(F fn, CancellationToken token = CancellationToken()) {
  return detail::spawn_on(detail::PoolKind::Task, std::move(fn), std::move(token));
}

// The same on the blocking pool (file dialogs, encoding, device work).
template <class F>
auto spawn_blocking(F fn, CancellationToken token = CancellationToken()) {
  return detail::spawn_on(detail::PoolKind::Blocking, std::move(fn), std::move(token));
}

// Channels: bounded (capacity > 0) or unbounded, many senders and receivers.
// The channel closes when the last sender goes (or close() is called); receivers
// then drain what is queued and get nothing after.
enum class TrySend { Ok, Full, Closed };

namespace detail {
template <class T>
struct ChannelState {
  std::mutex m;
  std::condition_variable not_empty;
  std::condition_variable not_full;
  std::deque<T> queue;
  size_t capacity = 0;
  size_t senders = 0;
  size_t receivers = 0;
  bool closed = false;
};
}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) { add(); }
  Sender(const Sender& o) : s_(o.s_) { add(); }
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() { drop(); }

  TrySend try_send(T value) {
    std::lock_guard lock(s_->m);
    if (s_->closed || s_->receivers == 0) return TrySend::Closed;
    if (s_->capacity && s_->queue.size() >= s_->capacity) return TrySend::Full;
    s_->queue.push_back(std::move(value));
    s_->not_empty.notify_one();
    return TrySend::Ok;
  }
  // Blocks while a bounded channel is full; false when closed or cancelled.
  bool send(T value, const CancellationToken& token = never_cancelled()) {
    // Registered before locking: a token cancelled already runs the callback at once.
    CancellationToken::Registration reg;
    if (token.can_cancel()) {
      reg = token.on_cancel([s = s_] {
        std::lock_guard l(s->m);
        s->not_full.notify_all();
      });
    }
    std::unique_lock lock(s_->m);
    s_->not_full.wait(lock, [&] {
      return s_->closed || s_->receivers == 0 || token.is_cancelled() || !s_->capacity ||
             s_->queue.size() < s_->capacity;
    });
    if (s_->closed || s_->receivers == 0 || token.is_cancelled()) return false;
    s_->queue.push_back(std::move(value));
    s_->not_empty.notify_one();
    return true;
  }
  void close() {
    std::lock_guard lock(s_->m);
    s_->closed = true;
    s_->not_empty.notify_all();
    s_->not_full.notify_all();
  }
  bool is_closed() const {
    std::lock_guard lock(s_->m);
    return s_->closed || s_->receivers == 0;
  }

 private:
  void add() {
    if (!s_) return;
    std::lock_guard lock(s_->m);
    ++s_->senders;
  }
  void drop() {
    if (!s_) return;
    std::lock_guard lock(s_->m);
    if (--s_->senders == 0) {
      s_->closed = true;
      s_->not_empty.notify_all();
    }
  }
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) { add(); }
  Receiver(const Receiver& o) : s_(o.s_) { add(); }
  Receiver(Receiver&& o) noexcept : s_(std::move(o.s_)) {}
  Receiver& operator=(Receiver o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Receiver() { drop(); }

  // The next value; nothing when the channel is closed and empty, or cancelled.
  std::optional<T> recv(const CancellationToken& token = never_cancelled()) {
    return recv_until(std::chrono::steady_clock::time_point::max(), token);
  }
  std::optional<T> recv_for(Duration timeout, const CancellationToken& token = never_cancelled()) {
    return recv_until(std::chrono::steady_clock::now() + timeout, token);
  }
  std::optional<T> try_recv() {
    std::lock_guard lock(s_->m);
    return pop();
  }
  bool is_closed() const {
    std::lock_guard lock(s_->m);
    return s_->closed && s_->queue.empty();
  }
  size_t size() const {
    std::lock_guard lock(s_->m);
    return s_->queue.size();
  }

 private:
  std::optional<T> recv_until(std::chrono::steady_clock::time_point deadline, const CancellationToken& token) {
    CancellationToken::Registration reg;
    if (token.can_cancel()) {
      reg = token.on_cancel([s = s_] {
        std::lock_guard l(s->m);
        s->not_empty.notify_all();
      });
    }
    std::unique_lock lock(s_->m);
    auto ready = [&] { return !s_->queue.empty() || s_->closed || token.is_cancelled(); };
    if (deadline == std::chrono::steady_clock::time_point::max()) {
      s_->not_empty.wait(lock, ready);
    } else if (!s_->not_empty.wait_until(lock, deadline, ready)) {
      return std::nullopt;
    }
    if (token.is_cancelled()) return std::nullopt;
    return pop();
  }
  std::optional<T> pop() {
    if (s_->queue.empty()) return std::nullopt;
    T v = std::move(s_->queue.front());
    s_->queue.pop_front();
    s_->not_full.notify_one();
    return v;
  }
  void add() {
    if (!s_) return;
    std::lock_guard lock(s_->m);
    ++s_->receivers;
  }
  void drop() {
    if (!s_) return;
    std::lock_guard lock(s_->m);
    if (--s_->receivers == 0) s_->not_full.notify_all();
  }
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(size_t capacity = 0) {
  auto s = std::make_shared<detail::ChannelState<T>>();
  s->capacity = capacity;
  return {Sender<T>(s), Receiver<T>(s)};
}

// A one-shot, restartable timer; the callback runs on the task pool.
class Timer {
 public:
  explicit Timer(std::function<void()> fn);
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  // (Re)starts the countdown; an earlier pending run is dropped.
  void start(Duration delay);
  void cancel();
  bool pending() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Runs `fn` once `delay` after the last trigger.
class Debouncer {
 public:
  Debouncer(Duration delay, std::function<void()> fn) : delay_(delay), timer_(std::move(fn)) {}
  void trigger() { timer_.start(delay_); }
  void cancel() { timer_.cancel(); }
  bool pending() const { return timer_.pending(); }

 private:
  Duration delay_;
  Timer timer_;
};

// A value computed once; concurrent first callers wait for the one that computes.
template <class T>
class OnceCell {
 public:
  template <class F>
  const T& get_or_init(F&& init) {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return value_.has_value() || !initializing_; });
    if (value_) return *value_;
    initializing_ = true;
    lock.unlock();
    try {
      T v = init();
      lock.lock();
      value_.emplace(std::move(v));
    } catch (...) {
      lock.lock();
      initializing_ = false;
      cv_.notify_all();
      throw;
    }
    initializing_ = false;
    cv_.notify_all();
    return *value_;
  }
  // Non-waiting read: the value when already set.
  const T* get() const {
    std::lock_guard lock(m_);
    return value_ ? &*value_ : nullptr;
  }
  // Sets the value when still empty; false when it was set already.
  bool set(T v) {
    std::lock_guard lock(m_);
    if (value_ || initializing_) return false;
    value_.emplace(std::move(v));
    cv_.notify_all();
    return true;
  }

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::optional<T> value_;
  bool initializing_ = false;
};

// Detached work that must end before something it uses goes (the shell at
// exit): each piece holds a ticket while it runs; close() fires the group's
// token, refuses new pieces and waits, bounded, for the tickets held.
class WorkGroup {
 public:
  struct State;
  class Ticket {
   public:
    explicit Ticket(std::shared_ptr<State> s) : s_(std::move(s)) {}
    Ticket(Ticket&&) noexcept = default;
    Ticket& operator=(Ticket&&) noexcept = default;
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket();

   private:
    std::shared_ptr<State> s_;
  };

  WorkGroup();
  // Nothing once the group is closed.
  std::optional<Ticket> enter();
  // Fired by close(): the work's waits end on it.
  const CancellationToken& token() const;
  // False when some work still ran at the limit; a later call waits no longer.
  bool close(Duration limit);
  bool idle() const;

 private:
  std::shared_ptr<State> s_;
};

// Runs `body` on a new thread with the given stack size and waits for it.
enum class ThreadRun { Ok, Panicked, NotStarted };
ThreadRun run_thread_with_stack(size_t stack_bytes, const std::function<void()>& body);

}  // namespace nelvo::base
