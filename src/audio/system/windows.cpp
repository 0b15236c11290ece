#include "audio/system/windows.hpp"

#include "audio/system.hpp"
#include "base/log.hpp"

namespace nelvo::audio::system::windows {

namespace {
constexpr const char* kTarget = "nelvo_lib::audio::system::windows";
}

void run_loopback(sys::Audio& audio, ChunkSender chunks, base::Sender<std::string> errors,
                  base::Sender<base::Result<void>> init, std::shared_ptr<std::atomic<bool>> stop,
                  std::shared_ptr<std::atomic<bool>> running) {
  auto capture = audio.open_loopback();
  if (!capture) {
    init.send(base::err(capture.error()));
    return;
  }
  // Running before start() returns, so a caller never sees a started source as ended.
  running->store(true);
  init.send({});
  const sys::MixFormat fmt = (*capture)->format();
  if (!fmt.is_float && fmt.bits_per_sample != 16 && fmt.bits_per_sample != 32) {
    (void)errors.try_send(fmt::format("system audio: unsupported sample width {} bits", fmt.bits_per_sample));
  }
  std::vector<uint8_t> buffer;
  bool warned = false;
  while (!stop->load()) {
    auto frames = (*capture)->next_packet_frames();
    if (!frames) {
      (void)errors.try_send("system audio read failed: " + frames.error());
      break;
    }
    if (*frames == 0) {
      base::sleep_for(kIdlePoll);
      continue;
    }
    const size_t need = static_cast<size_t>(*frames) * fmt.block_align;
    if (buffer.size() < need) buffer.resize(need, 0);
    auto packet = (*capture)->read_packet(std::span<uint8_t>(buffer.data(), need));
    if (!packet) {
      (void)errors.try_send("system audio read failed: " + packet.error());
      break;
    }
    if (packet->frames == 0) continue;
    std::vector<float> samples;
    if (packet->silent) {
      samples.assign(static_cast<size_t>(packet->frames) * fmt.channels, 0.0f);
    } else {
      auto decoded = decode_packet(std::span<const uint8_t>(buffer.data(), static_cast<size_t>(packet->frames) *
                                                                               fmt.block_align),
                                   fmt.block_align, fmt.bits_per_sample, fmt.is_float);
      if (!decoded) {
        if (!warned) {
          LOG_WARN(kTarget, "dropping system-audio samples: unsupported or rejected format ({})", decoded.error());
          warned = true;
        }
        continue;
      }
      samples = std::move(*decoded);
    }
    if (!chunks.send(to_16k_mono(samples, fmt.sample_rate, fmt.channels))) break;
  }
  if (auto r = (*capture)->stop(); !r) LOG_WARN(kTarget, "system audio stop_stream failed: {}", r.error());
  running->store(false);
}

}  // namespace nelvo::audio::system::windows
