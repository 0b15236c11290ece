#include "listen/mod.hpp"

namespace nelvo::listen {

base::Result<void> end_session_row(storage::Database& db, int64_t session_id, const std::string& session_token) {
  int64_t now = storage::unix_now();
  auto conn = db.lock();
  return conn->run("UPDATE sessions SET ended_at = ?1 WHERE id = ?2 AND session_token = ?3 AND ended_at IS NULL", now,
                   session_id, session_token);
}

}  // namespace nelvo::listen
