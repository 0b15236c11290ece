#pragma once
// A cancellation token that fires by itself once a time limit has passed, or
// when the token it was made from fires; the background jobs of a run bound
// their model calls with it.
#include <atomic>
#include <memory>

#include "base/runtime.hpp"

namespace nelvo::ask {

class Deadline {
 public:
  explicit Deadline(base::Duration limit, const base::CancellationToken& stop = base::never_cancelled())
      : token_(stop.child()),
        expired_(std::make_shared<std::atomic<bool>>(false)),
        timer_([token = token_, expired = expired_] {
          expired->store(true);
          token.cancel();
        }) {
    timer_.start(limit);
  }
  const base::CancellationToken& token() const { return token_; }
  bool expired() const { return expired_->load(); }

 private:
  base::CancellationToken token_;
  std::shared_ptr<std::atomic<bool>> expired_;
  base::Timer timer_;
};

}  // namespace nelvo::ask
