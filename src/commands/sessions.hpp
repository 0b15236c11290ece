#pragma once
// The session commands: listing, reading, ending, resuming and deleting the
// stored conversations and meetings.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "shell/shell.hpp"
#include "state.hpp"
#include "storage/database.hpp"

namespace nelvo::commands::sessions {

struct SessionListItem {
  int64_t id = 0;
  std::string kind;
  std::optional<std::string> title;
  std::optional<std::string> audio_file;
  std::optional<std::string> stt;
  int64_t started_at = 0;
  std::optional<int64_t> ended_at;
  int64_t last_active_at = 0;
};
void to_json(nlohmann::ordered_json& j, const SessionListItem& item);

// Every session, newest activity first, with the derived titles.
base::Result<std::vector<SessionListItem>> session_list(storage::Database& db);
// True when an open session of `kind` was ended (only the newest one).
base::Result<bool> session_end_active(storage::Database& db, std::string_view kind);
// True when `id` is an ask session and is now the only open ask session.
base::Result<bool> session_resume(storage::Database& db, int64_t id);

// Deletes the session's row (and by cascade its dependent rows), then its
// recording and attachment files that lie inside the account's "audios" and
// "attachments" folders. Waits for the session's running operations first.
base::Result<void> session_delete(state::AppState& s, int64_t id);

// Whether `file` resolves (links included) to a place inside `folder`.
bool lies_inside(const std::filesystem::path& file, const std::filesystem::path& folder);

}  // namespace nelvo::commands::sessions
