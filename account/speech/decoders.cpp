#include "account/speech/decoders.hpp"

#include <algorithm>
#include <thread>

namespace nelvo::account::speech {

size_t default_decoder_cap() { return 2 * std::max(1u, std::thread::hardware_concurrency()); }

DecoderCap::Lease::~Lease() {
  if (!cap_) return;
  std::lock_guard lock(cap_->m_);
  cap_->open_ -= n_;
}

std::optional<DecoderCap::Lease> DecoderCap::take(size_t n) {
  n = std::min(n, limit_);
  std::lock_guard lock(m_);
  if (open_ + n > limit_) return std::nullopt;
  open_ += n;
  return std::optional<Lease>(std::in_place, *this, n);
}

}  // namespace nelvo::account::speech
