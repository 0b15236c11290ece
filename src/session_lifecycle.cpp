#include "session_lifecycle.hpp"

namespace nelvo::session_lifecycle {

// Wakes one waiter; a wake given while nobody waits stays pending.
struct SessionLifecycle::Wake {
  std::mutex m;
  std::condition_variable cv;
  bool pending = false;
  void notify() {
    {
      std::lock_guard lock(m);
      pending = true;
    }
    cv.notify_one();
  }
  void wait() {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return pending; });
    pending = false;
  }
};

// The outcome of one deletion, kept for every duplicate that asks, also late ones.
struct SessionLifecycle::Completion {
  std::mutex m;
  std::condition_variable cv;
  std::optional<base::Result<void>> outcome;
  bool dropped = false;
  void publish(std::optional<base::Result<void>> value) {
    {
      std::lock_guard lock(m);
      if (value) {
        outcome = std::move(value);
      } else {
        dropped = true;
      }
    }
    cv.notify_all();
  }
  base::Result<void> wait() {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return outcome.has_value() || dropped; });
    if (outcome) return *outcome;
    return base::err("session deletion completion was dropped");
  }
};

SessionOperationGuard& SessionOperationGuard::operator=(SessionOperationGuard&& o) noexcept {
  if (this != &o) {
    release();
    owner_ = std::move(o.owner_);
    session_id_ = o.session_id_;
  }
  return *this;
}

void SessionOperationGuard::release() {
  if (auto owner = std::exchange(owner_, nullptr)) owner->end_operation(session_id_);
}

SessionLifecycle::Entry& SessionLifecycle::entry(int64_t session_id) {
  auto& e = entries_[session_id];
  if (!e.wake) e.wake = std::make_shared<Wake>();
  return e;
}

std::optional<SessionOperationGuard> SessionLifecycle::begin_operation(int64_t session_id) {
  std::lock_guard lock(m_);
  auto& e = entry(session_id);
  if (e.deletion) return std::nullopt;
  ++e.active;
  return SessionOperationGuard(shared_from_this(), session_id);
}

void SessionLifecycle::end_operation(int64_t session_id) {
  std::shared_ptr<Wake> wake;
  {
    std::lock_guard lock(m_);
    auto it = entries_.find(session_id);
    if (it == entries_.end()) return;
    if (it->second.active > 0) --it->second.active;
    wake = it->second.wake;
  }
  wake->notify();
}

void SessionLifecycle::wait_for_operations(int64_t session_id) {
  for (;;) {
    std::shared_ptr<Wake> wake;
    {
      std::lock_guard lock(m_);
      auto it = entries_.find(session_id);
      if (it == entries_.end() || it->second.active == 0) return;
      wake = it->second.wake;
    }
    wake->wait();
  }
}

base::Result<void> SessionLifecycle::delete_session(int64_t session_id, const std::function<void()>& cancel_run,
                                                    const std::function<base::Result<void>()>& work) {
  std::shared_ptr<Completion> completion;
  std::shared_ptr<Completion> running;
  {
    std::lock_guard lock(m_);
    auto& e = entry(session_id);
    if (e.deletion) {
      running = e.deletion;
    } else {
      completion = e.deletion = std::make_shared<Completion>();
    }
  }
  // A duplicate cancels nothing and touches nothing: it shares the outcome.
  if (running) return running->wait();

  // Publishes and unregisters however this call ends, so no duplicate waits forever.
  std::optional<base::Result<void>> outcome;
  struct Unregister {
    SessionLifecycle& self;
    int64_t id;
    std::shared_ptr<Completion>& completion;
    std::optional<base::Result<void>>& outcome;
    ~Unregister() {
      completion->publish(outcome);
      std::lock_guard lock(self.m_);
      auto it = self.entries_.find(id);
      if (it != self.entries_.end() && it->second.active == 0 && it->second.deletion == completion) {
        self.entries_.erase(it);
      } else if (it != self.entries_.end() && it->second.deletion == completion) {
        it->second.deletion.reset();
      }
    }
  } unregister{*this, session_id, completion, outcome};

  cancel_run();
  wait_for_operations(session_id);
  outcome = work();
  return *outcome;
}

uint64_t SessionLifecycle::active(int64_t session_id) const {
  std::lock_guard lock(m_);
  auto it = entries_.find(session_id);
  return it == entries_.end() ? 0 : it->second.active;
}

bool SessionLifecycle::registered(int64_t session_id) const {
  std::lock_guard lock(m_);
  auto it = entries_.find(session_id);
  return it != entries_.end() && it->second.deletion != nullptr;
}

}  // namespace nelvo::session_lifecycle
