#include "sys/linux/data_protection.hpp"

// The D-Bus path calls tell a locked item from a missing one.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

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

struct ServiceUnref {
  void operator()(SecretService* p) const { g_object_unref(p); }
};
using ServicePtr = std::unique_ptr<SecretService, ServiceUnref>;

struct StrvFree {
  void operator()(gchar** v) const { g_strfreev(v); }
};
using Strv = std::unique_ptr<gchar*, StrvFree>;

// No Secret Service runs when no one owns its bus name and none can be started.
// Any other error (locked, prompt dismissed, timeout) comes from a service that
// is there and must not be taken for its absence.
bool service_absent(const GError* e) {
  if (e->domain != G_DBUS_ERROR) return false;
  switch (e->code) {
    case G_DBUS_ERROR_SERVICE_UNKNOWN:
    case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
    case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
    case G_DBUS_ERROR_SPAWN_FORK_FAILED:
    case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
    case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
    case G_DBUS_ERROR_SPAWN_FAILED:
    case G_DBUS_ERROR_SPAWN_SETUP_FAILED:
    case G_DBUS_ERROR_SPAWN_CONFIG_INVALID:
    case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
    case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
    case G_DBUS_ERROR_SPAWN_PERMISSIONS_INVALID:
    case G_DBUS_ERROR_SPAWN_FILE_INVALID:
    case G_DBUS_ERROR_SPAWN_NO_MEMORY:
      return true;
    default:
      return false;
  }
}

std::string refused(const char* step, GError* e) {
  std::string text = std::string("the Secret Service could not ") + step + " the protection key: " + e->message;
  LOG_WARN(kTarget, "data protection: {}", text);
  g_error_free(e);
  return text;
}

// What the Secret Service says about the key: nothing when no service runs,
// an empty text when it holds none, else the stored text.
using Lookup = base::Result<std::optional<std::string>>;

Lookup not_there(GError* e) {
  LOG_DEBUG(kTarget, "data protection: no Secret Service: {}", e->message);
  g_error_free(e);
  return std::optional<std::string>();
}

// Unlocks the item, asking the user when the service wants to. The call runs
// on a private main context that is then drained: the prompt's signal
// subscription is released through that context, and the _sync variant
// drops it unrun (a leak per prompt).
base::Result<bool> unlock(SecretService* service, const gchar* path) {
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  const gchar* wanted[] = {path, nullptr};
  GAsyncResult* result = nullptr;
  secret_service_unlock_dbus_paths(
      service, wanted, nullptr,
      [](GObject*, GAsyncResult* r, gpointer out) { *static_cast<GAsyncResult**>(out) = G_ASYNC_RESULT(g_object_ref(r)); },
      &result);
  while (!result) g_main_context_iteration(context, TRUE);
  GError* error = nullptr;
  gchar** opened_raw = nullptr;
  secret_service_unlock_dbus_paths_finish(service, result, &opened_raw, &error);
  Strv opened(opened_raw);
  g_object_unref(result);
  while (g_main_context_pending(context)) g_main_context_iteration(context, FALSE);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  if (error) return base::err(refused("unlock", error));
  return opened && opened.get()[0] != nullptr;
}

// The service on the session bus; nothing (and no error) when none runs.
base::Result<ServicePtr> connect_service() {
  GError* error = nullptr;
  // Without a session bus there is no Secret Service either.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    LOG_DEBUG(kTarget, "data protection: no session bus: {}", error->message);
    g_error_free(error);
    return ServicePtr();
  }
  g_object_unref(bus);
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  if (service) return ServicePtr(service);
  if (service_absent(error)) {
    not_there(error);
    return ServicePtr();
  }
  return base::err(refused("reach", error));
}

Lookup secret_service_lookup() {
  auto service = connect_service();
  if (!service) return std::unexpected(service.error());
  if (!*service) return std::optional<std::string>();
  GError* error = nullptr;
  GHashTable* attributes = secret_attributes_build(key_schema(), "purpose", kPurpose, nullptr);
  gchar** unlocked_raw = nullptr;
  gchar** locked_raw = nullptr;
  secret_service_search_for_dbus_paths_sync(service->get(), key_schema(), attributes, nullptr, &unlocked_raw,
                                            &locked_raw, &error);
  g_hash_table_unref(attributes);
  Strv unlocked(unlocked_raw), locked(locked_raw);
  if (error) return service_absent(error) ? not_there(error) : base::err(refused("search for", error));

  std::string path;
  if (unlocked && unlocked.get()[0]) {
    path = unlocked.get()[0];
  } else if (locked && locked.get()[0]) {
    auto opened = unlock(service->get(), locked.get()[0]);
    if (!opened) return std::unexpected(opened.error());
    if (!*opened) {
      LOG_WARN(kTarget, "data protection: the keyring holding the protection key stays locked");
      return base::err("the keyring holding the protection key is locked");
    }
    path = locked.get()[0];
  } else {
    return std::optional<std::string>(std::string());
  }
  SecretValue* value = secret_service_get_secret_for_dbus_path_sync(service->get(), path.c_str(), nullptr, &error);
  if (error) return base::err(refused("read", error));
  if (!value) return std::optional<std::string>(std::string());  // removed meanwhile
  const gchar* text = secret_value_get_text(value);
  std::string out = text ? text : "";
  secret_value_unref(value);
  if (out.empty()) return base::err("the stored protection key is damaged");
  return std::optional<std::string>(std::move(out));
}

