#include "account/passwords.hpp"

#include <sodium.h>

#include "base/text.hpp"

namespace nelvo::account {
HashGate::Slot::~Slot() {
  if (!gate_) return;
  {
    std::lock_guard lock(gate_->m_);
    ++gate_->free_;
  }
  gate_->freed_.notify_one();
}

std::optional<HashGate::Slot> HashGate::enter() {
  std::unique_lock lock(m_);
  if (!freed_.wait_for(lock, wait_, [&] { return free_ > 0; })) return std::nullopt;
  --free_;
  return std::optional<Slot>(std::in_place, *this);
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

void Passwords::verify_nothing(std::string_view password) {
  std::string decoy;
  {
    std::lock_guard lock(decoy_m_);
    if (decoy_.empty()) {
      std::string random(32, '\0');
      randombytes_buf(random.data(), random.size());
      decoy_ = hash(random).value_or("");
    }
    decoy = decoy_;
  }
  if (!decoy.empty()) (void)verify(decoy, password);
}

bool acceptable_new_password(std::string_view password) {
  if (!base::text::is_valid_utf8(password)) return false;
  size_t n = base::text::code_point_count(password);
  return n >= 12 && n <= 128;
}

}  // namespace nelvo::account
