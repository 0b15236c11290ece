#pragma once
// A window of another program: the x-window test program started on the
// current DISPLAY with a title, a place, a size and a colour; killing it
// closes the window. With `keys` it reports what is typed into it.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "sys/process.hpp"

namespace nelvo::testing {

class ForeignWindow {
 public:
  ForeignWindow(const std::string& title, int x, int y, int width, int height, uint32_t rgb, bool keys = false);
  ~ForeignWindow();
  // 0 when the program did not start or report its window (error() says why).
  uint32_t id() const { return id_; }
  int pid() const { return process_ ? process_->pid() : 0; }
  const std::string& error() const { return error_; }
  // Ends the program, and with it the window.
  void close();
  // The printable characters typed into the window since the last call,
  // waiting until `count` of them came or `timeout` passed.
  std::string typed(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  std::optional<sys::Process> process_;
  std::optional<sys::Pipe> out_;  // kept only with `keys`
  std::string pending_;
  uint32_t id_ = 0;
  std::string error_;
};

}  // namespace nelvo::testing
