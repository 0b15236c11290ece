#pragma once
// The service's own secret (32 random bytes in "secret.key", mode 0600) and
// what it keys: tokens, reset codes and redemption codes are stored only as
// keyed hashes, so a copy of the database gives none of them away.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace nelvo::account {

class Secrets {
 public:
  // Reads the key, or creates it on the first start.
  static base::Result<std::shared_ptr<const Secrets>> load_or_create(const std::filesystem::path& data_dir);
  explicit Secrets(std::string key) : key_(std::move(key)) {}

  // 64 lowercase hexadecimal digits (keyed BLAKE2b).
  std::string keyed_hash(std::string_view text) const;

 private:
  std::string key_;
};

// `bytes` random bytes as lowercase hexadecimal.
std::string random_token(size_t bytes = 32);

}  // namespace nelvo::account
