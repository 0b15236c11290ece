#include "ask/compact.hpp"

#include "ask/deadline.hpp"
#include "ask/history.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "storage/sessions.hpp"

namespace nelvo::ask {
namespace {

constexpr const char* kTarget = "nelvo_lib::ask::compact";
constexpr size_t kTurnChars = 4000;

constexpr const char* kPrompt =
    "You keep the running digest of a conversation between a user and an assistant. Merge the earlier digest "
    "and the turns below into one new digest: the user's goals, the facts, decisions, numbers, names and code "
    "that later questions may refer to, and what is still open. Write compact notes in the conversation's "
    "language, at most about 400 words. Reply with the digest only.";

std::string digest_request(const std::optional<std::string>& previous,
                           const std::vector<history::StoredMessage>& batch) {
  std::string text = "Earlier digest:\n" + previous.value_or("(none)") + "\n\nTurns:\n";
  for (const auto& m : batch) {
    text += (m.role == "assistant" ? "Assistant: " : "User: ") +
            base::text::truncate_code_points(base::text::decode_lossy(m.content), kTurnChars) + "\n";
  }
  return text;
}

}  // namespace

base::Result<bool> write_digest(storage::Database& db, int64_t session_id, const std::string& session_token,
                                const std::string& digest, int64_t through, std::optional<int64_t> previous) {
  auto conn = db.lock();
  auto r = conn->run(
      "UPDATE sessions\n             SET compact = ?1, compact_through = ?2\n             WHERE id = ?3\n"
      "               AND session_token = ?4\n               AND ((compact_through IS NULL AND ?5 IS NULL)\n"
      "                    OR compact_through = ?5)",
      digest, through, session_id, session_token, previous);
  if (!r) return std::unexpected(r.error());
  return conn->changes() > 0;
}

base::Result<void> clear_digest(storage::Database& db, int64_t session_id, const std::string& session_token) {
  return db.lock()->run(
      "UPDATE sessions\n             SET compact = NULL, compact_through = NULL\n             WHERE id = ?1 AND "
      "session_token = ?2",
      session_id, session_token);
}

void compact_session(const CompactJob& job) {
  Deadline deadline(kCompactLimit, job.stop);
  std::unique_lock lock(*job.lock, std::defer_lock);
  if (!lock.try_lock_for(kCompactLimit)) {
    LOG_WARN(kTarget, "ask: compaction timed out");
    return;
  }
  if (job.stop.is_cancelled()) return;
  auto guard = job.lifecycle->begin_operation(job.session_id);
  if (!guard) return;
  auto incarnation = storage::load_session_incarnation(*job.db, job.session_id);
  if (!incarnation || !*incarnation) return;
  const auto& inc = **incarnation;
  auto rows = history::load_messages(*job.db, job.session_id);
  if (!rows) {
    LOG_WARN(kTarget, "ask: compaction could not read the session: {}", rows.error());
    return;
  }
  std::vector<history::StoredMessage> uncovered;
  for (auto& m : *rows) {
    if ((m.role == "user" || m.role == "assistant") && (!inc.compact_through || m.id > *inc.compact_through)) {
      uncovered.push_back(std::move(m));
    }
  }
  if (uncovered.size() <= history::kHistoryMessages) return;
  uncovered.resize(kCompactBatch);
  auto reply = job.provider->stream_chat({llm::ChatMessage::text(llm::ChatRole::System, kPrompt),
                                          llm::ChatMessage::text(llm::ChatRole::User,
                                                                 digest_request(inc.compact, uncovered))},
                                         {}, [](std::string_view) {}, deadline.token());
  if (!reply) {
    if (job.stop.is_cancelled()) return;
    if (deadline.expired()) {
      LOG_WARN(kTarget, "ask: compaction timed out");
    } else {
      LOG_WARN(kTarget, "ask: compaction failed: {}", llm::error_text(reply.error()));
    }
    return;
  }
  std::string digest = base::text::trim(reply->text);
  if (digest.empty()) return;
  if (auto r = write_digest(*job.db, job.session_id, inc.session_token, digest, uncovered.back().id,
                            inc.compact_through);
      !r) {
    LOG_WARN(kTarget, "ask: storing the digest failed: {}", r.error());
  }
}

}  // namespace nelvo::ask
