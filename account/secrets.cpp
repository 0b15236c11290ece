#include "account/secrets.hpp"

#include <sodium.h>

#include "base/crypto.hpp"
#include "base/fs.hpp"

namespace nelvo::account {

base::Result<std::shared_ptr<const Secrets>> Secrets::load_or_create(const std::filesystem::path& data_dir, uid_t owner) {
  if (sodium_init() < 0) return base::err("libsodium could not start");
  const auto file = data_dir / kSecretFile;
  auto key = base::read_trusted(file, base::private_file(owner));
  if (!key) return std::unexpected(key.error());
  if (*key) {
    if ((*key)->size() != crypto_generichash_KEYBYTES) return std::unexpected(file.string() + " is damaged");
    return std::make_shared<const Secrets>(std::move(**key));
  }
  std::string fresh(crypto_generichash_KEYBYTES, '\0');
  randombytes_buf(fresh.data(), fresh.size());
  if (auto r = base::create_exclusive(file, fresh, 0600); !r) return std::unexpected(file.string() + ": " + r.error());
  return std::make_shared<const Secrets>(std::move(fresh));
}

base::Result<std::string> read_tls_key(const std::filesystem::path& file, uid_t owner) {
  auto key = base::read_trusted(file, base::Trust{owner, true, 027, true});
  if (!key) return std::unexpected(key.error());
  if (!*key) return base::err(file.string() + ": no such file");
  return std::move(**key);
}

std::string Secrets::keyed_hash(std::string_view text) const {
  unsigned char out[32];
  crypto_generichash(out, sizeof out, reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                     reinterpret_cast<const unsigned char*>(key_.data()), key_.size());
  return base::crypto::hex(std::vector<uint8_t>(out, out + sizeof out));
}

std::string random_token(size_t bytes) { return base::crypto::random_hex(bytes); }

}  // namespace nelvo::account
