#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "sys/folders.hpp"

namespace nelvo::sys {
namespace {

class LinuxFolders : public KnownFolders {
 public:
  std::optional<std::filesystem::path> home() const override {
    if (const char* h = std::getenv("HOME"); h && *h) return std::filesystem::path(h);
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) return std::filesystem::path(pw->pw_dir);
    return std::nullopt;
  }
  std::filesystem::path temp() const override {
    if (const char* t = std::getenv("TMPDIR"); t && *t) return std::filesystem::path(t);
    return "/tmp";
  }
};

}  // namespace

KnownFolders& system_folders() {
  static LinuxFolders folders;
  return folders;
}

}  // namespace nelvo::sys
