#include "account/backup.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "account/secrets.hpp"
#include "account/store.hpp"
#include "base/fs.hpp"
#include "base/sqlite.hpp"

namespace nelvo::account {
namespace {
namespace fs = std::filesystem;

base::Result<void> copy_into(const fs::path& data_dir, const fs::path& to, uid_t owner) {
  const fs::path db_file = data_dir / kDatabaseFile;
  if (auto checked = base::open_trusted(db_file, O_RDONLY, base::private_file(owner)); !checked) {
    return std::unexpected(checked.error());
  }
  auto db = base::sqlite::Database::open(db_file, base::sqlite::Database::Links::Refuse);
  if (!db) return base::err(db_file.string() + ": " + db.error());
  if (auto r = db->set_busy_timeout(std::chrono::seconds(5)); !r) return r;
  // VACUUM INTO copies one snapshot in one statement, whatever the running
  // service writes meanwhile; a backup in steps would start over at each write.
  const fs::path copy = to / kDatabaseFile;
  if (auto made = base::create_exclusive(copy, "", 0600); !made) return base::err(copy.string() + ": " + made.error());
  if (auto r = db->run("VACUUM INTO ?1", copy.string()); !r) return base::err(db_file.string() + ": " + r.error());
  // VACUUM INTO does not sync what it wrote.
  int fd = ::open(copy.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) {
    int e = errno;
    if (fd >= 0) ::close(fd);
    return base::err(copy.string() + ": " + std::strerror(e));
  }
  ::close(fd);

  struct File {
    const char* name;
    base::Trust trust;
    bool required;
  };
  const File files[] = {{kSecretFile, base::private_file(owner), true},
                        {"service.toml", base::Trust{owner, true, 022, true}, false},
                        {"keys.toml", base::private_file(owner), false}};
  for (const auto& f : files) {
    auto bytes = base::read_trusted(data_dir / f.name, f.trust);
    if (!bytes) return std::unexpected(bytes.error());
    if (!*bytes) {
      if (f.required) return base::err((data_dir / f.name).string() + " is missing: the database's codes and sessions need it");
      continue;
    }
    if (auto r = base::create_exclusive(to / f.name, **bytes, 0600); !r) return base::err((to / f.name).string() + ": " + r.error());
  }
  return {};
}
}  // namespace

base::Result<void> backup_data(const fs::path& data_dir, const fs::path& to, uid_t owner) {
  std::error_code ec;
  if (!fs::is_directory(data_dir, ec)) return base::err(data_dir.string() + " is no data folder");
  if (auto checked = base::open_private_dir(data_dir, owner); !checked) return std::unexpected(checked.error());
  if (to.has_parent_path()) fs::create_directories(to.parent_path(), ec);
  if (::mkdir(to.c_str(), 0700) != 0) {
    if (errno == EEXIST) return base::err(to.string() + " exists already: a backup goes into a new folder");
    return base::err(to.string() + ": " + std::strerror(errno));
  }
  if (auto r = copy_into(data_dir, to, owner); !r) {
    fs::remove_all(to, ec);
    return r;
  }
  return {};
}

}  // namespace nelvo::account
