#include "sys/linux/data_protection.hpp"

#include <fcntl.h>
#include <libsecret/secret.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/crypto.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "sys/folders.hpp"

namespace nelvo::sys {
namespace linux_impl {
namespace fs = std::filesystem;
namespace {
constexpr const char* kTarget = "nelvo_lib::sys::data_protection";

const SecretSchema* key_schema() {
  static const SecretSchema schema = {"org.orlendo.DataProtection",
                                      SECRET_SCHEMA_NONE,
                                      {{"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}
constexpr const char* kPurpose = "user-key";

bool sodium_ready() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

// Nothing when no Secret Service answers; an empty text when it holds no key.
std::optional<std::string> secret_service_lookup() {
  GError* error = nullptr;
  gchar* value = secret_password_lookup_sync(key_schema(), nullptr, &error, "purpose", kPurpose, nullptr);
  if (error) {
    LOG_DEBUG(kTarget, "data protection: no Secret Service: {}", error->message);
    g_error_free(error);
    return std::nullopt;
  }
  if (!value) return std::string();
  std::string text(value);
  secret_password_free(value);
  return text;
}

bool secret_service_store(const std::string& encoded) {
  GError* error = nullptr;
  gboolean ok = secret_password_store_sync(key_schema(), SECRET_COLLECTION_DEFAULT, "Orlendo data protection key",
                                           encoded.c_str(), nullptr, &error, "purpose", kPurpose, nullptr);
  if (error) {
    LOG_WARN(kTarget, "data protection: Secret Service refused the key: {}", error->message);
    g_error_free(error);
    return false;
  }
  return ok;
}

std::optional<std::string> decode_key(std::string_view encoded) {
  auto raw = base::crypto::base64_decode(encoded);
  if (!raw || raw->size() != crypto_secretbox_KEYBYTES) return std::nullopt;
  return raw;
}

// Creates the key file exclusively: a sibling temporary file (0600 from its
// first byte) is linked to the name, so a concurrent creator never sees half a key.
base::Result<std::string> create_key_file(const fs::path& file, const std::string& encoded) {
  if (file.empty()) return base::err("no folder for the key file");
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  ::chmod(file.parent_path().c_str(), 0700);
  fs::path temp = file;
  temp += "." + base::crypto::random_hex(8) + ".tmp";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return base::err(std::string("cannot create the key file: ") + std::strerror(errno));
  bool ok = ::write(fd, encoded.data(), encoded.size()) == static_cast<ssize_t>(encoded.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (ok && ::link(temp.c_str(), file.c_str()) != 0) {
    ok = false;
    if (errno == EEXIST) {
      ::unlink(temp.c_str());
      auto existing = base::read_file(file);
      if (existing) return *existing;
    }
  }
  ::unlink(temp.c_str());
  if (!ok) return base::err("cannot write the key file");
  return encoded;
}

}  // namespace

std::string seal_with_key(std::string_view key, std::string_view plain) {
  sodium_ready();
  std::string out(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size(), '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(out.data());
  randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES, reinterpret_cast<const unsigned char*>(plain.data()),
                        plain.size(), nonce, reinterpret_cast<const unsigned char*>(key.data()));
  return out;
}

base::Result<std::string> open_with_key(std::string_view key, std::string_view sealed) {
  if (!sodium_ready()) return base::err("libsodium is unavailable");
  constexpr size_t head = crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES;
  if (sealed.size() < head) return base::err("protected data is damaged");
  std::string plain(sealed.size() - head, '\0');
  const auto* nonce = reinterpret_cast<const unsigned char*>(sealed.data());
  if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()), nonce + crypto_secretbox_NONCEBYTES,
                                 sealed.size() - crypto_secretbox_NONCEBYTES, nonce,
                                 reinterpret_cast<const unsigned char*>(key.data())) != 0) {
    return base::err("protected data is damaged or belongs to another user");
  }
  return plain;
}

SodiumDataProtection::SodiumDataProtection(fs::path key_file, bool use_secret_service)
    : key_file_(std::move(key_file)), use_secret_service_(use_secret_service) {}

base::Result<std::string> SodiumDataProtection::key() {
  std::lock_guard lock(m_);
  if (key_) return *key_;
  if (!sodium_ready()) return base::err("libsodium is unavailable");
  std::optional<std::string> stored = use_secret_service_ ? secret_service_lookup() : std::nullopt;
  const bool service = stored.has_value();
  if (service && !stored->empty()) {
    if (auto k = decode_key(*stored)) return *(key_ = std::move(*k));
    return base::err("the stored protection key is damaged");
  }
  // A key file from a session without a Secret Service keeps its data readable.
  std::string encoded;
  if (auto file = base::read_file(key_file_)) {
    encoded = *file;
    if (service) secret_service_store(encoded);
  } else {
    auto raw = base::crypto::random_bytes(crypto_secretbox_KEYBYTES);
    encoded = base::crypto::base64_encode(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
    sodium_memzero(raw.data(), raw.size());
    if (!(service && secret_service_store(encoded))) {
      auto created = create_key_file(key_file_, encoded);
      if (!created) return base::err(created.error());
      encoded = *created;
    }
  }
  auto k = decode_key(encoded);
  if (!k) return base::err("the protection key file is damaged");
  return *(key_ = std::move(*k));
}

base::Result<std::string> SodiumDataProtection::protect(std::string_view plain) {
  auto k = key();
  if (!k) return base::err(k.error());
  return seal_with_key(*k, plain);
}

base::Result<std::string> SodiumDataProtection::unprotect(std::string_view sealed) {
  auto k = key();
  if (!k) return base::err(k.error());
  return open_with_key(*k, sealed);
}

}  // namespace linux_impl

DataProtection& system_data_protection() {
  namespace fs = std::filesystem;
  static linux_impl::SodiumDataProtection* protection = [] {
    fs::path dir;
    if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x == '/') {
      dir = x;
    } else if (auto home = system_folders().home()) {
      dir = *home / ".config";
    }
    // Without a home folder the key file is not usable; the Secret Service may still be.
    return new linux_impl::SodiumDataProtection(dir.empty() ? fs::path() : dir / "orlendo" / "protection.key", true);
  }();
  return *protection;
}

}  // namespace nelvo::sys
