#include "account/passwords.hpp"

#include <sodium.h>

#include "base/text.hpp"

namespace nelvo::account {
namespace {
// A queue this long is a flood; the program's own request gives up at 20 s.
constexpr auto kSlotWait = std::chrono::seconds(8);

class Slot {
 public:
  explicit Slot(std::counting_semaphore<2>& s) : s_(s), held_(s.try_acquire_for(kSlotWait)) {}
  ~Slot() {
    if (held_) s_.release();
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  bool held() const { return held_; }

 private:
  std::counting_semaphore<2>& s_;
  bool held_;
};
}  // namespace

std::expected<std::string, Passwords::Failure> Passwords::hash(std::string_view password) {
  Slot slot(slots_);
  if (!slot.held()) return std::unexpected(Failure::Busy);
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0) {
    return std::unexpected(Failure::Failed);
  }
  return std::string(out);
}

std::expected<bool, Passwords::Failure> Passwords::verify(const std::string& stored, std::string_view password) {
  Slot slot(slots_);
  if (!slot.held()) return std::unexpected(Failure::Busy);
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
