#include "windows/region.hpp"

#include "base/runtime.hpp"
#include "windows/build.hpp"

namespace nelvo::windows::region {
namespace {

constexpr double kBuildWidth = 800;
constexpr double kBuildHeight = 600;
constexpr const char* kNotScheduled = "无法调度选区窗口";
constexpr const char* kNotReady = "选区窗口未就绪";
constexpr const char* kNotOpened = "无法打开选区窗口，请使用全屏截图或重试";

// Main thread: the window over the display, each step only after the one before worked.
base::Result<void> place(shell::Shell& shell, Host& host, const shell::Monitor& display) {
  auto window = shell.window("region");
  if (!window) {
    auto built = build::build_window(shell, host, "region", kBuildWidth, kBuildHeight, true);
    if (!built) return std::unexpected(built.error());
    window = *built;
  }
  const shell::Rect& g = display.geometry;
  if (auto r = window->set_size_limits(std::nullopt, std::nullopt); !r) return r;
  if (auto r = window->set_position(g.x, g.y); !r) return r;
  if (auto r = window->set_size(g.width, g.height); !r) return r;
  if (auto r = window->set_always_on_top(true); !r) return r;
  if (auto r = window->set_click_through(false); !r) return r;
  if (auto r = window->show(); !r) return r;
  return window->focus();
}

}  // namespace

void cancel_region_session(shell::Shell& shell, std::shared_ptr<WrittenCaptureState> w, std::optional<uint64_t> id) {
  {
    std::lock_guard lock(w->mutex);
    if (id && *id != w->current.load()) return;
    w->pending.reset();
    w->current.store(0);
  }
  (void)shell.run_on_main([&shell, w] { hide_region_window(shell, *w); });
}

void hide_region_window(shell::Shell& shell, const WrittenCaptureState& w) {
  if (w.current.load() != 0) return;
  if (auto region = shell.window("region")) (void)region->hide();
}

base::Result<void> open_region_window(shell::Shell& shell, std::shared_ptr<Host> host,
                                      const shell::Monitor& display, uint64_t id) {
  auto [sender, receiver] = base::channel<base::Result<void>>(1);
  auto reply = std::make_shared<base::Sender<base::Result<void>>>(std::move(sender));
  auto posted = shell.run_on_main([&shell, host, display, id, reply] {
    if (host->written()->current.load() != id) {
      (void)reply->try_send({});
      return;
    }
    if (!place(shell, *host, display)) {
      (void)reply->try_send(base::err(kNotOpened));
      return;
    }
    (void)shell.emit_to("region", "written:region-open", nullptr);
    (void)reply->try_send({});
  });
  if (!posted) return base::err(kNotScheduled);
  reply.reset();
  auto answer = receiver.recv();
  if (!answer) return base::err(kNotReady);
  return *answer;
}

}  // namespace nelvo::windows::region
