#pragma once
// The service's own secret (32 random bytes in "secret.key", mode 0600) and
// what it keys: tokens, reset codes and redemption codes are stored only as
// keyed hashes, so a copy of the database gives none of them away.
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace nelvo::account {

class Secrets {
 public:
  // Reads the key, or creates it on the first start. The file must be
  // `owner`'s alone (mode 0600) and no symbolic link.
  static base::Result<std::shared_ptr<const Secrets>> load_or_create(const std::filesystem::path& data_dir,
                                                                     uid_t owner = ::geteuid());
  explicit Secrets(std::string key) : key_(std::move(key)) {}

  // 64 lowercase hexadecimal digits (keyed BLAKE2b).
  std::string keyed_hash(std::string_view text) const;

 private:
  std::string key_;
};

inline constexpr const char* kSecretFile = "secret.key";

// The TLS private key's bytes, read by the service itself so that the file
// checked is the file used. It may be a symbolic link (certbot's live/
// folder) and may belong to root and a group that reads it (Debian's
// ssl-cert, mode 0640); others may not read it and only its owner may change it.
base::Result<std::string> read_tls_key(const std::filesystem::path& file, uid_t owner = ::geteuid());

// `bytes` random bytes as lowercase hexadecimal.
std::string random_token(size_t bytes = 32);

}  // namespace nelvo::account
