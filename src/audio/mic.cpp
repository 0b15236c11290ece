#include "audio/mic.hpp"

#include <cstring>

#include "base/log.hpp"

namespace nelvo::audio::mic {

namespace {
constexpr const char* kTarget = "nelvo_lib::audio::mic";
}

std::string input_config_error(const std::string& text) { return "failed to get microphone input config: " + text; }
std::string stream_build_error(const std::string& text) { return "failed to build microphone input stream: " + text; }
std::string stream_start_error(const std::string& text) { return "failed to start microphone input stream: " + text; }

std::optional<std::vector<float>> to_float(sys::SampleFormat format, std::span<const uint8_t> bytes) {
  std::vector<float> out;
  switch (format) {
    case sys::SampleFormat::F32: {
      out.resize(bytes.size() / 4);
      if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * 4);
      return out;
    }
    case sys::SampleFormat::I16:
    case sys::SampleFormat::U16: {
      out.reserve(bytes.size() / 2);
      for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        auto raw = static_cast<uint16_t>(bytes[i] | (bytes[i + 1] << 8));
        int v = format == sys::SampleFormat::I16 ? static_cast<int>(static_cast<int16_t>(raw))
                                                 : static_cast<int>(raw) - 32768;
        out.push_back(static_cast<float>(v) * (1.0f / 32768.0f));
      }
      return out;
    }
    default: return std::nullopt;
  }
}

void forward_chunk(base::Sender<CaptureChunk>& queue, CaptureChunk chunk) {
  if (queue.try_send(std::move(chunk)) == base::TrySend::Full) {
    LOG_WARN(kTarget, "dropping microphone audio chunk: input queue is full");
  }
}

void on_stream_error(base::Sender<std::string>& errors, const sys::AudioError& error) {
  if (error.kind == sys::AudioError::Kind::Glitch) {
    LOG_WARN(kTarget, "microphone audio glitch: buffer underrun/overrun");
    return;
  }
  std::string text = "microphone stream error: " + error.text;
  (void)errors.try_send(text);
  LOG_ERROR(kTarget, "{}", text);
}

base::Result<std::unique_ptr<sys::InputStream>> build_input_stream(sys::InputDevice& device,
                                                                   const sys::InputConfig& config,
                                                                   std::optional<uint32_t> buffer_frames,
                                                                   base::Sender<CaptureChunk> capture,
                                                                   base::Sender<std::string> errors) {
  const auto format = config.format;
  if (format != sys::SampleFormat::F32 && format != sys::SampleFormat::I16 && format != sys::SampleFormat::U16) {
    return base::err(std::string("unsupported microphone sample format: ") + sys::sample_format_name(format));
  }
  const uint32_t rate = config.sample_rate;
  const uint16_t channels = config.channels;
  sys::InputCallbacks callbacks{
      [capture, format, rate, channels](std::span<const uint8_t> bytes) mutable {
        forward_chunk(capture, CaptureChunk{*to_float(format, bytes), rate, channels});
      },
      [errors](const sys::AudioError& error) mutable { on_stream_error(errors, error); },
  };
  auto stream = device.build_stream(config, buffer_frames, std::move(callbacks));
  if (!stream) return base::err(stream_build_error(stream.error()));
  return std::move(*stream);
}

MicrophoneSource::MicrophoneSource(sys::Audio& audio) : audio_(audio) {
  auto [tx, rx] = base::channel<std::string>();
  errors_tx_ = std::move(tx);
  errors_rx_ = std::move(rx);
}

MicrophoneSource::~MicrophoneSource() { stop(); }

base::Result<void> MicrophoneSource::start(ChunkSender chunks) {
  stop();
  auto device = audio_.default_input();
  if (!device) return base::err("no default microphone input device");
  auto config = (*device)->default_config();
  if (!config) return base::err(input_config_error(config.error()));

  auto [capture_tx, capture_rx] = base::channel<CaptureChunk>(kCaptureQueue);
  auto converter = base::Thread::spawn(
      [rx = std::move(capture_rx), out = std::move(chunks)]() mutable { run_converter(std::move(rx), std::move(out)); });
  if (!converter) return base::err("failed to start the microphone converter: " + converter.error());

  auto stream = build_input_stream(**device, *config, kBufferFrames, capture_tx, errors_tx_);
  if (!stream) {
    LOG_WARN(kTarget, "microphone rejected the requested buffer size; retrying with the device default ({})",
             stream.error());
    stream = build_input_stream(**device, *config, std::nullopt, capture_tx, errors_tx_);
  }
  // On failure our sender goes with this scope, the converter finds its queue
  // closed and ends by itself; it is not waited for.
  if (!stream) {
    converter->detach();
    return base::err(stream.error());
  }
  if (auto r = (*stream)->start(); !r) {
    stream->reset();
    converter->detach();
    return base::err(stream_start_error(r.error()));
  }
  stream_ = std::move(*stream);
  capture_ = std::move(capture_tx);
  converter_ = std::move(*converter);
  running_->store(true);
  return {};
}

void MicrophoneSource::stop() {
  running_->store(false);
  capture_.reset();
  // Dropping the stream ends the device thread and its sender: the converter
  // drains what is queued and ends.
  stream_.reset();
  if (converter_.joinable()) converter_.join();
}

std::unique_ptr<MicrophoneSource> new_source(sys::Audio& audio) { return std::make_unique<MicrophoneSource>(audio); }

}  // namespace nelvo::audio::mic
