#include "storage/records.hpp"

#include <algorithm>

namespace nelvo::storage {

namespace {

using base::Result;
using base::sqlite::ColumnReader;
using base::sqlite::Statement;

constexpr std::string_view kTranscriptColumns =
    "SELECT id, session_id, speaker, speaker_idx, content, ts, audio_start_ms FROM transcripts\n";

Result<TranscriptRow> read_transcript(const Statement& row) {
  TranscriptRow t;
  return ColumnReader(row)(t.id)(t.session_id)(t.speaker)(t.speaker_idx)(t.content)(t.ts)(t.audio_start_ms).finish(
      std::move(t));
}

Result<std::vector<TranscriptRow>> query_transcripts(Database& db, std::string_view order_limit, int64_t session_id,
                                                     int64_t limit) {
  auto conn = db.lock();
  auto stmt = conn->prepare(std::string(kTranscriptColumns) + std::string(order_limit));
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind_all(session_id, limit);
  return stmt->collect(read_transcript);
}

Result<std::vector<std::string>> decode_string_list(const std::string& text) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return base::err(e.what());
  }
  if (!doc.is_array()) return base::err("invalid type: expected a JSON array of strings");
  std::vector<std::string> out;
  for (const auto& item : doc) {
    if (!item.is_string()) return base::err("invalid type: expected a JSON array of strings");
    out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const TranscriptRow& row) {
  j = nlohmann::ordered_json{{"id", row.id},
                             {"session_id", row.session_id},
                             {"speaker", row.speaker},
                             {"speaker_idx", row.speaker_idx ? nlohmann::ordered_json(*row.speaker_idx) : nullptr},
                             {"audio_start_ms", row.audio_start_ms ? nlohmann::ordered_json(*row.audio_start_ms) : nullptr},
                             {"content", row.content},
                             {"ts", row.ts}};
}

void to_json(nlohmann::ordered_json& j, const SummaryRow& row) {
  j = nlohmann::ordered_json{{"id", row.id},
                             {"session_id", row.session_id},
                             {"tldr", row.tldr},
                             {"bullets", row.bullets},
                             {"follow_ups", row.follow_ups},
                             {"topic", row.topic ? nlohmann::ordered_json(*row.topic) : nullptr},
                             {"created_at", row.created_at},
                             {"updated_at", row.updated_at}};
}

void to_json(nlohmann::ordered_json& j, const MemoryRow& row) {
  auto opt = [](const std::optional<int64_t>& v) { return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr); };
  j = nlohmann::ordered_json{{"id", row.id},
                             {"category", row.category},
                             {"attribute", row.attribute},
                             {"value", row.value},
                             {"confidence", row.confidence},
                             {"basis", row.basis},
                             {"source", row.source},
                             {"source_session_id", opt(row.source_session_id)},
                             {"source_message_id", opt(row.source_message_id)},
                             {"created_at", row.created_at},
                             {"updated_at", row.updated_at}};
}

Result<std::vector<TranscriptRow>> recent_transcripts(Database& db, int64_t session_id, int64_t limit) {
  auto rows = query_transcripts(db, "             WHERE session_id = ?1 ORDER BY ts DESC, id DESC LIMIT ?2",
                                session_id, limit);
  if (rows) std::reverse(rows->begin(), rows->end());
  return rows;
}

Result<std::vector<TranscriptRow>> session_transcripts(Database& db, int64_t session_id, std::optional<int64_t> limit) {
  // SQLite reads a negative LIMIT as no limit.
  return query_transcripts(db, "             WHERE session_id = ?1 ORDER BY ts ASC, id ASC LIMIT ?2", session_id,
                           limit.value_or(-1));
}

Result<std::optional<SummaryRow>> latest_summary(Database& db, int64_t session_id) {
  SummaryRow s;
  std::string bullets;
  std::string follow_ups;
  {
    auto conn = db.lock();
    auto stmt = conn->prepare(
        "SELECT id, session_id, tldr, bullets, follow_ups, topic, created_at, updated_at\n"
        "                 FROM summaries WHERE session_id = ?1\n"
        "                 ORDER BY updated_at DESC, id DESC LIMIT 1");
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind(1, session_id);
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<SummaryRow>{};
    auto read = ColumnReader(*stmt)(s.id)(s.session_id)(s.tldr)(bullets)(follow_ups)(s.topic)(s.created_at)(s.updated_at)
                    .finish(0);
    if (!read) return std::unexpected(read.error());
  }
  auto b = decode_string_list(bullets);
  if (!b) return std::unexpected(b.error());
  auto f = decode_string_list(follow_ups);
  if (!f) return std::unexpected(f.error());
  s.bullets = std::move(*b);
  s.follow_ups = std::move(*f);
  return std::optional<SummaryRow>{std::move(s)};
}

Result<MemoryRow> read_memory_row(const Statement& row) {
  MemoryRow m;
  return ColumnReader(row)(m.id)(m.category)(m.attribute)(m.value)(m.confidence)(m.basis)(m.source)(
             m.source_session_id)(m.source_message_id)(m.created_at)(m.updated_at)
      .finish(std::move(m));
}

Result<void> insert_memory_history(base::sqlite::Database& conn, int64_t memory_id, std::string_view category,
                                   std::string_view attribute, std::string_view event,
                                   const std::optional<std::string>& old_value,
                                   const std::optional<std::string>& new_value, std::string_view source) {
  return conn.run(
      "INSERT INTO memory_history\n"
      "         (memory_id, category, attribute, event, old_value, new_value, source, created_at)\n"
      "         VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
      memory_id, category, attribute, event, old_value, new_value, source, unix_now());
}

}  // namespace nelvo::storage
