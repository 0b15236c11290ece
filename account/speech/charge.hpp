#pragma once
// What one source of speech costs: every started block of its audio
// (`speech_block_seconds`) costs `speech_credits`, each source on its own.
// The blocks are held as the audio comes and booked as one ledger entry when
// the source ends; with no price set nothing is held or booked. Where the
// account's minutes of speech a day are limited, its audio is counted
// against them a minute ahead, and a source is refused once they are spent.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "account/credits.hpp"
#include "account/limits.hpp"
#include "account/settings.hpp"

namespace nelvo::account::speech {

inline constexpr uint64_t kSampleRate = 16'000;

class SpeechCharge {
 public:
  SpeechCharge(std::shared_ptr<Credits> credits, std::string account_id, const Prices& prices,
               std::shared_ptr<const DailyUse> daily_use = nullptr);
  ~SpeechCharge();
  SpeechCharge(const SpeechCharge&) = delete;
  SpeechCharge& operator=(const SpeechCharge&) = delete;

  // Holds the blocks `samples` of audio start (at least one); Insufficient
  // when the account cannot pay for the next block, Limit when the day's
  // speech is spent.
  std::expected<void, CreditError> cover(uint64_t samples);
  // Books the blocks `samples` started (no more than were held; 0 books
  // nothing) and gives back the rest. Later calls change nothing.
  void settle(uint64_t samples);

  uint64_t blocks(uint64_t samples) const;

 private:
  std::shared_ptr<Credits> credits_;
  std::string account_id_;
  uint64_t block_samples_;
  int64_t block_credits_;
  std::string hold_;
  uint64_t held_blocks_ = 0;
  bool settled_ = false;
  std::shared_ptr<const DailyUse> daily_use_;
  int64_t counted_seconds_ = 0;
};

}  // namespace nelvo::account::speech
