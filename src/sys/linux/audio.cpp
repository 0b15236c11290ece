// PulseAudio (or PipeWire's PulseAudio server) through the threaded main loop.
// Both streams ask for float32le at the device's own rate and channel count;
// the server converts whatever the device's native format is.
#include "sys/audio.hpp"

#include <pulse/pulseaudio.h>

#include <cstring>
#include <mutex>
#include <vector>

namespace nelvo::sys {

const char* sample_format_name(SampleFormat f) {
  switch (f) {
    case SampleFormat::I8: return "I8";
    case SampleFormat::I16: return "I16";
    case SampleFormat::I24: return "I24";
    case SampleFormat::I32: return "I32";
    case SampleFormat::I64: return "I64";
    case SampleFormat::U8: return "U8";
    case SampleFormat::U16: return "U16";
    case SampleFormat::U24: return "U24";
    case SampleFormat::U32: return "U32";
    case SampleFormat::U64: return "U64";
    case SampleFormat::F32: return "F32";
    case SampleFormat::F64: return "F64";
  }
  return "?";
}

size_t sample_bytes(SampleFormat f) {
  switch (f) {
    case SampleFormat::I8:
    case SampleFormat::U8: return 1;
    case SampleFormat::I16:
    case SampleFormat::U16: return 2;
    case SampleFormat::I24:
    case SampleFormat::U24: return 3;
    case SampleFormat::I32:
    case SampleFormat::U32:
    case SampleFormat::F32: return 4;
    case SampleFormat::I64:
    case SampleFormat::U64:
    case SampleFormat::F64: return 8;
  }
  return 1;
}

namespace {

std::string pa_text(pa_context* c) { return pa_strerror(pa_context_errno(c)); }

// One connection to the server with its own main-loop thread.
class Connection {
 public:
  static base::Result<std::shared_ptr<Connection>> open() {
    auto c = std::shared_ptr<Connection>(new Connection());
    c->loop_ = pa_threaded_mainloop_new();
    if (!c->loop_) return base::err("audio server main loop could not be created");
    c->ctx_ = pa_context_new(pa_threaded_mainloop_get_api(c->loop_), "Orlendo");
    if (!c->ctx_) return base::err("audio server context could not be created");
    pa_context_set_state_callback(
        c->ctx_, [](pa_context*, void* loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); },
        c->loop_);
    if (pa_context_connect(c->ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return base::err("cannot connect to the audio server: " + pa_text(c->ctx_));
    }
    if (pa_threaded_mainloop_start(c->loop_) < 0) return base::err("audio server main loop could not start");
    Lock lock(*c);
    for (;;) {
      auto state = pa_context_get_state(c->ctx_);
      if (state == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(state)) return base::err("cannot connect to the audio server: " + pa_text(c->ctx_));
      pa_threaded_mainloop_wait(c->loop_);
    }
    return c;
  }

  ~Connection() {
    if (loop_) pa_threaded_mainloop_stop(loop_);
    if (ctx_) {
      pa_context_disconnect(ctx_);
      pa_context_unref(ctx_);
    }
    if (loop_) pa_threaded_mainloop_free(loop_);
  }

  struct Lock {
    explicit Lock(Connection& c) : loop(c.loop_) { pa_threaded_mainloop_lock(loop); }
    ~Lock() { pa_threaded_mainloop_unlock(loop); }
    pa_threaded_mainloop* loop;
  };

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* ctx() const { return ctx_; }

  // Runs an operation to its end (the caller holds the lock).
  void wait(pa_operation* op) {
    if (!op) return;
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop_);
    pa_operation_unref(op);
  }

  // The default source's or sink's name, empty when the server has none.
  std::string default_name(bool sink) {
    struct Out {
      Connection* self;
      bool sink;
      std::string name;
    } out{this, sink, {}};
    wait(pa_context_get_server_info(
        ctx_,
        [](pa_context*, const pa_server_info* info, void* p) {
          auto* o = static_cast<Out*>(p);
          const char* n = info ? (o->sink ? info->default_sink_name : info->default_source_name) : nullptr;
          if (n) o->name = n;
          pa_threaded_mainloop_signal(o->self->loop_, 0);
        },
        &out));
    return out.name;
  }

