#pragma once
// The meeting recording: one 16 kHz mono 16-bit WAV file written by two tracks
// (0 microphone, 1 system audio). Each track is placed where the file ended at
// its first chunk; overlapping samples are mixed with saturation, and the
// header is rewritten after every write, so the file is valid at every moment.
// No lock of its own: the owner keeps the recorder behind one.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

#include "base/result.hpp"

namespace nelvo::audio::recorder {

inline constexpr size_t kHeaderBytes = 44;

class Recorder {
 public:
  Recorder(Recorder&& other) noexcept;
  Recorder& operator=(Recorder&& other) noexcept;
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  int fd() const { return fd_; }
  uint64_t total() const { return total_; }
  std::optional<uint64_t> cursor(size_t track) const { return cursor_.at(track); }
  // Where the track's first chunk was placed, in samples.
  std::optional<uint64_t> start(size_t track) const { return start_.at(track); }

 private:
  friend base::Result<std::optional<Recorder>> create_if_absent(const std::filesystem::path& path);
  friend base::Result<void> write_track(Recorder& recorder, size_t track, std::span<const int16_t> samples);
  explicit Recorder(int fd) : fd_(fd) {}
  int fd_ = -1;
  std::array<std::optional<uint64_t>, 2> cursor_{};
  std::array<std::optional<uint64_t>, 2> start_{};
  uint64_t total_ = 0;
};

// Creates a new file, readable by the user only, with the header for 0
// samples; fails when one of that name exists. A file whose header could not
// be written is removed again.
base::Result<Recorder> create(const std::filesystem::path& path);
// The same, answering nothing when a file of that name exists.
base::Result<std::optional<Recorder>> create_if_absent(const std::filesystem::path& path);

// Writes one chunk of track 0 or 1. The track's cursor moves before any I/O, so
// a failed write leaves a hole that the track's next write fills with zeros.
base::Result<void> write_track(Recorder& recorder, size_t track, std::span<const int16_t> samples);

// The 44 header bytes for `total` samples, sizes capped at 0xFFFFFFFF.
std::array<uint8_t, kHeaderBytes> wav_header(uint64_t total);
// Writes them at offset 0.
base::Result<void> write_wav_header(int fd, uint64_t total);

}  // namespace nelvo::audio::recorder
