#pragma once
// Meeting rows and remembered facts as the rest of the program receives them,
// their readers, and the writer of the fact audit trail.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/sqlite.hpp"
#include "storage/database.hpp"

namespace nelvo::storage {

struct TranscriptRow {
  int64_t id = 0;
  int64_t session_id = 0;
  std::string speaker;
  std::optional<int64_t> speaker_idx;
  std::optional<int64_t> audio_start_ms;
  std::string content;
  int64_t ts = 0;
  bool operator==(const TranscriptRow&) const = default;
};

struct SummaryRow {
  int64_t id = 0;
  int64_t session_id = 0;
  std::string tldr;
  std::vector<std::string> bullets;
  std::vector<std::string> follow_ups;
  std::optional<std::string> topic;
  int64_t created_at = 0;
  int64_t updated_at = 0;
};

struct MemoryRow {
  int64_t id = 0;
  std::string category;
  std::string attribute;
  std::string value;
  double confidence = 0;
  std::string basis;
  std::string source;
  std::optional<int64_t> source_session_id;
  std::optional<int64_t> source_message_id;
  int64_t created_at = 0;
  int64_t updated_at = 0;
};

void to_json(nlohmann::ordered_json& j, const TranscriptRow& row);
void to_json(nlohmann::ordered_json& j, const SummaryRow& row);
void to_json(nlohmann::ordered_json& j, const MemoryRow& row);

// The newest `limit` turns, oldest first (a negative limit: all of them).
base::Result<std::vector<TranscriptRow>> recent_transcripts(Database& db, int64_t session_id, int64_t limit);
// The oldest `limit` turns, oldest first; all of them without a limit.
base::Result<std::vector<TranscriptRow>> session_transcripts(Database& db, int64_t session_id,
                                                             std::optional<int64_t> limit);
// The newest summary (by updated_at, then id), or nothing.
base::Result<std::optional<SummaryRow>> latest_summary(Database& db, int64_t session_id);

// One row of a query selecting id, category, attribute, value, confidence,
// basis, source, source_session_id, source_message_id, created_at, updated_at.
base::Result<MemoryRow> read_memory_row(const base::sqlite::Statement& row);

// Runs inside the caller's transaction, under the database lock the caller holds.
base::Result<void> insert_memory_history(base::sqlite::Database& conn, int64_t memory_id, std::string_view category,
                                         std::string_view attribute, std::string_view event,
                                         const std::optional<std::string>& old_value,
                                         const std::optional<std::string>& new_value, std::string_view source);

}  // namespace nelvo::storage
