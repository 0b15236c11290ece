#include "base/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include "base/crypto.hpp"
#include "base/log.hpp"

namespace nelvo::base {
namespace fs = std::filesystem;

namespace {
constexpr const char* kTarget = "nelvo_lib::base::fs";
constexpr int kCreateFlags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW;

std::string os_error(const char* step, const fs::path& path, int e) {
  LOG_WARN(kTarget, "{} {}: {}", step, path.string(), std::strerror(e));
  return std::strerror(e);
}

// 0 once every byte is written; else the error number.
int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;  // no progress: the device takes nothing more
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

fs::path folder_of(const fs::path& path) { return path.has_parent_path() ? path.parent_path() : fs::path("."); }

// Makes the folder's new entries (a created or renamed file) durable.
void sync_folder(const fs::path& path) {
  int dir = ::open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  ::fsync(dir);
  ::close(dir);
}

// Writes, fsyncs and closes a file just created; the step that failed and its error.
std::optional<std::pair<const char*, int>> fill(int fd, std::string_view bytes) {
  if (int e = write_all(fd, bytes)) {
    ::close(fd);
    return std::pair{"write", e};
  }
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    return std::pair{"flush", e};
  }
  if (::close(fd) != 0) return std::pair{"close", errno};
  return std::nullopt;
}

struct Created {
  int fd;
  fs::path temp;
};

Result<Created> create_temp(const fs::path& path, unsigned mode, const TempName& temp) {
  fs::path tmp = temp.path_for(path);
  // A stale sibling may carry wider permissions; start from nothing.
  if (!temp.fresh()) ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), kCreateFlags, static_cast<mode_t>(mode));
  if (fd < 0) return err(os_error("create", tmp, errno));
  return Created{fd, tmp};
}

Result<void> finish_atomic(const fs::path& path, std::string_view bytes, const TempName& temp, Created created) {
  const fs::path& tmp = created.temp;
  if (auto failed = fill(created.fd, bytes)) {
    ::unlink(tmp.c_str());
    return err(os_error(failed->first, tmp, failed->second));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    if (temp.fresh()) {
      ::unlink(tmp.c_str());
    } else {
      LOG_WARN(kTarget, "rename failed; {} stays beside the target", tmp.string());
    }
    return err(os_error("replace", path, e));
  }
  sync_folder(path);
  return {};
}

}  // namespace

fs::path TempName::path_for(const fs::path& target) const {
  switch (kind_) {
    case Kind::Random:
      return folder_of(target) / ("." + target.filename().string() + "." + crypto::random_hex(8) + ".tmp");
    case Kind::Named:
      return folder_of(target) / name_;
    case Kind::Sibling:
      break;
  }
  fs::path tmp = target;
  tmp += ".tmp";
  return tmp;
}

Result<void> write_atomic(const fs::path& path, std::string_view bytes, unsigned mode, const TempName& temp) {
  auto created = create_temp(path, mode, temp);
  if (!created) return std::unexpected(created.error());
  return finish_atomic(path, bytes, temp, *created);
}

Result<void> create_exclusive(const fs::path& path, std::string_view bytes, unsigned mode) {
  int fd = ::open(path.c_str(), kCreateFlags, static_cast<mode_t>(mode));
  if (fd < 0) return err(os_error("create", path, errno));
  if (auto failed = fill(fd, bytes)) {
    ::unlink(path.c_str());
    return err(os_error(failed->first, path, failed->second));
  }
  sync_folder(path);
  return {};
}

Result<void> replace_file(const fs::path& path, std::string_view bytes, unsigned mode) {
  const TempName temp = TempName::random();
  if (auto created = create_temp(path, mode, temp)) return finish_atomic(path, bytes, temp, *created);
  LOG_INFO(kTarget, "no temporary file beside {}; writing it in place", path.string());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return err(os_error("open", path, errno));
  if (auto failed = fill(fd, bytes)) return err(os_error(failed->first, path, failed->second));
  return {};
}

Result<void> create_private_dir(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    fs::create_directories(dir.parent_path(), ec);
    if (ec) return err(ec.message());
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && !(errno == EEXIST && fs::is_directory(dir, ec))) {
    return err(os_error("create folder", dir, errno));
  }
  return {};
}

Result<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return err("open " + path.string() + ": " + std::strerror(errno));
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
