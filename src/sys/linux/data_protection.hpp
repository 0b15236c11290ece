#pragma once
// The Linux data protection, exposed so tests can point it at their own key file.
#include <filesystem>
#include <mutex>
#include <optional>

#include "sys/data_protection.hpp"

namespace nelvo::sys::linux_impl {

class SodiumDataProtection : public DataProtection {
 public:
  // `key_file` is used when no Secret Service answers (or `use_secret_service` is false).
  SodiumDataProtection(std::filesystem::path key_file, bool use_secret_service);
  base::Result<std::string> protect(std::string_view plain) override;
  base::Result<std::string> unprotect(std::string_view sealed) override;

 private:
  base::Result<std::string> key();
  std::filesystem::path key_file_;
  bool use_secret_service_;
  std::mutex m_;
  std::optional<std::string> key_;
};

// Seals and opens with a given 32-byte key (nonce || secretbox).
std::string seal_with_key(std::string_view key, std::string_view plain);
base::Result<std::string> open_with_key(std::string_view key, std::string_view sealed);

}  // namespace nelvo::sys::linux_impl
