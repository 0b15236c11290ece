#pragma once
// Decoders open across the whole service. Each holds its model (some 90 MB
// for PocketSphinx), so the streams and the recordings share one count, and
// what the speech routes allow at once.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

namespace nelvo::account::speech {

// Two per core.
size_t default_decoder_cap();

struct SpeechLimits {
  size_t decoders = default_decoder_cap();
  // Recordings of one account recognised at once.
  int64_t flash_per_account = 2;
  // A stream that sends no audio this long (a paused meeting) gives its
  // decoder back and keeps its connection.
  std::chrono::milliseconds idle{15'000};
};

class DecoderCap {
 public:
  class Lease {
   public:
    Lease(DecoderCap& cap, size_t n) : cap_(&cap), n_(n) {}
    Lease(Lease&& o) noexcept : cap_(std::exchange(o.cap_, nullptr)), n_(o.n_) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Lease& operator=(Lease&&) = delete;
    ~Lease();

   private:
    DecoderCap* cap_;
    size_t n_;
  };

  explicit DecoderCap(size_t limit) : limit_(limit) {}
  // `n` decoders at once (at most the whole cap), or nothing when fewer are free.
  std::optional<Lease> take(size_t n = 1);

 private:
  const size_t limit_;
  std::mutex m_;
  size_t open_ = 0;
};

}  // namespace nelvo::account::speech
