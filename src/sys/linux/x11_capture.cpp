#include "sys/linux/x11_capture.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>
#include <xcb/composite.h>
#include <xcb/shm.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <vector>

#include "base/thread.hpp"
#include "sys/linux/randr_monitors.hpp"
#include "sys/linux/xcb.hpp"

namespace nelvo::sys::linux_impl {
namespace {

using x11::Reply;
using Clock = std::chrono::steady_clock;

struct Box {
  int x = 0, y = 0, w = 0, h = 0;
  bool empty() const { return w <= 0 || h <= 0; }
};

Box intersect(const Box& a, const Box& b) {
  int x = std::max(a.x, b.x), y = std::max(a.y, b.y);
  int r = std::min(a.x + a.w, b.x + b.w), bottom = std::min(a.y + a.h, b.y + b.h);
  return {x, y, r - x, bottom - y};
}

// What is left of each box once `cut` is taken away (at most four pieces each).
std::vector<Box> subtract(const std::vector<Box>& boxes, const Box& cut) {
  std::vector<Box> out;
  for (const Box& b : boxes) {
    Box i = intersect(b, cut);
    if (i.empty()) {
      out.push_back(b);
      continue;
    }
    Box pieces[] = {{b.x, b.y, b.w, i.y - b.y},
                    {b.x, i.y + i.h, b.w, b.y + b.h - (i.y + i.h)},
                    {b.x, i.y, i.x - b.x, i.h},
                    {i.x + i.w, i.y, b.x + b.w - (i.x + i.w), i.h}};
    for (const Box& p : pieces) {
      if (!p.empty()) out.push_back(p);
    }
  }
  return out;
}

struct Format {
  uint8_t bpp = 0;
  bool bgra = false;
};

const xcb_visualtype_t* find_visual(xcb_connection_t* c, xcb_visualid_t id) {
  for (auto s = xcb_setup_roots_iterator(xcb_get_setup(c)); s.rem; xcb_screen_next(&s)) {
    for (auto d = xcb_screen_allowed_depths_iterator(s.data); d.rem; xcb_depth_next(&d)) {
      for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v)) {
        if (v.data->visual_id == id) return v.data;
      }
    }
  }
  return nullptr;
}

Format format_of(xcb_connection_t* c, uint8_t depth, xcb_visualid_t visual) {
  const xcb_setup_t* setup = xcb_get_setup(c);
  Format f;
  for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem; xcb_format_next(&it)) {
    if (it.data->depth == depth) f.bpp = it.data->bits_per_pixel;
  }
  const xcb_visualtype_t* v = find_visual(c, visual);
  bool rgb = v && v->red_mask == 0xff0000 && v->green_mask == 0xff00 && v->blue_mask == 0xff;
  f.bgra = f.bpp == 32 && setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST && rgb;
  return f;
}

