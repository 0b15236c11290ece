#pragma once
// Keeps a session's deletion and the ask work on it apart: per session, the
// number of running operations and the deletion in progress.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "base/result.hpp"

namespace nelvo::session_lifecycle {

class SessionLifecycle;

// Held by an operation on a session; releasing it ends the operation once.
class SessionOperationGuard {
 public:
  SessionOperationGuard(std::shared_ptr<SessionLifecycle> owner, int64_t session_id)
      : owner_(std::move(owner)), session_id_(session_id) {}
  SessionOperationGuard(SessionOperationGuard&& o) noexcept
      : owner_(std::move(o.owner_)), session_id_(o.session_id_) {}
  SessionOperationGuard& operator=(SessionOperationGuard&& o) noexcept;
  SessionOperationGuard(const SessionOperationGuard&) = delete;
  SessionOperationGuard& operator=(const SessionOperationGuard&) = delete;
  ~SessionOperationGuard() { release(); }
  void release();
  int64_t session_id() const { return session_id_; }

 private:
  std::shared_ptr<SessionLifecycle> owner_;
  int64_t session_id_;
};

class SessionLifecycle : public std::enable_shared_from_this<SessionLifecycle> {
 public:
  // Nothing while a deletion of the session is registered.
  std::optional<SessionOperationGuard> begin_operation(int64_t session_id);
  void end_operation(int64_t session_id);

  // Registers the deletion (duplicates wait for and share its outcome), runs
  // `cancel_run`, waits until no operation of the session is left, then runs
  // `work` and publishes its outcome.
  base::Result<void> delete_session(int64_t session_id, const std::function<void()>& cancel_run,
                                    const std::function<base::Result<void>()>& work);

  // For tests: operations currently counted for the session.
  uint64_t active(int64_t session_id) const;
  bool registered(int64_t session_id) const;

 private:
  struct Wake;
  struct Completion;
  struct Entry {
    std::shared_ptr<Wake> wake;
    uint64_t active = 0;
    std::shared_ptr<Completion> deletion;
  };
  Entry& entry(int64_t session_id);
  void wait_for_operations(int64_t session_id);

  mutable std::mutex m_;
  std::map<int64_t, Entry> entries_;
};

}  // namespace nelvo::session_lifecycle
