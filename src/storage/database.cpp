#include "storage/database.hpp"

#include <chrono>
#include <system_error>

#include "base/panic.hpp"
#include "paths.hpp"
#include "storage/schema.hpp"

namespace nelvo::storage {
namespace fs = std::filesystem;

base::Result<DatabaseHandle> open_at(const fs::path& account_dir) {
  std::error_code ec;
  fs::create_directories(account_dir, ec);
  if (ec) return base::err(ec.message());
  auto conn = base::sqlite::Database::open(account_dir / "nelvo.db");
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
