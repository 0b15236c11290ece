#include "account/passwords.hpp"

#include <sodium.h>

#include "base/text.hpp"

namespace nelvo::account {
HashGate::Slot::~Slot() {
  if (gate_) gate_->leave();
}

std::optional<HashGate::Slot> HashGate::enter() {
  std::unique_lock lock(m_);
  if (free_ > 0 && queue_.empty()) {
    --free_;
    return std::optional<Slot>(std::in_place, *this);
  }
  Waiter me;
  auto place = queue_.insert(queue_.end(), &me);
  if (!me.turn.wait_for(lock, wait_, [&] { return me.granted; })) {
    queue_.erase(place);
    return std::nullopt;
  }
  return std::optional<Slot>(std::in_place, *this);
}

// The slot passes to the first in the queue, or waits for the next to come.
void HashGate::leave() {
  std::lock_guard lock(m_);
  if (queue_.empty()) {
    ++free_;
    return;
  }
  Waiter* next = queue_.front();
  queue_.pop_front();
  next->granted = true;
  next->turn.notify_one();
}

std::expected<std::string, Passwords::Failure> Passwords::hash(std::string_view password) {
  auto slot = gate_.enter();
  if (!slot) return std::unexpected(Failure::Busy);
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0) {
    return std::unexpected(Failure::Failed);
  }
  return std::string(out);
}

std::expected<bool, Passwords::Failure> Passwords::verify(const std::string& stored, std::string_view password) {
  auto slot = gate_.enter();
  if (!slot) return std::unexpected(Failure::Busy);
  return crypto_pwhash_str_verify(stored.c_str(), password.data(), password.size()) == 0;
}

std::expected<void, Passwords::Failure> Passwords::verify_nothing(std::string_view password) {
  std::string decoy;
  {
    std::lock_guard lock(decoy_m_);
    if (decoy_.empty()) {
      std::string random(32, '\0');
      randombytes_buf(random.data(), random.size());
      auto made = hash(random);
      if (!made) return std::unexpected(made.error());
      decoy_ = std::move(*made);
    }
    decoy = decoy_;
  }
  if (auto checked = verify(decoy, password); !checked) return std::unexpected(checked.error());
  return {};
}

bool acceptable_new_password(std::string_view password) {
  if (!base::text::is_valid_utf8(password)) return false;
  size_t n = base::text::code_point_count(password);
  return n >= 12 && n <= 128;
}

}  // namespace nelvo::account
