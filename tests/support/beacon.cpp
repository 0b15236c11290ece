#include "support/beacon.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nelvo::testing {

Beacon::Beacon() : path_((dir_ / "beacon").string()) {
  if (::mkfifo(path_.c_str(), 0600) != 0) return;
  reader_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  keeper_ = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
}

Beacon::~Beacon() {
  for (int fd : {reader_, keeper_}) {
    if (fd >= 0) ::close(fd);
  }
}

std::optional<std::string> Beacon::wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto nl = pending_.find('\n'); nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (reader_ < 0 || left <= 0) return std::nullopt;
    pollfd fd{reader_, POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(left)) <= 0) continue;
    char buf[256];
    ssize_t n = ::read(reader_, buf, sizeof buf);
    if (n > 0) pending_.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace nelvo::testing
