#pragma once
// Extraction of facts about the user from what they asked, run in the
// background after an answer.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/runtime.hpp"
#include "llm/mod.hpp"
#include "memory/store.hpp"
#include "storage/database.hpp"

namespace nelvo::memory {

struct Extractor {
  // Serialises the extractions of all runs.
  std::shared_ptr<std::timed_mutex> lock;
  storage::DatabaseHandle db;
  std::shared_ptr<llm::ChatProvider> provider;
  // Announces "memory:changed".
  std::function<void()> notify;
  // The current `memory.enabled`, read under the configuration lock.
  std::function<bool()> enabled;
};

inline constexpr auto kExtractionLimit = std::chrono::seconds(60);

// The facts of the model's reply: a JSON array (possibly inside a code fence)
// of objects with category, attribute, value, confidence and basis. Malformed
// replies and items give nothing; facts under kMinConfidence are dropped.
std::vector<Fact> parse_facts(std::string_view reply);

// The extraction task: waits for the lock, asks the reader once, and only when
// memory is still on reads the known facts, asks the model and stores what it
// found. Failures are logged and skipped.
void extract(const Extractor& extractor, const std::string& user_message, std::optional<int64_t> session_id,
             std::optional<int64_t> message_id, const base::CancellationToken& token);

}  // namespace nelvo::memory
