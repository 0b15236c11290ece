#include "sys/settings_opener.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace nelvo::sys {
namespace {

// The program's absolute path from an absolute PATH entry; never the current directory.
std::optional<std::string> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string all(path);
  size_t start = 0;
  while (start <= all.size()) {
    size_t end = all.find(':', start);
    if (end == std::string::npos) end = all.size();
    std::filesystem::path dir(all.substr(start, end - start));
    if (dir.is_absolute()) {
      auto candidate = dir / name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    start = end + 1;
  }
  return std::nullopt;
}

class GnomeSettingsOpener : public SettingsOpener {
 public:
  base::Result<void> open(SettingsPage page) override {
    auto program = find_program("gnome-control-center");
    if (!program) return base::err("The system settings cannot be opened: gnome-control-center is not installed");
    std::string panel = page == SettingsPage::Microphone ? "sound" : "privacy";
    std::vector<char*> argv{program->data(), panel.data(), nullptr};
    pid_t pid = 0;
    int rc = posix_spawn(&pid, program->c_str(), nullptr, nullptr, argv.data(), environ);
    if (rc != 0) return base::err(std::strerror(rc));
    // Reaped in the background so no zombie stays behind; the program is not waited for.
    std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
    return {};
  }
};

}  // namespace

SettingsOpener& system_settings_opener() {
  static GnomeSettingsOpener opener;
  return opener;
}

}  // namespace nelvo::sys