// One image of a drawable, through shared memory while the server takes it.
class Grabber {
 public:
  explicit Grabber(xcb_connection_t* c) : c_(c) {
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_shm_id);
    shm_ = ext && ext->present;
  }
  ~Grabber() { release(); }
  Grabber(const Grabber&) = delete;
  Grabber& operator=(const Grabber&) = delete;

  struct Image {
    uint8_t* data = nullptr;
    size_t size = 0;
    uint8_t depth = 0;
    xcb_visualid_t visual = 0;
  };
  struct Outcome {
    std::optional<Image> image;
    uint8_t error = 0;  // the X error code when there is no image
  };

  Outcome grab(xcb_drawable_t drawable, int x, int y, int w, int h) {
    if (w <= 0 || h <= 0 || w > 0xffff || h > 0xffff) return {std::nullopt, XCB_MATCH};
    size_t need = size_t(w) * size_t(h) * 4;
    if (shm_ && ensure_segment(need)) {
      xcb_generic_error_t* raw = nullptr;
      Reply<xcb_shm_get_image_reply_t> r(xcb_shm_get_image_reply(
          c_,
          xcb_shm_get_image(c_, drawable, int16_t(x), int16_t(y), uint16_t(w), uint16_t(h), ~0u,
                            XCB_IMAGE_FORMAT_Z_PIXMAP, segment_, 0),
          &raw));
      Reply<xcb_generic_error_t> error(raw);
      if (r) return {Image{static_cast<uint8_t*>(addr_), std::min<size_t>(r->size, capacity_), r->depth, r->visual}, 0};
      return {std::nullopt, error ? error->error_code : uint8_t(0)};
    }
    xcb_generic_error_t* raw = nullptr;
    plain_.reset(xcb_get_image_reply(
        c_, xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, int16_t(x), int16_t(y), uint16_t(w), uint16_t(h), ~0u),
        &raw));
    Reply<xcb_generic_error_t> error(raw);
    if (!plain_) return {std::nullopt, error ? error->error_code : uint8_t(0)};
    return {Image{xcb_get_image_data(plain_.get()), size_t(xcb_get_image_data_length(plain_.get())), plain_->depth,
                  plain_->visual},
            0};
  }

 private:
  // A segment of at least `need` bytes attached to the server; false (and
  // plain GetImage from then on) when shared memory cannot be had.
  bool ensure_segment(size_t need) {
    if (addr_ && capacity_ >= need) return true;
    release();
    int id = shmget(IPC_PRIVATE, need, IPC_CREAT | 0600);
    if (id < 0) return shm_ = false;
    void* addr = shmat(id, nullptr, 0);
    if (addr == reinterpret_cast<void*>(-1)) {
      shmctl(id, IPC_RMID, nullptr);
      return shm_ = false;
    }
    xcb_shm_seg_t seg = xcb_generate_id(c_);
    Reply<xcb_generic_error_t> error(xcb_request_check(c_, xcb_shm_attach_checked(c_, seg, uint32_t(id), 0)));
    // Freed once both sides have let go of it.
    shmctl(id, IPC_RMID, nullptr);
    if (error) {
      shmdt(addr);
      return shm_ = false;
    }
    addr_ = addr;
    segment_ = seg;
    capacity_ = need;
    return true;
  }
  void release() {
    if (!addr_) return;
    xcb_shm_detach(c_, segment_);
    xcb_flush(c_);
    shmdt(addr_);
    addr_ = nullptr;
    capacity_ = 0;
  }

  xcb_connection_t* c_;
  bool shm_ = false;
  void* addr_ = nullptr;
  xcb_shm_seg_t segment_ = 0;
  size_t capacity_ = 0;
  Reply<xcb_get_image_reply_t> plain_;
};

struct Shared {
  std::atomic<bool> halt{false};
  std::atomic<bool> finished{false};
  int wake = -1;  // an eventfd that ends the thread's wait
  std::mutex m;
  std::optional<std::string> error;
  ~Shared() {
    if (wake >= 0) ::close(wake);
  }
};

class Worker {
 public:
  Worker(CaptureKind kind, uint64_t handle, uint32_t fps, std::shared_ptr<CaptureSink> sink,
         std::shared_ptr<MarkedWindows> marked, std::shared_ptr<Shared> shared)
      : kind_(kind),
        handle_(handle),
        period_(std::chrono::microseconds(1'000'000 / std::max<uint32_t>(fps, 1))),
        sink_(std::move(sink)),
        marked_(std::move(marked)),
        shared_(std::move(shared)) {}

