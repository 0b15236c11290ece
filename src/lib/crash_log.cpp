#include "lib/crash_log.hpp"

#include <cstdlib>
#include <fstream>
#include <system_error>

namespace nelvo::lib {
namespace fs = std::filesystem;

fs::path crash_folder(const sys::KnownFolders& folders) {
  if (const char* env = std::getenv("ORLENDO_DATA_DIR")) {
    fs::path p(env);
    if (p.is_absolute()) return p;
    return folders.temp() / ".orlendo";
  }
  auto home = folders.home();
  if (home && home->is_absolute()) return *home / ".orlendo";
  return folders.temp() / ".orlendo";
}

void report_startup_failure(const std::string& text, const sys::KnownFolders& folders, sys::MessageBox& box) {
  fs::path file;
  try {
    fs::path dir = crash_folder(folders);
    file = dir / "crash.log";
    std::error_code ec;
    fs::create_directories(dir, ec);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (out) out << "Orlendo failed to start: " << text << "\n";
  } catch (...) {
    // Reporting never fails: the box below still names the path.
  }
  box.show(kFailureTitle, text + "\n\nDetails: " + file.string(), sys::MessageIcon::Error);
}

}  // namespace nelvo::lib
