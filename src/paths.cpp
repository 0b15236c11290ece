#include "paths.hpp"

#include <cstdlib>

#include "base/fs.hpp"
#include "base/panic.hpp"
#include "platform/session.hpp"

namespace nelvo::paths {
namespace fs = std::filesystem;

fs::path data_dir(const sys::KnownFolders& folders) {
  fs::path dir;
  if (const char* env = std::getenv("ORLENDO_DATA_DIR")) {
    fs::path p(env);
    if (!p.is_absolute()) base::panic("ORLENDO_DATA_DIR must be absolute");
    dir = p;
  } else {
    auto home = folders.home();
    if (!home) base::panic("no home dir");
    dir = *home / ".orlendo-commercial";
  }
  // Conversations, recordings and keys live below: the folder is the owner's alone.
  if (auto made = base::create_private_dir(dir); !made) base::panic("create Orlendo data directory: " + made.error());
  return dir;
}

bool is_account_key(std::string_view key) {
  if (key.size() != 32) return false;
  for (char c : key) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

fs::path account_dir(const sys::KnownFolders& folders, std::string_view account_key) {
  fs::path data = data_dir(folders);
  if (!is_account_key(account_key)) return data;
  fs::path accounts = data / "accounts";
  fs::path dir = accounts / std::string(account_key);
  auto made = base::create_private_dir(accounts);
  if (made) made = base::create_private_dir(dir);
  if (!made) base::panic("create account directory: " + made.error());
  return dir;
}

fs::path current_account_dir(const sys::KnownFolders& folders) {
  return account_dir(folders, platform::current_session().account_key);
}

}  // namespace nelvo::paths
