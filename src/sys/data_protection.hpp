#pragma once
// Data protection for the current user: bytes sealed here can be opened only
// by the same user (on Windows this is DPAPI's job).
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace nelvo::sys {

class DataProtection {
 public:
  virtual ~DataProtection() = default;
  // Seals `plain` for the current user; the error says why (never the key).
  virtual base::Result<std::string> protect(std::string_view plain) = 0;
  // Opens bytes sealed by protect(); fails for damaged bytes or another user's.
  virtual base::Result<std::string> unprotect(std::string_view sealed) = 0;
};

// libsodium secretbox under a random per-user key. The key lives in the Secret
// Service (libsecret) when one runs, otherwise in a 0600 key file outside the
// data directory ($XDG_CONFIG_HOME/orlendo/protection.key or ~/.config/...).
DataProtection& system_data_protection();

}  // namespace nelvo::sys
