#pragma once
// The loopback capture thread of the system-audio source.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "audio/mod.hpp"
#include "sys/audio.hpp"

namespace nelvo::audio::system::windows {

inline constexpr std::chrono::milliseconds kIdlePoll{5};

// Opens the loopback, reports success or the failure text once on `init`,
// then captures until the stop flag is set, a read fails or the consumer goes.
void run_loopback(sys::Audio& audio, ChunkSender chunks, base::Sender<std::string> errors,
                  base::Sender<base::Result<void>> init, std::shared_ptr<std::atomic<bool>> stop,
                  std::shared_ptr<std::atomic<bool>> running);

}  // namespace nelvo::audio::system::windows
