#include "support/x_server.hpp"

#include <chrono>

namespace nelvo::testing {

XServer::XServer(const std::string& screen) {
  sys::ProcessSpec spec;
  spec.program = "/usr/bin/Xvfb";
  // The server picks a free display and writes its number on stdout.
  spec.args = {"-displayfd", "1", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"};
  spec.stdout_mode = sys::Stdio::Pipe;
  auto p = sys::Process::spawn(spec);
  if (!p) {
    error_ = "Xvfb: " + p.error();
    return;
  }
  auto out = p->take_stdout();
  process_ = std::move(*p);
  std::string line;
  char buf[64];
  while (line.find('\n') == std::string::npos) {
    auto r = out->read(buf, base::never_cancelled(), std::chrono::seconds(20));
    if (!r || r->state != sys::IoState::Ok || r->bytes == 0) {
      error_ = "Xvfb did not report its display";
      return;
    }
    line.append(buf, r->bytes);
  }
  out_ = std::move(out);
  display_ = ":" + line.substr(0, line.find('\n'));
  env_ = std::make_unique<ScopedEnv>("DISPLAY", display_);
}

XServer::~XServer() {
  env_.reset();
  if (process_) (void)process_->end_group(std::chrono::seconds(0));
}

XServer& shared_x_server() {
  static XServer server;
  return server;
}

}  // namespace nelvo::testing
