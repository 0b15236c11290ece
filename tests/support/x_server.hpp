#pragma once
// A private X server (Xvfb) for one test, and DISPLAY pointing at it while
// the object lives. Ended by its pid when the object goes.
#include <memory>
#include <optional>
#include <string>

#include "support/child.hpp"
#include "sys/process.hpp"

namespace nelvo::testing {

class XServer {
 public:
  // `screen` is Xvfb's WIDTHxHEIGHTxDEPTH.
  explicit XServer(const std::string& screen = "1280x800x24");
  ~XServer();
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;
  // ":N", or empty when the server did not start (error() says why).
  const std::string& display() const { return display_; }
  const std::string& error() const { return error_; }

 private:
  std::optional<sys::Process> process_;
  std::optional<sys::Pipe> out_;  // kept open: a closed pipe would end the server on its next write
  std::unique_ptr<ScopedEnv> env_;
  std::string display_;
  std::string error_;
};

// One server for the whole test process, started on first use: GTK binds to
// the first display it opens, so every GTK test of a process shares it.
XServer& shared_x_server();

}  // namespace nelvo::testing
