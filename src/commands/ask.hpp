#pragma once
// The ask and memory commands: the run snapshot, tool approvals and the
// remembered facts. Sends go through the ask service of the shared state.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

#include "ask/runtime.hpp"
#include "base/result.hpp"
#include "shell/shell.hpp"
#include "storage/database.hpp"

namespace nelvo::commands::ask {

using Json = nlohmann::ordered_json;

inline constexpr const char* kScreenOnlyQuestion = "Describe what is on my screen and how you can help.";
inline constexpr const char* kMemoriesUnreadable = "Memories could not be loaded";

// Every run of the table, then the refused send.
Json ask_runs(nelvo::ask::AskRuntime& runtime);
// "allow_once", "always" or "deny" for a waiting call; a call that waits no
// longer is nothing to answer.
base::Result<void> ask_tool_respond(nelvo::ask::AskRuntime& runtime, uint64_t run, const std::string& call_id,
                                    const std::string& decision);

base::Result<Json> memory_list(storage::Database& db);
// Each change is announced as "memory:changed" to every window.
base::Result<Json> memory_update(shell::Shell& shell, storage::Database& db, int64_t id, const std::string& value);
base::Result<void> memory_delete(shell::Shell& shell, storage::Database& db, int64_t id);
base::Result<Json> memory_history(storage::Database& db, int64_t id);

}  // namespace nelvo::commands::ask
