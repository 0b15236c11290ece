#include "commands/sessions.hpp"

#include <system_error>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/sqlite.hpp"
#include "session_lifecycle.hpp"
#include "storage/sessions.hpp"

namespace nelvo::commands::sessions {
namespace fs = std::filesystem;
using base::sqlite::Transaction;

namespace {
constexpr const char* kTarget = "nelvo_lib::commands::sessions";

template <class T>
std::unexpected<std::string> failed(const base::Result<T>& r) {
  return std::unexpected(r.error());
}

// The recording first, then the attachment paths; nothing when the row is gone.
base::Result<std::vector<std::string>> delete_rows(storage::Database& db, int64_t id) {
  std::vector<std::string> files;
  auto conn = db.lock();
  {
    auto stmt = conn->prepare("SELECT audio_file FROM sessions WHERE id = ?1");
    if (!stmt) return failed(stmt);
    stmt->bind(1, id);
    auto row = stmt->step();
    if (!row) return failed(row);
    if (*row) {
      auto audio = stmt->get<std::optional<std::string>>(0);
      if (!audio) return failed(audio);
      if (*audio) files.push_back(**audio);
    }
  }
  {
    auto stmt = conn->prepare(
        "SELECT a.path FROM message_attachments a\n"
        "                 JOIN messages m ON m.id = a.message_id\n"
        "                 WHERE m.session_id = ?1");
    if (!stmt) return failed(stmt);
    stmt->bind(1, id);
    auto paths = stmt->collect([](const base::sqlite::Statement& r) { return r.get<std::string>(0); });
    if (!paths) return failed(paths);
    files.insert(files.end(), paths->begin(), paths->end());
  }
  if (auto r = conn->run("DELETE FROM sessions WHERE id = ?1", id); !r) return failed(r);
  return files;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const SessionListItem& item) {
  j = nlohmann::ordered_json{{"id", item.id},
                             {"kind", item.kind},
                             {"title", item.title ? nlohmann::ordered_json(*item.title) : nullptr},
                             {"audio_file", item.audio_file ? nlohmann::ordered_json(*item.audio_file) : nullptr},
                             {"stt", item.stt ? nlohmann::ordered_json(*item.stt) : nullptr},
                             {"started_at", item.started_at},
                             {"ended_at", item.ended_at ? nlohmann::ordered_json(*item.ended_at) : nullptr},
                             {"last_active_at", item.last_active_at}};
}

base::Result<std::vector<SessionListItem>> session_list(storage::Database& db) {
  auto conn = db.lock();
  auto stmt = conn->prepare(
      "SELECT s.id, s.type,\n"
      "                    COALESCE(s.title,\n"
      "                      CASE s.type\n"
      "                        WHEN 'ask' THEN (\n"
      "                          SELECT substr(m.content, 1, 60) FROM messages m\n"
      "                          WHERE m.session_id = s.id AND m.role = 'user'\n"
      "                          ORDER BY m.ts ASC, m.id ASC LIMIT 1)\n"
      "                        WHEN 'listen' THEN (\n"
      "                          SELECT sm.topic FROM summaries sm\n"
      "                          WHERE sm.session_id = s.id AND sm.topic IS NOT NULL\n"
      "                          ORDER BY sm.updated_at DESC, sm.id DESC LIMIT 1)\n"
      "                      END),\n"
      "                    s.audio_file, s.stt, s.compact, s.compact_through,\n"
      "                    s.started_at, s.ended_at, s.last_active_at\n"
      "             FROM sessions s ORDER BY s.last_active_at DESC, s.id DESC");
  if (!stmt) return failed(stmt);
  return stmt->collect([](const base::sqlite::Statement& r) -> base::Result<SessionListItem> {
    SessionListItem item;
    std::optional<std::string> error;
    auto take = [&](auto read, auto& out) {
      if (!read) {
        if (!error) error = read.error();
      } else {
        out = std::move(*read);
      }
    };
    std::optional<std::string> compact;
    std::optional<int64_t> compact_through;
    take(r.get<int64_t>(0), item.id);
    take(r.get<std::string>(1), item.kind);
    take(r.get<std::optional<std::string>>(2), item.title);
    take(r.get<std::optional<std::string>>(3), item.audio_file);
    take(r.get<std::optional<std::string>>(4), item.stt);
    take(r.get<std::optional<std::string>>(5), compact);  // read for its type check only
    take(r.get<std::optional<int64_t>>(6), compact_through);
    take(r.get<int64_t>(7), item.started_at);
    take(r.get<std::optional<int64_t>>(8), item.ended_at);
    take(r.get<int64_t>(9), item.last_active_at);
    if (error) return base::err(*error);
    return item;
  });
}

base::Result<bool> session_end_active(storage::Database& db, std::string_view kind) {
  auto id = storage::active_session_id(db, kind);
  if (!id) return failed(id);
  if (!*id) return false;
  if (auto r = storage::session_end(db, **id); !r) return failed(r);
  return true;
}

base::Result<bool> session_resume(storage::Database& db, int64_t id) {
  auto conn = db.lock();
  auto tx = Transaction::begin(*conn);
  if (!tx) return failed(tx);
  {
    auto stmt = conn->prepare("SELECT type = ?2 FROM sessions WHERE id = ?1");
    if (!stmt) return failed(stmt);
    stmt->bind_all(id, "ask");
    auto row = stmt->step();
    if (!row) return failed(row);
    if (!*row) return false;  // rolled back when `tx` goes
    auto is_ask = stmt->get<bool>(0);
    if (!is_ask) return failed(is_ask);
    if (!*is_ask) return false;
  }
  int64_t now = storage::unix_now();
  if (auto r = conn->run("UPDATE sessions SET ended_at = ?1 WHERE type = ?2 AND ended_at IS NULL AND id != ?3", now,
                         "ask", id);
      !r)
    return failed(r);
  if (auto r = conn->run("UPDATE sessions SET ended_at = NULL WHERE id = ?1", id); !r) return failed(r);
  if (auto r = tx->commit(); !r) return failed(r);
  return true;
}

bool lies_inside(const fs::path& file, const fs::path& folder) { return base::lies_inside(file, folder); }

base::Result<void> session_delete(state::AppState& s, int64_t id) {
  auto& db = *s.db;
  const fs::path audios = s.account_dir / "audios";
  const fs::path attachments = s.account_dir / "attachments";
  return s.session_lifecycle->delete_session(
      id, [&] { s.services.ask.cancel_session_run(id); },
      [&]() -> base::Result<void> {
        auto files = delete_rows(db, id);
        if (!files) return failed(files);
        for (const auto& stored : *files) {
          fs::path p(stored);
          // Stored paths are removed only where this program keeps its files.
          if (!lies_inside(p, audios) && !lies_inside(p, attachments)) {
            LOG_WARN(kTarget, "session_delete: skipped a stored file outside the account folders");
            continue;
          }
          std::error_code ec;
          fs::remove(p, ec);
        }
        return {};
      });
}

}  // namespace nelvo::commands::sessions
