#pragma once
// File helpers: atomic replace, exclusive creation and whole-file reads.
// Failures carry the operating system's error text alone; the path and the
// step that failed go to the log.
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.hpp"

namespace nelvo::base {

// The temporary file write_atomic writes beside its target before the rename.
class TempName {
 public:
  // `path` + ".tmp". A stale one is replaced; one left by a failed rename
  // stays beside the target until the next write replaces it.
  static TempName sibling() { return TempName(Kind::Sibling, {}); }
  // A fresh hidden name ("." + file name + "." + 16 hex digits + ".tmp").
  static TempName random() { return TempName(Kind::Random, {}); }
  // A file name of the caller's choosing in the target's folder.
  static TempName named(std::string file_name) { return TempName(Kind::Named, std::move(file_name)); }

  std::filesystem::path path_for(const std::filesystem::path& target) const;
  // A name made fresh for each write is removed on every failure, since no
  // later write would replace it.
  bool fresh() const { return kind_ != Kind::Sibling; }

 private:
  enum class Kind { Sibling, Random, Named };
  TempName(Kind kind, std::string name) : kind_(kind), name_(std::move(name)) {}
  Kind kind_;
  std::string name_;
};

// Creates the temporary file exclusively with `mode` from its first byte,
// writes every byte, fsyncs it, renames it over `path` and fsyncs the folder:
// the target is never half-written.
Result<void> write_atomic(const std::filesystem::path& path, std::string_view bytes, unsigned mode = 0644,
                          const TempName& temp = TempName::sibling());

// Creates `path`, which must not exist yet (nor be a link), with `mode` from
// its first byte; writes every byte (a write that makes no progress is an
// error) and fsyncs the file and its folder. On failure nothing is left.
Result<void> create_exclusive(const std::filesystem::path& path, std::string_view bytes, unsigned mode);

// write_atomic with a random temporary name; where the folder takes no new
// file (a writable file in a read-only folder), writes the file in place,
// created or truncated.
Result<void> replace_file(const std::filesystem::path& path, std::string_view bytes, unsigned mode);

// A descriptor closed when it goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

// Creates the folder `dir` with mode 0700 (missing parents with the usual
// mode) and opens it. A folder that is a symbolic link or that belongs to
// anyone but `owner` is refused: another user who made it first could have
// filled it. One of the owner's that group or others can write (a 002 umask
// makes them) is narrowed to 0700, and the log says so.
Result<UniqueFd> open_private_dir(const std::filesystem::path& dir, uid_t owner = ::geteuid());
// The same, closing the folder again.
Result<void> create_private_dir(const std::filesystem::path& dir, uid_t owner = ::geteuid());

// Who a file must belong to and which of its mode bits refuse it.
struct Trust {
  uid_t owner = ::geteuid();
  bool root_may_own = false;
  unsigned refused_mode = 077;
  // Whether a symbolic link is followed; otherwise it is refused.
  bool follow_links = false;
};
// Owned by `owner`, no access for group or others, never a link.
inline Trust private_file(uid_t owner = ::geteuid()) { return Trust{owner, false, 077, false}; }

// Opens `path` (never through a final symbolic link unless `trust` says so)
// and checks the file it opened: a regular file, owned as `trust` says, with
// none of its refused mode bits. With O_CREAT a new file gets mode 0600.
Result<UniqueFd> open_trusted(const std::filesystem::path& path, int flags, const Trust& trust);
// The whole file opened so; nothing when it does not exist.
Result<std::optional<std::string>> read_trusted(const std::filesystem::path& path, const Trust& trust);

Result<std::string> read_file(const std::filesystem::path& path);

// Whether `file` exists and its real path lies below the real path of `folder`.
bool lies_inside(const std::filesystem::path& file, const std::filesystem::path& folder);

}  // namespace nelvo::base
