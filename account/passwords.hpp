#pragma once
// Passwords: Argon2id (libsodium's crypto_pwhash_str, interactive limits:
// 64 MiB and a fraction of a second each), at most two computed at once so a
// burst of sign-ins cannot take the machine's memory. Callers are handlers on
// the blocking pool, never the program's main thread.
#include <chrono>
#include <mutex>
#include <semaphore>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace nelvo::account {

class Passwords {
 public:
  enum class Failure { Busy, Failed };

  // A storable hash of `password`.
  std::expected<std::string, Failure> hash(std::string_view password);
  // Whether `password` matches the stored hash.
  std::expected<bool, Failure> verify(const std::string& stored, std::string_view password);
  // The work of a check against no account, so that the time of a refusal
  // does not tell whether the address is registered.
  void verify_nothing(std::string_view password);

 private:
  std::counting_semaphore<2> slots_{2};
  std::mutex decoy_m_;
  std::string decoy_;
};

// Whether a new password has 12 to 128 characters (code points).
bool acceptable_new_password(std::string_view password);

inline constexpr const char* kPasswordLength = "密码需为 12 到 128 个字符";
inline constexpr const char* kBusy = "服务繁忙，请稍后重试";

}  // namespace nelvo::account
