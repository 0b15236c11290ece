#include "storage/database.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "base/fs.hpp"
#include "base/panic.hpp"
#include "paths.hpp"
#include "storage/schema.hpp"

namespace nelvo::storage {
namespace fs = std::filesystem;

namespace {

// Conversations are as private as the keys. The file exists with mode 0600
// before SQLite first opens it, and SQLite gives its -wal and -shm files the
// database's mode; files of an older run that others could read are narrowed.
// Where this cannot be done, SQLite's own open reports the trouble.
void make_private(const fs::path& db) {
  int fd = ::open(db.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
  for (const char* suffix : {"", "-wal", "-shm"}) {
    fs::path file = db;
    file += suffix;
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0) ::chmod(file.c_str(), st.st_mode & 0700);
  }
}

}  // namespace

base::Result<DatabaseHandle> open_at(const fs::path& account_dir) {
  if (auto made = base::create_private_dir(account_dir); !made) return std::unexpected(made.error());
  fs::path file = account_dir / "nelvo.db";
  make_private(file);
  auto conn = base::sqlite::Database::open(file);
  if (!conn) return std::unexpected(conn.error());
  if (auto r = conn->set_busy_timeout(std::chrono::milliseconds(5000)); !r) return std::unexpected(r.error());
  if (auto r = migrate(*conn); !r) return std::unexpected(r.error());
  return std::make_shared<Database>(std::move(*conn));
}

base::Result<DatabaseHandle> open(const sys::KnownFolders& folders) { return open_at(paths::current_account_dir(folders)); }

base::Result<bool> table_exists(base::sqlite::Database& conn, std::string_view table) {
  auto stmt = conn.prepare(
      "SELECT COUNT(*) > 0 FROM sqlite_master\n             WHERE type = 'table' AND name = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, table);
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  auto count = stmt->get<int64_t>(0);
  if (!count) return std::unexpected(count.error());
  return *count != 0;
}

base::Result<std::vector<std::string>> table_columns(base::sqlite::Database& conn, std::string_view table) {
  // The table-valued form takes the name as a bound value, never as SQL text.
  auto stmt = conn.prepare("SELECT name FROM pragma_table_info(?1)");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, table);
  return stmt->collect([](const base::sqlite::Statement& row) { return row.get<std::string>(0); });
}

int64_t unix_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) base::panic("system clock before unix epoch");
  return std::chrono::duration_cast<std::chrono::seconds>(since).count();
}

}  // namespace nelvo::storage