  // On the capture thread: the start's outcome goes to `started`, then frames until halted.
  void run(std::promise<base::Result<void>>& started) {
    auto opened = x11::Connection::open();
    if (!opened) {
      started.set_value(std::unexpected(opened.error()));
      return;
    }
    x_ = std::move(*opened);
    grabber_.emplace(x_->get());
    if (auto ready = prepare(); !ready) {
      started.set_value(ready);
      return;
    }
    started.set_value({});
    loop();
    if (frame_ != XCB_NONE) {
      xcb_composite_unredirect_window(x_->get(), frame_, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
      xcb_flush(x_->get());
    }
  }

 private:
  enum class Step { Frame, Skip, Closed };

  xcb_window_t window() const { return static_cast<xcb_window_t>(handle_); }

  base::Result<void> prepare() {
    xcb_connection_t* c = x_->get();
    if (kind_ == CaptureKind::Display) {
      auto monitor = find_monitor();
      if (!monitor) return std::unexpected(monitor.error());
      if (!*monitor) return base::err("the monitor is not connected");
      return {};
    }
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_composite_id);
    if (!ext || !ext->present) return base::err("the X server has no Composite extension");
    Reply<xcb_composite_query_version_reply_t> version(
        xcb_composite_query_version_reply(c, xcb_composite_query_version(c, 0, 4), nullptr));
    if (!version || (version->major_version == 0 && version->minor_version < 2)) {
      return base::err("the X server's Composite extension is too old");
    }
    // Its destruction reaches this connection.
    const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    if (auto r = x_->check(xcb_change_window_attributes_checked(c, window(), XCB_CW_EVENT_MASK, &mask),
                           "the window cannot be captured");
        !r) {
      return r;
    }
    auto frame = top_level_of(c, x_->root(), window());
    if (!frame) return base::err("the window cannot be captured: BadWindow");
    return follow_frame(*frame);
  }

