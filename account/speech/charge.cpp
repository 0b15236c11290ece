#include "account/speech/charge.hpp"

#include <algorithm>

#include "base/log.hpp"

namespace nelvo::account::speech {
namespace {
constexpr const char* kLog = "nelvo_lib::account::speech";
// Speech is counted against the day's minutes this far ahead: one write a minute.
constexpr int64_t kCountAhead = 60;

int64_t seconds_of(uint64_t samples) { return static_cast<int64_t>((samples + kSampleRate - 1) / kSampleRate); }
}  // namespace

SpeechCharge::SpeechCharge(std::shared_ptr<Credits> credits, std::string account_id, const Prices& prices,
                           std::shared_ptr<const DailyUse> daily_use)
    : credits_(std::move(credits)),
      account_id_(std::move(account_id)),
      block_samples_(static_cast<uint64_t>(std::max<int64_t>(1, prices.speech_block_seconds)) * kSampleRate),
      block_credits_(prices.speech_credits),
      daily_use_(std::move(daily_use)) {}

SpeechCharge::~SpeechCharge() { settle(0); }

uint64_t SpeechCharge::blocks(uint64_t samples) const { return (samples + block_samples_ - 1) / block_samples_; }

std::expected<void, CreditError> SpeechCharge::cover(uint64_t samples) {
  if (settled_) return {};
  if (daily_use_ && daily_use_->limits_speech()) {
    while (std::max<int64_t>(1, seconds_of(samples)) > counted_seconds_) {
      if (!daily_use_->speech_left(account_id_)) return std::unexpected(CreditError{CreditError::Kind::Limit, kSpeechSpent});
      if (auto r = daily_use_->add_speech(account_id_, kCountAhead); !r) {
        LOG_ERROR(kLog, "account: counting speech failed: {}", r.error());
      }
      counted_seconds_ += kCountAhead;
    }
  }
  if (block_credits_ <= 0) return {};
  const uint64_t needed = std::max<uint64_t>(1, blocks(samples));
  if (needed <= held_blocks_) return {};
  const auto more = static_cast<int64_t>(needed - held_blocks_) * block_credits_;
  if (hold_.empty()) {
    auto id = credits_->hold(account_id_, "speech", more);
    if (!id) return std::unexpected(id.error());
    hold_ = std::move(*id);
  } else if (auto grown = credits_->extend(hold_, more); !grown) {
    return std::unexpected(grown.error());
  }
  held_blocks_ = needed;
  return {};
}

void SpeechCharge::settle(uint64_t samples) {
  if (settled_) return;
  settled_ = true;
  // What was counted ahead and not spoken goes back to the day.
  if (counted_seconds_ > 0) {
    if (auto r = daily_use_->add_speech(account_id_, seconds_of(samples) - counted_seconds_); !r) {
      LOG_ERROR(kLog, "account: counting speech failed: {}", r.error());
    }
  }
  if (hold_.empty()) return;
  const auto booked = static_cast<int64_t>(std::min(blocks(samples), held_blocks_)) * block_credits_;
  if (auto r = credits_->settle(hold_, booked); !r) LOG_ERROR(kLog, "account: a speech charge failed: {}", r.error());
}

}  // namespace nelvo::account::speech
