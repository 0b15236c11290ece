#include "audio/system.hpp"

#include <cstring>

#include "audio/system/windows.hpp"

namespace nelvo::audio::system {

base::Result<std::vector<float>> decode_packet(std::span<const uint8_t> bytes, uint16_t block_align,
                                               uint16_t bits_per_sample, bool is_float) {
  const size_t b = bits_per_sample / 8;
  if (block_align == 0 || b == 0 || bytes.size() % b != 0) return base::err(kRejected);
  std::vector<float> out;
  out.reserve(bytes.size() / b);
  if (is_float && bits_per_sample == 32) {
    out.resize(bytes.size() / 4);
    if (!out.empty()) std::memcpy(out.data(), bytes.data(), bytes.size());
  } else if (!is_float && bits_per_sample == 16) {
    for (size_t i = 0; i < bytes.size(); i += 2) {
      auto v = static_cast<int16_t>(static_cast<uint16_t>(bytes[i] | (bytes[i + 1] << 8)));
      out.push_back(static_cast<float>(v) * (1.0f / 32768.0f));
    }
  } else if (!is_float && bits_per_sample == 32) {
    for (size_t i = 0; i < bytes.size(); i += 4) {
      uint32_t u = static_cast<uint32_t>(bytes[i]) | (static_cast<uint32_t>(bytes[i + 1]) << 8) |
                   (static_cast<uint32_t>(bytes[i + 2]) << 16) | (static_cast<uint32_t>(bytes[i + 3]) << 24);
      out.push_back(static_cast<float>(static_cast<int32_t>(u)) * (1.0f / 2147483648.0f));
    }
  } else {
    return base::err(kRejected);
  }
  return out;
}

SystemAudioSource::SystemAudioSource(sys::Audio& audio) : audio_(audio) {
  auto [tx, rx] = base::channel<std::string>();
  errors_tx_ = std::move(tx);
  errors_rx_ = std::move(rx);
}

SystemAudioSource::~SystemAudioSource() { stop(); }

base::Result<void> SystemAudioSource::start(ChunkSender chunks) {
  stop_->store(true);
  if (thread_.joinable()) thread_.join();
  running_->store(false);
  stop_->store(false);
  auto [init_tx, init_rx] = base::channel<base::Result<void>>();
  auto thread = base::Thread::spawn([&audio = audio_, chunks = std::move(chunks), errors = errors_tx_,
                                     init = std::move(init_tx), stop = stop_, running = running_]() mutable {
    windows::run_loopback(audio, std::move(chunks), std::move(errors), std::move(init), std::move(stop),
                          std::move(running));
  });
  if (!thread) return base::err("system audio worker could not start: " + thread.error());
  auto report = init_rx.recv();
  if (report && *report) {
    thread_ = std::move(*thread);
    return {};
  }
  thread->join();
  if (!report) return base::err("system audio worker died during init");
  return base::err("system audio init failed: " + report->error());
}

void SystemAudioSource::stop() {
  stop_->store(true);
  if (thread_.joinable()) thread_.join();
  running_->store(false);
}

std::unique_ptr<SystemAudioSource> new_source(sys::Audio& audio) { return std::make_unique<SystemAudioSource>(audio); }

}  // namespace nelvo::audio::system
