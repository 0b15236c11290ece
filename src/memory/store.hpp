#pragma once
// The remembered facts about the user and their audit trail. Every change of a
// fact writes its history row in the same transaction, so both change together
// or not at all.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "storage/database.hpp"
#include "storage/records.hpp"

namespace nelvo::memory {

struct MemoryHistoryRow {
  int64_t id = 0;
  int64_t memory_id = 0;
  std::string category;
  std::string attribute;
  std::string event;  // "add", "update" or "delete"
  std::optional<std::string> old_value;
  std::optional<std::string> new_value;
  std::string source;
  int64_t created_at = 0;
};

void to_json(nlohmann::ordered_json& j, const MemoryHistoryRow& row);

// A fact as the extraction proposes it.
struct Fact {
  std::string category;
  std::string attribute;
  std::string value;
  double confidence = 0;
  std::string basis;  // "explicit" or "inferred"
};

// Facts below this confidence are not kept.
inline constexpr double kMinConfidence = 0.5;

inline constexpr const char* kNotFound = "memory not found";

// Newest first (by updated_at, then id); at most `limit` when given.
base::Result<std::vector<storage::MemoryRow>> list_facts(storage::Database& db,
                                                         std::optional<int64_t> limit = std::nullopt);
// The user's own value: source "manual", basis "explicit", confidence 1.
base::Result<storage::MemoryRow> update_fact(storage::Database& db, int64_t id, const std::string& value);
base::Result<void> delete_fact(storage::Database& db, int64_t id);
// Newest first.
base::Result<std::vector<MemoryHistoryRow>> fact_history(storage::Database& db, int64_t id);

// Stores extracted facts (source "automatic") in one transaction: new ones are
// added, changed values updated, facts the user set by hand kept as they are.
// The source ids are stored only while their session and message still exist.
// Returns how many facts changed.
base::Result<size_t> store_extracted(storage::Database& db, const std::vector<Fact>& facts,
                                     std::optional<int64_t> session_id, std::optional<int64_t> message_id);

}  // namespace nelvo::memory
