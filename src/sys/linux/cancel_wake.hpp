#pragma once
// An eventfd that becomes readable when a token is cancelled, for the waits
// of the Linux services that poll descriptors. The callback may outlive the
// registration, so it shares ownership of the descriptor.
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <memory>

#include "base/runtime.hpp"

namespace nelvo::sys::linux_impl {

class CancelWake {
 public:
  explicit CancelWake(const base::CancellationToken& token) {
    if (!token.can_cancel()) return;
    int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return;
    fd_ = std::shared_ptr<int>(new int(fd), [](int* p) {
      ::close(*p);
      delete p;
    });
    reg_ = token.on_cancel([fd = fd_] {
      uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(*fd, &one, sizeof one);
    });
  }
  // -1 when the token can never be cancelled.
  int fd() const { return fd_ ? *fd_ : -1; }

 private:
  std::shared_ptr<int> fd_;
  base::CancellationToken::Registration reg_;
};

}  // namespace nelvo::sys::linux_impl
