#pragma once
// Session compaction: the turns that no longer fit the history window are
// folded, twelve at a time, into the session's digest.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "llm/mod.hpp"
#include "session_lifecycle.hpp"
#include "storage/database.hpp"

namespace nelvo::ask {

inline constexpr auto kCompactLimit = std::chrono::seconds(60);
inline constexpr size_t kCompactBatch = 12;

struct CompactJob {
  storage::DatabaseHandle db;
  std::shared_ptr<session_lifecycle::SessionLifecycle> lifecycle;
  // Serialises the compactions of all runs.
  std::shared_ptr<std::timed_mutex> lock;
  int64_t session_id = 0;
  std::shared_ptr<llm::ChatProvider> provider;
  // Fires when the program exits: the job ends without a model call or at once during one.
  base::CancellationToken stop = base::never_cancelled();
};

// Writes the digest and its mark only under the session incarnation and only
// while the mark is still the one the digest was built on.
base::Result<bool> write_digest(storage::Database& db, int64_t session_id, const std::string& session_token,
                                const std::string& digest, int64_t through, std::optional<int64_t> previous);
base::Result<void> clear_digest(storage::Database& db, int64_t session_id, const std::string& session_token);

// Folds the oldest twelve turns past the digest into it when more than twelve
// are past it; bounded by kCompactLimit including the wait for the lock.
void compact_session(const CompactJob& job);

}  // namespace nelvo::ask
