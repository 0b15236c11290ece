#include "base/fs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/crypto.hpp"

namespace nelvo::base {
namespace fs = std::filesystem;

namespace {
std::string os_error(const std::string& what, int e) { return what + ": " + std::strerror(e); }
}  // namespace

Result<void> write_atomic(const fs::path& path, std::string_view bytes, unsigned mode, TempName temp) {
  fs::path tmp = path;
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
  if (temp == TempName::Random) {
    tmp = path.parent_path() / ("." + path.filename().string() + "." + crypto::random_hex(8) + ".tmp");
    flags |= O_EXCL;
  } else {
    tmp += ".tmp";
    flags |= O_TRUNC;
    // A stale temporary file may carry wider permissions; start from nothing.
    ::unlink(tmp.c_str());
    flags |= O_EXCL;
  }
  int fd = ::open(tmp.c_str(), flags, static_cast<mode_t>(mode));
  if (fd < 0) return err(os_error("create " + tmp.string(), errno));
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return err(os_error("write " + tmp.string(), e));
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return err(os_error("flush " + tmp.string(), e));
  }
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return err(os_error("replace " + path.string(), e));
  }
  // Make the rename itself durable.
  if (int dir = ::open(path.parent_path().empty() ? "." : path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

Result<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return err(os_error("open " + path.string(), errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return err("read " + path.string() + " failed");
  return ss.str();
}

bool lies_inside(const fs::path& file, const fs::path& folder) {
  std::error_code ec;
  fs::path real_file = fs::canonical(file, ec);
  if (ec) return false;
  fs::path real_folder = fs::canonical(folder, ec);
  if (ec) return false;
  auto f = real_file.begin();
  for (auto d = real_folder.begin(); d != real_folder.end(); ++d, ++f) {
    if (f == real_file.end() || *f != *d) return false;
  }
  return f != real_file.end();
}

}  // namespace nelvo::base
