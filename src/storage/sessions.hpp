#pragma once
// Sessions and their incarnations. A session id can be handed out again after
// a deletion, so guarded writers prove with (id, session_token) that the row
// they started with still exists before they write into it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "shell/shell.hpp"
#include "storage/database.hpp"

namespace nelvo::storage {

struct SessionIncarnation {
  std::string session_token;
  std::optional<std::string> compact;
  std::optional<int64_t> compact_through;
};

struct MessageMeta {
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<int64_t> tokens_in;
  std::optional<int64_t> tokens_out;
  std::optional<std::string> preset;
};

// The open session of `kind` with the latest activity (ties: highest id).
base::Result<std::optional<int64_t>> active_session_id(Database& db, std::string_view kind);
// The active session of `kind`, created (with a fresh token) when there is none.
base::Result<int64_t> session_get_or_create_active(Database& db, std::string_view kind);
// Ends the session if it is open; an ended one keeps its first end time.
base::Result<void> session_end(Database& db, int64_t session_id);
// Ends every open listen session.
base::Result<void> session_end_open(Database& db);

// The recording file named by the row (nothing when unset or when no row has that id).
base::Result<std::optional<std::string>> session_audio_file(Database& db, int64_t session_id);

// Nothing when no row has that id.
base::Result<std::optional<SessionIncarnation>> load_session_incarnation(Database& db, int64_t session_id);
// Stores a message and moves the session's last activity, only while id and
// token still match: the new message id, or nothing when the session is gone
// or replaced (then nothing is written).
base::Result<std::optional<int64_t>> verify_and_touch_session(Database& db, int64_t session_id,
                                                              std::string_view session_token, std::string_view role,
                                                              std::string_view content, const MessageMeta& meta);

// A regenerated answer, in one transaction under the incarnation: the assistant
// rows after `question_id` are removed, a digest reaching past the question is
// cleared, and the new answer is stored as verify_and_touch_session does. A
// failure leaves the old answer and the digest as they were.
base::Result<std::optional<int64_t>> replace_answer_and_touch_session(Database& db, int64_t session_id,
                                                                      std::string_view session_token,
                                                                      int64_t question_id, std::string_view content,
                                                                      const MessageMeta& meta);

// "sessions:changed" to the bar window; a failed emit is ignored.
void emit_sessions_changed(shell::Shell& shell, int64_t session_id);

}  // namespace nelvo::storage
