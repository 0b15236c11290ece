#include "account/secrets.hpp"

#include <sodium.h>

#include "base/crypto.hpp"
#include "base/fs.hpp"

namespace nelvo::account {

base::Result<std::shared_ptr<const Secrets>> Secrets::load_or_create(const std::filesystem::path& data_dir) {
  if (sodium_init() < 0) return base::err("libsodium could not start");
  const auto file = data_dir / "secret.key";
  std::error_code ec;
  if (std::filesystem::exists(file, ec)) {
    auto key = base::read_file(file);
    if (!key) return std::unexpected(file.string() + ": " + key.error());
    if (key->size() != crypto_generichash_KEYBYTES) return std::unexpected(file.string() + " is damaged");
    return std::make_shared<const Secrets>(std::move(*key));
  }
  std::string key(crypto_generichash_KEYBYTES, '\0');
  randombytes_buf(key.data(), key.size());
  if (auto r = base::create_exclusive(file, key, 0600); !r) return std::unexpected(file.string() + ": " + r.error());
  return std::make_shared<const Secrets>(std::move(key));
}

std::string Secrets::keyed_hash(std::string_view text) const {
  unsigned char out[32];
  crypto_generichash(out, sizeof out, reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                     reinterpret_cast<const unsigned char*>(key_.data()), key_.size());
  return base::crypto::hex(std::vector<uint8_t>(out, out + sizeof out));
}

std::string random_token(size_t bytes) { return base::crypto::random_hex(bytes); }

}  // namespace nelvo::account