base::Result<void> secret_service_store(const std::string& encoded) {
  GError* error = nullptr;
  gboolean ok = secret_password_store_sync(key_schema(), SECRET_COLLECTION_DEFAULT, "Orlendo data protection key",
                                           encoded.c_str(), nullptr, &error, "purpose", kPurpose, nullptr);
  if (error) return base::err(refused("store", error));
  if (!ok) return base::err("the Secret Service did not keep the protection key");
  return {};
}

std::optional<std::string> decode_key(std::string_view encoded) {
  auto raw = base::crypto::base64_decode(encoded);
  if (!raw || raw->size() != crypto_secretbox_KEYBYTES) return std::nullopt;
  return raw;
}

// Creates the key file: a private temporary file written whole is linked to
// the name, so a concurrent creator never sees half a key. The first link
// wins; a process that loses reads the winner's key and never replaces it.
base::Result<std::string> create_key_file(const fs::path& file, const std::string& encoded) {
  if (file.empty()) return base::err("no folder for the key file");
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  ::chmod(file.parent_path().c_str(), 0700);
  fs::path temp = file;
  temp += "." + base::crypto::random_hex(8) + ".tmp";
  if (auto made = base::create_exclusive(temp, encoded, 0600); !made) {
    return base::err("cannot create the key file: " + made.error());
  }
  int linked = ::link(temp.c_str(), file.c_str());
  int e = errno;
  ::unlink(temp.c_str());
  if (linked != 0 && e == EEXIST) {
    auto existing = base::read_file(file);
    if (existing) return *existing;
  }
  if (linked != 0) return base::err(std::string("cannot create the key file: ") + std::strerror(e));
  return encoded;
}

void remove_moved(const fs::path& file) {
  std::error_code ec;
  if (!fs::remove(file, ec) || ec) {
    LOG_WARN(kTarget, "data protection: cannot remove the moved key file: {}", ec.message());
  }
}

// Once the service holds the key file's key and gives it back, the file goes:
// the key is then kept in one place only.
void move_into_service(const fs::path& file, const std::string& encoded) {
  if (auto stored = secret_service_store(encoded); !stored) {
    LOG_WARN(kTarget, "data protection: the key file stays: {}", stored.error());
    return;
  }
  auto back = secret_service_lookup();
  if (!back || !*back || **back != encoded) {
    LOG_WARN(kTarget, "data protection: the Secret Service did not give the key back; the key file stays");
    return;
  }
  remove_moved(file);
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
  std::optional<std::string> stored;
  if (use_secret_service_) {
    // A service that answers with an error is not absent: no new key then.
    auto answer = secret_service_lookup();
    if (!answer) return std::unexpected(answer.error());
    stored = std::move(*answer);
  }
  const bool service = stored.has_value();
  if (service && !stored->empty()) {
    auto k = decode_key(*stored);
    if (!k) return base::err("the stored protection key is damaged");
    // A copy moved into the service before it was removed there.
    if (auto file = base::read_file(key_file_); file && *file == *stored) remove_moved(key_file_);
    return *(key_ = std::move(*k));
  }
  // A key file from a session without a Secret Service keeps its data readable.
  std::string encoded;
  if (auto file = base::read_file(key_file_)) {
    encoded = *file;
    if (!decode_key(encoded)) return base::err("the protection key file is damaged");
    if (service) move_into_service(key_file_, encoded);
  } else {
    auto raw = base::crypto::random_bytes(crypto_secretbox_KEYBYTES);
    encoded = base::crypto::base64_encode(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
    sodium_memzero(raw.data(), raw.size());
    if (service) {
      if (auto kept = secret_service_store(encoded); !kept) return std::unexpected(kept.error());
    } else {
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
