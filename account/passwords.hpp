#pragma once
// Passwords: Argon2id (libsodium's crypto_pwhash_str, interactive limits:
// 64 MiB and a fraction of a second each), at most two computed at once so a
// burst of sign-ins cannot take the machine's memory. Callers are handlers on
// the blocking pool, never the program's main thread.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.hpp"

namespace nelvo::account {

// At most `slots` holders at once. Waiters queue in turn: a slot given back
// goes straight to the first, so nobody sleeps while a slot is free and
// nobody is overtaken; a waiter gets nothing once `wait` has passed.
class HashGate {
 public:
  class Slot {
   public:
    explicit Slot(HashGate& gate) : gate_(&gate) {}
    Slot(Slot&& o) noexcept : gate_(std::exchange(o.gate_, nullptr)) {}
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    Slot& operator=(Slot&&) = delete;
    ~Slot();

   private:
    HashGate* gate_;
  };

  HashGate(size_t slots, std::chrono::milliseconds wait) : free_(slots), wait_(wait) {}
  std::optional<Slot> enter();

 private:
  struct Waiter {
    std::condition_variable turn;
    bool granted = false;
  };
  void leave();
  std::mutex m_;
  std::list<Waiter*> queue_;
  size_t free_;
  const std::chrono::milliseconds wait_;
};

class Passwords {
 public:
  enum class Failure { Busy, Failed };

  // A storable hash of `password`.
  std::expected<std::string, Failure> hash(std::string_view password);
  // Whether `password` matches the stored hash.
  std::expected<bool, Failure> verify(const std::string& stored, std::string_view password);
  // The work of a check against no account, so that neither the time nor
  // the outcome of a refusal (a full gate included) tells whether the
  // address is registered.
  std::expected<void, Failure> verify_nothing(std::string_view password);

 private:
  // A queue this long is a flood; the program's own request gives up at 20 s.
  HashGate gate_{2, std::chrono::seconds(8)};
  std::mutex decoy_m_;
  std::string decoy_;
};

// Whether a new password has 12 to 128 characters (code points).
bool acceptable_new_password(std::string_view password);

inline constexpr const char* kPasswordLength = "密码需为 12 到 128 个字符";
inline constexpr const char* kBusy = "服务繁忙，请稍后重试";
// A full gate's 503 says when to try again.
inline constexpr const char* kBusyRetryAfter = "1";

}  // namespace nelvo::account