 private:
  Connection() = default;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* ctx_ = nullptr;
};

struct DeviceSpec {
  bool found = false;
  pa_sample_spec spec{};
  std::string monitor;  // sinks: their monitor source
};

DeviceSpec source_spec(Connection& c, const std::string& name) {
  struct Out {
    Connection* c;
    DeviceSpec d;
  } out{&c, {}};
  c.wait(pa_context_get_source_info_by_name(
      c.ctx(), name.c_str(),
      [](pa_context*, const pa_source_info* info, int eol, void* p) {
        auto* o = static_cast<Out*>(p);
        if (!eol && info) {
          o->d.found = true;
          o->d.spec = info->sample_spec;
        }
        pa_threaded_mainloop_signal(o->c->loop(), 0);
      },
      &out));
  return out.d;
}

DeviceSpec sink_spec(Connection& c, const std::string& name) {
  struct Out {
    Connection* c;
    DeviceSpec d;
  } out{&c, {}};
  c.wait(pa_context_get_sink_info_by_name(
      c.ctx(), name.c_str(),
      [](pa_context*, const pa_sink_info* info, int eol, void* p) {
        auto* o = static_cast<Out*>(p);
        if (!eol && info) {
          o->d.found = true;
          o->d.spec = info->sample_spec;
          if (info->monitor_source_name) o->d.monitor = info->monitor_source_name;
        }
        pa_threaded_mainloop_signal(o->c->loop(), 0);
      },
      &out));
  return out.d;
}

// Creates and connects a float32le record stream (the caller holds the lock).
base::Result<pa_stream*> connect_record(Connection& c, const std::string& source, uint32_t rate, uint8_t channels,
                                        std::optional<uint32_t> fragment_bytes, bool corked) {
  pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, rate, channels};
  pa_stream* s = pa_stream_new(c.ctx(), "Orlendo capture", &spec, nullptr);
  if (!s) return base::err("cannot create stream: " + pa_text(c.ctx()));
  pa_stream_set_state_callback(
      s, [](pa_stream*, void* loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); },
      c.loop());
  pa_buffer_attr attr;
  std::memset(&attr, 0xFF, sizeof attr);
  auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | (corked ? PA_STREAM_START_CORKED : 0));
  if (fragment_bytes) attr.fragsize = *fragment_bytes;
  if (pa_stream_connect_record(s, source.c_str(), fragment_bytes ? &attr : nullptr, flags) < 0) {
    std::string text = pa_text(c.ctx());
    pa_stream_unref(s);
    return base::err("cannot connect stream: " + text);
  }
  for (;;) {
    auto state = pa_stream_get_state(s);
    if (state == PA_STREAM_READY) break;
    if (!PA_STREAM_IS_GOOD(state)) {
      std::string text = pa_text(c.ctx());
      pa_stream_set_state_callback(s, nullptr, nullptr);
      pa_stream_unref(s);
      return base::err("stream failed: " + text);
    }
    pa_threaded_mainloop_wait(c.loop());
  }
  return s;
}

void release_stream(Connection& c, pa_stream*& s) {
  if (!s) return;
  Connection::Lock lock(c);
  pa_stream_set_state_callback(s, nullptr, nullptr);
  pa_stream_set_read_callback(s, nullptr, nullptr);
  pa_stream_set_overflow_callback(s, nullptr, nullptr);
  pa_stream_disconnect(s);
  pa_stream_unref(s);
  s = nullptr;
}

class PulseInputStream final : public InputStream {
 public:
  PulseInputStream(std::shared_ptr<Connection> c, InputCallbacks callbacks) : c_(std::move(c)), cb_(std::move(callbacks)) {}
  ~PulseInputStream() override {
    release_stream(*c_, stream_);
    c_.reset();  // stops and joins the main-loop thread before the callbacks go
  }

