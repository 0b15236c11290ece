#pragma once
// A loopback TCP port held by another user of the machine: the program
// foreign-listener started as `uid` (the tests run as root). It reports, for
// each connection, how many bytes reached it.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/child.hpp"

namespace nelvo::testing {

class ForeignListener {
 public:
  // `options`: "--answer" (a small HTTP reply to the first request),
  // "--accept-after", FIFO (one connection is accepted for each byte written
  // to FIFO; they wait unaccepted meanwhile).
  explicit ForeignListener(uid_t uid, std::vector<std::string> options = {});
  uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Waits until its `k`-th connection (from 1) has ended: the bytes it got.
  std::optional<long> received(int k);

 private:
  Child child_;
  uint16_t port_ = 0;
};

}  // namespace nelvo::testing
