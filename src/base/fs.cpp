#include "base/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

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

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

Result<UniqueFd> open_private_dir(const fs::path& dir, uid_t owner) {
  std::error_code ec;
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    fs::create_directories(dir.parent_path(), ec);
    if (ec) return err(dir.parent_path().string() + ": " + ec.message());
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return err(dir.string() + ": " + os_error("create folder", dir, errno));
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    struct stat st {};
    if (::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return err(dir.string() + " is a symbolic link, not a folder of its own");
    }
    if (e == ENOTDIR) return err(dir.string() + " is not a folder");
    return err(dir.string() + ": " + os_error("open folder", dir, e));
  }
  UniqueFd held(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return err(dir.string() + ": " + os_error("inspect folder", dir, errno));
  if (st.st_uid != owner) {
    return err(fmt::format("{} belongs to user {}, not to user {}: another user may have made it first", dir.string(),
                           st.st_uid, owner));
  }
  if ((st.st_mode & 022) != 0) {
    if (::fchmod(fd, 0700) != 0) return err(dir.string() + ": " + os_error("narrow folder", dir, errno));
    LOG_WARN(kTarget, "{} was writable by group or others (mode {:04o}); narrowed to 0700", dir.string(),
             st.st_mode & 07777);
  }
  return held;
}

Result<void> create_private_dir(const fs::path& dir, uid_t owner) {
  auto opened = open_private_dir(dir, owner);
  if (!opened) return std::unexpected(opened.error());
  return {};
}

namespace {
std::string requirement(const Trust& trust) {
  const char* who = trust.root_may_own ? "this user or root" : "this user";
  if (trust.refused_mode == 077) return fmt::format("belong to {} with mode 0600", who);
  std::string out = fmt::format("belong to {} and be writable by its owner only", who);
  if ((trust.refused_mode & 004) != 0) out += ", readable by no other user";
  return out;
}

// The descriptor, or the error with the open's errno (0 when the open worked
// and the file was refused).
std::pair<Result<UniqueFd>, int> open_checked(const fs::path& path, int flags, const Trust& trust) {
  int f = flags | O_CLOEXEC | O_NOCTTY | (trust.follow_links ? 0 : O_NOFOLLOW);
  // Opening a FIFO to read would wait for a writer.
  if ((flags & O_ACCMODE) == O_RDONLY) f |= O_NONBLOCK;
  int fd = ::open(path.c_str(), f, 0600);
  if (fd < 0) {
    int e = errno;
    if (e == ELOOP && !trust.follow_links) return {err(path.string() + " is a symbolic link, not a file of its own"), e};
    return {err(path.string() + ": " + std::strerror(e)), e};
  }
  UniqueFd held(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return {err(path.string() + ": " + std::strerror(errno)), 0};
  if (!S_ISREG(st.st_mode)) return {err(path.string() + " is not a regular file"), 0};
  const bool owner_ok = st.st_uid == trust.owner || (trust.root_may_own && st.st_uid == 0);
  if (!owner_ok || (st.st_mode & trust.refused_mode) != 0) {
    return {err(fmt::format("{} must {}: it has mode {:04o} and belongs to user {}", path.string(), requirement(trust),
                            st.st_mode & 07777, st.st_uid)),
            0};
  }
  return {std::move(held), 0};
}
}  // namespace

Result<UniqueFd> open_trusted(const fs::path& path, int flags, const Trust& trust) {
  return open_checked(path, flags, trust).first;
}

Result<std::optional<std::string>> read_trusted(const fs::path& path, const Trust& trust) {
  auto [opened, open_errno] = open_checked(path, O_RDONLY, trust);
  if (!opened) {
    if (open_errno == ENOENT) return std::optional<std::string>();
    return std::unexpected(opened.error());
  }
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(opened->get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return err(path.string() + ": " + std::strerror(errno));
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return std::optional<std::string>(std::move(out));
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
