#include "audio/recorder.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <string>
#include <vector>

namespace nelvo::audio::recorder {
namespace {

std::string os_error(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

void put_u32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put_u16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

// Whole transfers only: a write that stores nothing, or a read that meets the
// end of the file early, is an error.
base::Result<void> pwrite_all(int fd, const void* data, size_t n, uint64_t offset) {
  auto p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = ::pwrite(fd, p, n, static_cast<off_t>(offset));
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return base::err(os_error("write failed"));
    if (w == 0) return base::err("write failed: no bytes written");
    p += w;
    n -= static_cast<size_t>(w);
    offset += static_cast<uint64_t>(w);
  }
  return {};
}

base::Result<void> pread_all(int fd, void* data, size_t n, uint64_t offset) {
  auto p = static_cast<char*>(data);
  while (n > 0) {
    ssize_t r = ::pread(fd, p, n, static_cast<off_t>(offset));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return base::err(os_error("read failed"));
    if (r == 0) return base::err("read failed: unexpected end of file");
    p += r;
    n -= static_cast<size_t>(r);
    offset += static_cast<uint64_t>(r);
  }
  return {};
}

std::vector<uint8_t> le_bytes(std::span<const int16_t> samples) {
  std::vector<uint8_t> out(samples.size() * 2);
  for (size_t i = 0; i < samples.size(); ++i) put_u16(&out[2 * i], static_cast<uint16_t>(samples[i]));
  return out;
}

uint64_t byte_at(uint64_t sample) { return kHeaderBytes + 2 * sample; }

}  // namespace

Recorder::Recorder(Recorder&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), cursor_(other.cursor_), start_(other.start_), total_(other.total_) {}

Recorder& Recorder::operator=(Recorder&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    cursor_ = other.cursor_;
    start_ = other.start_;
    total_ = other.total_;
  }
  return *this;
}

Recorder::~Recorder() {
  if (fd_ >= 0) ::close(fd_);
}

std::array<uint8_t, kHeaderBytes> wav_header(uint64_t total) {
  const uint64_t data = std::min<uint64_t>(2 * total, 0xFFFFFFFFull);
  const uint64_t riff = std::min<uint64_t>(data + 36, 0xFFFFFFFFull);
  std::array<uint8_t, kHeaderBytes> h{};
  std::memcpy(&h[0], "RIFF", 4);
  put_u32(&h[4], static_cast<uint32_t>(riff));
  std::memcpy(&h[8], "WAVEfmt ", 8);
  put_u32(&h[16], 16);
  put_u16(&h[20], 1);
  put_u16(&h[22], 1);
  put_u32(&h[24], 16000);
  put_u32(&h[28], 32000);
  put_u16(&h[32], 2);
  put_u16(&h[34], 16);
  std::memcpy(&h[36], "data", 4);
  put_u32(&h[40], static_cast<uint32_t>(data));
  return h;
}

base::Result<void> write_wav_header(int fd, uint64_t total) {
  auto h = wav_header(total);
  return pwrite_all(fd, h.data(), h.size(), 0);
}

base::Result<std::optional<Recorder>> create_if_absent(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0 && errno == EEXIST) return std::optional<Recorder>{};
  if (fd < 0) return base::err(os_error("cannot create recording"));
  Recorder recorder(fd);
  if (auto r = write_wav_header(fd, 0); !r) {
    ::unlink(path.c_str());
    return base::err(r.error());
  }
  return std::optional<Recorder>(std::move(recorder));
}

base::Result<Recorder> create(const std::filesystem::path& path) {
  auto created = create_if_absent(path);
  if (!created) return std::unexpected(created.error());
  if (!*created) {
    errno = EEXIST;
    return base::err(os_error("cannot create recording"));
  }
  return std::move(**created);
}

base::Result<void> write_track(Recorder& rec, size_t track, std::span<const int16_t> samples) {
  const uint64_t len = samples.size();
  if (len == 0) return {};
  auto& cursor = rec.cursor_.at(track);
  if (!cursor) {
    cursor = rec.total_;
    rec.start_.at(track) = rec.total_;
  }
  const uint64_t b = *cursor;
  const uint64_t c = rec.total_;
  *cursor = b + len;

  if (b > c) {
    std::vector<uint8_t> zeros((b - c) * 2, 0);
    if (auto r = pwrite_all(rec.fd_, zeros.data(), zeros.size(), byte_at(c)); !r) return r;
    rec.total_ = b;
  }
  uint64_t m = 0;
  if (b < c) {
    m = std::min(len, c - b);
    std::vector<uint8_t> existing(m * 2);
    if (auto r = pread_all(rec.fd_, existing.data(), existing.size(), byte_at(b)); !r) return r;
    for (uint64_t i = 0; i < m; ++i) {
      auto old = static_cast<int16_t>(static_cast<uint16_t>(existing[2 * i] | (existing[2 * i + 1] << 8)));
      int sum = std::clamp(static_cast<int>(old) + static_cast<int>(samples[i]), -32768, 32767);
      put_u16(&existing[2 * i], static_cast<uint16_t>(static_cast<int16_t>(sum)));
    }
    if (auto r = pwrite_all(rec.fd_, existing.data(), existing.size(), byte_at(b)); !r) return r;
  }
  if (len > m) {
    auto tail = le_bytes(samples.subspan(m));
    if (auto r = pwrite_all(rec.fd_, tail.data(), tail.size(), byte_at(b + m)); !r) return r;
  }
  rec.total_ = std::max(rec.total_, b + len);
  return write_wav_header(rec.fd_, rec.total_);
}

}  // namespace nelvo::audio::recorder