  // The window manager's frame holds the window as the user sees it (title
  // bar and borders); it can change when the window is managed anew.
  base::Result<void> follow_frame(xcb_window_t frame) {
    if (frame == frame_) return {};
    xcb_connection_t* c = x_->get();
    if (frame_ != XCB_NONE) xcb_composite_unredirect_window(c, frame_, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
    frame_ = XCB_NONE;
    if (auto r = x_->check(xcb_composite_redirect_window_checked(c, frame, XCB_COMPOSITE_REDIRECT_AUTOMATIC),
                           "the window cannot be captured");
        !r) {
      return r;
    }
    frame_ = frame;
    return {};
  }

  base::Result<std::optional<RandrMonitor>> find_monitor() {
    auto all = randr_monitors(x_->get(), x_->root());
    if (!all) return std::unexpected(all.error());
    for (auto& m : *all) {
      if (m.atom == handle_) return std::optional(std::move(m));
    }
    return std::optional<RandrMonitor>();
  }

  void loop() {
    auto next = Clock::now();
    while (!shared_->halt.load()) {
      auto step = grab_once();
      if (!step) {
        fail(step.error());
        return;
      }
      if (*step == Step::Closed) {
        fail(sink_->on_item_closed());
        return;
      }
      next += period_;
      auto now = Clock::now();
      if (next < now) next = now;
      if (auto waited = wait_until(next); !waited) {
        if (!waited.error().empty()) {
          fail(waited.error());
        } else {
          fail(sink_->on_item_closed());
        }
        return;
      }
    }
  }

  void fail(std::string error) {
    std::lock_guard lock(shared_->m);
    shared_->error = std::move(error);
  }

  // Until the time or a halt; an error with no text: the window was destroyed.
  base::Result<void> wait_until(Clock::time_point deadline) {
    xcb_connection_t* c = x_->get();
    while (!shared_->halt.load()) {
      if (auto closed = drain_events(); !closed) return closed;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return {};
      pollfd fds[] = {{xcb_get_file_descriptor(c), POLLIN, 0}, {shared_->wake, POLLIN, 0}};
      ::poll(fds, 2, static_cast<int>(left));
    }
    return {};
  }

  base::Result<void> drain_events() {
    xcb_connection_t* c = x_->get();
    while (xcb_generic_event_t* ev = xcb_poll_for_event(c)) {
      Reply<xcb_generic_event_t> owned(ev);
      if ((ev->response_type & 0x7f) == XCB_DESTROY_NOTIFY &&
          reinterpret_cast<xcb_destroy_notify_event_t*>(ev)->window == window()) {
        return base::err("");
      }
    }
    if (x_->broken()) return base::err("the X display connection was lost");
    return {};
  }

  base::Result<Step> grab_once() {
    if (x_->broken()) return base::err("the X display connection was lost");
    if (kind_ == CaptureKind::Display) return grab_display();
    return grab_window();
  }

  base::Result<Step> grab_display() {
    auto monitor = find_monitor();
    if (!monitor) return std::unexpected(monitor.error());
    if (!*monitor) return Step::Closed;
    const RandrMonitor& m = **monitor;
    auto got = grabber_->grab(x_->root(), m.x, m.y, m.width, m.height);
    // Off the root's area while the server resizes it: the next tick tries again.
    if (!got.image) return Step::Skip;
    Format format = format_of(x_->get(), got.image->depth, got.image->visual);
    if (format.bgra) black_out_marked({m.x, m.y, m.width, m.height}, *got.image, got.image->size / size_t(m.height));
    return deliver(*got.image, format, m.width, m.height);
  }

  base::Result<Step> grab_window() {
    xcb_connection_t* c = x_->get();
    auto frame = top_level_of(c, x_->root(), window());
    if (!frame) return Step::Closed;
    // Between a frame's going and the next one's coming: the next tick tries again.
    if (!follow_frame(*frame)) return Step::Skip;
    Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(c, xcb_get_geometry(c, frame_), nullptr));
    if (!g) return Step::Skip;
    xcb_pixmap_t pixmap = xcb_generate_id(c);
    Reply<xcb_generic_error_t> named(xcb_request_check(c, xcb_composite_name_window_pixmap_checked(c, frame_, pixmap)));
    // Unmapped (minimized) windows have no contents.
    if (named) return Step::Skip;
    int w = g->width + 2 * g->border_width, h = g->height + 2 * g->border_width;
    auto got = grabber_->grab(pixmap, 0, 0, w, h);
    xcb_free_pixmap(c, pixmap);
    if (!got.image) return Step::Skip;
    // A pixmap has no visual of its own: its window's tells the channels.
    Reply<xcb_get_window_attributes_reply_t> attributes(
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, frame_), nullptr));
    const xcb_visualid_t visual = got.image->visual ? got.image->visual : attributes ? attributes->visual : 0;
    Format format = format_of(c, got.image->depth, visual);
    bool marked = false;
    {
      std::lock_guard lock(marked_->m);
      marked = marked_->ids.contains(window());
    }
    if (marked && format.bgra) std::memset(got.image->data, 0, std::min(got.image->size, size_t(w) * h * 4));
    return deliver(*got.image, format, w, h);
  }

  base::Result<Step> deliver(const Grabber::Image& image, const Format& format, int w, int h) {
    RawFrame frame;
    frame.data = image.data;
    frame.size = image.size;
    frame.pitch = h > 0 ? image.size / size_t(h) : 0;
    frame.width = uint32_t(w);
    frame.height = uint32_t(h);
    frame.depth = image.depth;
    frame.bgra = format.bgra;
    if (auto r = sink_->on_frame(frame); !r) return std::unexpected(r.error());
    return Step::Frame;
  }

  // The visible parts of our marked windows inside `area` painted black.
  void black_out_marked(const Box& area, const Grabber::Image& image, size_t pitch) {
    std::vector<WindowId> ids;
    {
      std::lock_guard lock(marked_->m);
      ids.assign(marked_->ids.begin(), marked_->ids.end());
    }
    if (ids.empty()) return;
    xcb_connection_t* c = x_->get();
    Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, x_->root()), nullptr));
    if (!tree) return;
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    const int count = xcb_query_tree_children_length(tree.get());

    std::vector<xcb_window_t> marked_tops;
    for (WindowId id : ids) {
      Reply<xcb_get_window_attributes_reply_t> a(
          xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, id), nullptr));
      if (!a || a->map_state != XCB_MAP_STATE_VIEWABLE) continue;
      if (auto top = top_level_of(c, x_->root(), id)) marked_tops.push_back(*top);
    }
    if (marked_tops.empty()) return;

    struct Child {
      bool viewable = false;
      Box box;
    };
    std::vector<xcb_get_window_attributes_cookie_t> attribute_cookies;
    std::vector<xcb_get_geometry_cookie_t> geometry_cookies;
    for (int i = 0; i < count; ++i) {
      attribute_cookies.push_back(xcb_get_window_attributes(c, children[i]));
      geometry_cookies.push_back(xcb_get_geometry(c, children[i]));
    }
    std::vector<Child> stack(count);
    for (int i = 0; i < count; ++i) {
      Reply<xcb_get_window_attributes_reply_t> a(xcb_get_window_attributes_reply(c, attribute_cookies[i], nullptr));
      Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(c, geometry_cookies[i], nullptr));
      if (!a || !g) continue;
      stack[i].viewable = a->map_state == XCB_MAP_STATE_VIEWABLE && a->_class == XCB_WINDOW_CLASS_INPUT_OUTPUT;
      stack[i].box = {g->x, g->y, g->width + 2 * g->border_width, g->height + 2 * g->border_width};
    }
    auto is_marked = [&](xcb_window_t w) {
      return std::find(marked_tops.begin(), marked_tops.end(), w) != marked_tops.end();
    };
    // Bottom to top: what lies above a marked window stays visible.
    for (int i = 0; i < count; ++i) {
      if (!stack[i].viewable || !is_marked(children[i])) continue;
      std::vector<Box> region{intersect(stack[i].box, area)};
      if (region.front().empty()) continue;
      for (int j = i + 1; j < count && !region.empty(); ++j) {
        if (stack[j].viewable && !is_marked(children[j])) region = subtract(region, stack[j].box);
      }
      for (const Box& b : region) {
        for (int y = b.y; y < b.y + b.h; ++y) {
          size_t at = size_t(y - area.y) * pitch + size_t(b.x - area.x) * 4;
          if (at + size_t(b.w) * 4 > image.size) break;
          std::memset(image.data + at, 0, size_t(b.w) * 4);
        }
      }
    }
  }

  CaptureKind kind_;
  uint64_t handle_;
  std::chrono::microseconds period_;
  std::shared_ptr<CaptureSink> sink_;
  std::shared_ptr<MarkedWindows> marked_;
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<x11::Connection> x_;
  std::optional<Grabber> grabber_;
  xcb_window_t frame_ = XCB_NONE;  // redirected while captured
};