  base::Result<void> open(const std::string& source, const InputConfig& config, std::optional<uint32_t> frames) {
    Connection::Lock lock(*c_);
    std::optional<uint32_t> fragment;
    if (frames) fragment = *frames * config.channels * 4;
    auto s = connect_record(*c_, source, config.sample_rate, static_cast<uint8_t>(config.channels), fragment, true);
    if (!s) return base::err(s.error());
    stream_ = *s;
    pa_stream_set_read_callback(
        stream_, [](pa_stream* s, size_t, void* p) { static_cast<PulseInputStream*>(p)->on_readable(s); }, this);
    pa_stream_set_overflow_callback(
        stream_,
        [](pa_stream*, void* p) {
          static_cast<PulseInputStream*>(p)->cb_.on_error({AudioError::Kind::Glitch, "buffer underrun/overrun"});
        },
        this);
    pa_stream_set_state_callback(
        stream_,
        [](pa_stream* s, void* p) {
          auto* self = static_cast<PulseInputStream*>(p);
          if (pa_stream_get_state(s) == PA_STREAM_FAILED || pa_stream_get_state(s) == PA_STREAM_TERMINATED) {
            self->cb_.on_error({AudioError::Kind::Other, "the audio stream ended: " + pa_text(self->c_->ctx())});
          }
        },
        this);
    return {};
  }

  base::Result<void> start() override {
    Connection::Lock lock(*c_);
    pa_operation* op = pa_stream_cork(
        stream_, 0, [](pa_stream*, int, void* loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); },
        c_->loop());
    if (!op) return base::err(pa_text(c_->ctx()));
    c_->wait(op);
    return {};
  }

 private:
  // On the main-loop thread: every readable fragment is one packet.
  void on_readable(pa_stream* s) {
    while (pa_stream_readable_size(s) > 0) {
      const void* data = nullptr;
      size_t n = 0;
      if (pa_stream_peek(s, &data, &n) < 0) {
        cb_.on_error({AudioError::Kind::Other, pa_text(c_->ctx())});
        return;
      }
      if (n == 0) return;
      if (data) {
        cb_.on_data({static_cast<const uint8_t*>(data), n});
      } else {
        std::vector<uint8_t> silence(n, 0);
        cb_.on_data(silence);
      }
      pa_stream_drop(s);
    }
  }

  std::shared_ptr<Connection> c_;
  InputCallbacks cb_;
  pa_stream* stream_ = nullptr;
};

class PulseInputDevice final : public InputDevice {
 public:
  PulseInputDevice(std::shared_ptr<Connection> c, std::string name) : c_(std::move(c)), name_(std::move(name)) {}

  base::Result<InputConfig> default_config() override {
    Connection::Lock lock(*c_);
    DeviceSpec d = source_spec(*c_, name_);
    if (!d.found) return base::err("Device does not support input: " + pa_text(c_->ctx()));
    return InputConfig{d.spec.channels, d.spec.rate, SampleFormat::F32};
  }

  base::Result<std::unique_ptr<InputStream>> build_stream(const InputConfig& config, std::optional<uint32_t> frames,
                                                          InputCallbacks callbacks) override {
    if (config.format != SampleFormat::F32) return base::err("the audio server delivers F32 only");
    // Each stream gets its own connection, so its main-loop thread is its capture thread.
    auto c = Connection::open();
    if (!c) return base::err(c.error());
    auto stream = std::make_unique<PulseInputStream>(std::move(*c), std::move(callbacks));
    if (auto r = stream->open(name_, config, frames); !r) return base::err(r.error());
    return std::unique_ptr<InputStream>(std::move(stream));
  }

 private:
  std::shared_ptr<Connection> c_;
  std::string name_;
};

