#pragma once
// A named pipe that a child program writes a line into when something has
// happened to it, so a test waits for that moment rather than for time.
#include <chrono>
#include <optional>
#include <string>

#include "support/child.hpp"

namespace nelvo::testing {

class Beacon {
 public:
  Beacon();
  ~Beacon();
  Beacon(const Beacon&) = delete;
  Beacon& operator=(const Beacon&) = delete;
  const std::string& path() const { return path_; }
  // The next line written (without its line feed), or nothing when none came in time.
  std::optional<std::string> wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));

 private:
  TempDir dir_;
  std::string path_;
  int reader_ = -1;
  int keeper_ = -1;  // our own writer: a writer that leaves never makes the pipe read as ended
  std::string pending_;
};

}  // namespace nelvo::testing