class X11Capture final : public ScreenCapture {
 public:
  X11Capture(base::Thread thread, std::shared_ptr<Shared> shared)
      : thread_(std::move(thread)), shared_(std::move(shared)) {}
  ~X11Capture() override { (void)stop(); }

  base::Result<void> stop() override {
    std::lock_guard lock(stop_m_);
    if (stopped_) return {};
    stopped_ = true;
    shared_->halt.store(true);
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(shared_->wake, &one, sizeof one);
    thread_.join();
    std::lock_guard error_lock(shared_->m);
    if (shared_->error) return base::err(*shared_->error);
    return {};
  }
  bool finished() const override { return shared_->finished.load(); }

 private:
  std::mutex stop_m_;
  bool stopped_ = false;
  base::Thread thread_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace

std::optional<xcb_window_t> top_level_of(xcb_connection_t* c, xcb_window_t root, xcb_window_t window) {
  xcb_window_t w = window;
  for (int depth = 0; depth < 16; ++depth) {
    Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, w), nullptr));
    if (!tree) return std::nullopt;
    if (tree->parent == root || tree->parent == XCB_NONE) return w;
    w = tree->parent;
  }
  return std::nullopt;
}

base::Result<std::unique_ptr<ScreenCapture>> start_x11_capture(CaptureKind kind, uint64_t handle, uint32_t fps,
                                                               std::shared_ptr<CaptureSink> sink,
                                                               std::shared_ptr<MarkedWindows> marked) {
  auto shared = std::make_shared<Shared>();
  shared->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (shared->wake < 0) return base::err(std::string("the capture could not start: ") + std::strerror(errno));
  auto started = std::make_shared<std::promise<base::Result<void>>>();
  auto outcome = started->get_future();
  auto worker = std::make_shared<Worker>(kind, handle, fps, std::move(sink), std::move(marked), shared);
  auto thread = base::Thread::spawn([worker, started, shared] {
    worker->run(*started);
    shared->finished.store(true);
  });
  if (!thread) return std::unexpected(thread.error());
  base::Result<void> ready = base::err("the capture thread ended before it started");
  try {
    ready = outcome.get();
  } catch (const std::future_error&) {
  }
  if (!ready) {
    thread->join();
    return std::unexpected(ready.error());
  }
  return std::unique_ptr<ScreenCapture>(new X11Capture(std::move(*thread), shared));
}

}  // namespace nelvo::sys::linux_impl
