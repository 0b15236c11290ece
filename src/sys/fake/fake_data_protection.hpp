#pragma once
// Data protection keyed by a user id: bytes sealed for one id open only for the
// same id; damaged bytes fail; protection can be made to fail.
#include <atomic>
#include <string>

#include "sys/data_protection.hpp"

namespace nelvo::sys::fake {

class FakeDataProtection : public DataProtection {
 public:
  explicit FakeDataProtection(std::string user = "user-1") : user_(std::move(user)) {}
  base::Result<std::string> protect(std::string_view plain) override;
  base::Result<std::string> unprotect(std::string_view sealed) override;

  std::atomic<bool> fail_protect{false};
  std::atomic<bool> fail_unprotect{false};

 private:
  std::string user_;
};

}  // namespace nelvo::sys::fake
