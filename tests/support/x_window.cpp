#include "support/x_window.hpp"

#include <fmt/format.h>

#include <chrono>
#include <utility>

namespace nelvo::testing {

ForeignWindow::ForeignWindow(const std::string& title, int x, int y, int width, int height, uint32_t rgb,
                             bool keys) {
  sys::ProcessSpec spec;
  spec.program = NELVO_X_WINDOW_BIN;
  spec.args = {title, std::to_string(x), std::to_string(y), std::to_string(width), std::to_string(height),
               fmt::format("{:06x}", rgb)};
  if (keys) spec.args.push_back("keys");
  spec.stdout_mode = sys::Stdio::Pipe;
  auto p = sys::Process::spawn(spec);
  if (!p) {
    error_ = "x-window: " + p.error();
    return;
  }
  auto out = p->take_stdout();
  process_ = std::move(*p);
  std::string line;
  char buf[32];
  while (line.find('\n') == std::string::npos) {
    auto r = out->read(buf, base::never_cancelled(), std::chrono::seconds(10));
    if (!r || r->state != sys::IoState::Ok || r->bytes == 0) {
      error_ = "x-window did not report its window";
      return;
    }
    line.append(buf, r->bytes);
  }
  id_ = static_cast<uint32_t>(std::stoul(line));
  pending_ = line.substr(line.find('\n') + 1);
  if (keys) out_ = std::move(out);
}

std::string ForeignWindow::typed(size_t count, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[256];
  while (out_ && pending_.size() < count) {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::milliseconds::zero()) break;
    auto r = out_->read(buf, base::never_cancelled(), left);
    if (!r || r->state != sys::IoState::Ok || r->bytes == 0) break;
    pending_.append(buf, r->bytes);
  }
  return std::exchange(pending_, {});
}

ForeignWindow::~ForeignWindow() { close(); }

void ForeignWindow::close() {
  if (!process_) return;
  process_->kill();
  (void)process_->end_group(std::chrono::seconds(0));
  process_.reset();
}

}  // namespace nelvo::testing