class PulseLoopback final : public LoopbackCapture {
 public:
  explicit PulseLoopback(std::shared_ptr<Connection> c) : c_(std::move(c)) {}
  ~PulseLoopback() override {
    release_stream(*c_, stream_);
    c_.reset();
  }

  base::Result<void> open() {
    Connection::Lock lock(*c_);
    std::string sink = c_->default_name(true);
    if (sink.empty()) return base::err("no default playback device");
    DeviceSpec d = sink_spec(*c_, sink);
    if (!d.found || d.monitor.empty()) return base::err("the playback device has no monitor: " + pa_text(c_->ctx()));
    format_ = {d.spec.rate, d.spec.channels, static_cast<uint16_t>(4 * d.spec.channels), 32, true};
    // About 20 ms per fragment: the server's default holds seconds of the other party back.
    const uint32_t fragment = d.spec.rate / 50 * format_.block_align;
    auto s = connect_record(*c_, d.monitor, d.spec.rate, d.spec.channels, fragment, false);
    if (!s) return base::err(s.error());
    stream_ = *s;
    return {};
  }

  const MixFormat& format() const override { return format_; }

  base::Result<uint32_t> next_packet_frames() override {
    if (have_) return pending_frames();
    Connection::Lock lock(*c_);
    if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) return base::err("the audio stream ended");
    if (pa_stream_readable_size(stream_) == 0) return 0u;
    const void* data = nullptr;
    size_t n = 0;
    if (pa_stream_peek(stream_, &data, &n) < 0) return base::err(pa_text(c_->ctx()));
    if (n == 0) return 0u;
    silent_ = data == nullptr;
    if (data) bytes_.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + n);
    else bytes_.assign(n, 0);
    pa_stream_drop(stream_);
    have_ = true;
    return pending_frames();
  }

  base::Result<Packet> read_packet(std::span<uint8_t> buffer) override {
    if (!have_) {
      auto frames = next_packet_frames();
      if (!frames) return base::err(frames.error());
      if (!have_) return Packet{};
    }
    uint32_t frames = pending_frames();
    size_t n = static_cast<size_t>(frames) * format_.block_align;
    if (buffer.size() < n) return base::err("packet buffer too small");
    std::memcpy(buffer.data(), bytes_.data(), n);
    have_ = false;
    return Packet{frames, silent_};
  }

  base::Result<void> stop() override {
    Connection::Lock lock(*c_);
    pa_operation* op = pa_stream_cork(
        stream_, 1, [](pa_stream*, int, void* loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); },
        c_->loop());
    if (!op) return base::err(pa_text(c_->ctx()));
    c_->wait(op);
    return {};
  }

 private:
  uint32_t pending_frames() const {
    return format_.block_align ? static_cast<uint32_t>(bytes_.size() / format_.block_align) : 0;
  }
  std::shared_ptr<Connection> c_;
  pa_stream* stream_ = nullptr;
  MixFormat format_{};
  std::vector<uint8_t> bytes_;
  bool have_ = false;
  bool silent_ = false;
};

class PulseAudio final : public Audio {
 public:
  base::Result<std::unique_ptr<InputDevice>> default_input() override {
    auto c = Connection::open();
    if (!c) return base::err(c.error());
    std::string name;
    {
      Connection::Lock lock(**c);
      name = (*c)->default_name(false);
    }
    if (name.empty()) return base::err("no default source");
    return std::unique_ptr<InputDevice>(std::make_unique<PulseInputDevice>(std::move(*c), name));
  }

  base::Result<std::unique_ptr<LoopbackCapture>> open_loopback() override {
    auto c = Connection::open();
    if (!c) return base::err(c.error());
    auto capture = std::make_unique<PulseLoopback>(std::move(*c));
    if (auto r = capture->open(); !r) return base::err(r.error());
    return std::unique_ptr<LoopbackCapture>(std::move(capture));
  }
};

}  // namespace

Audio& system_audio() {
  static PulseAudio audio;
  return audio;
}

}  // namespace nelvo::sys
