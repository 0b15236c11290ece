#include "commands/ask.hpp"

#include "base/log.hpp"
#include "base/text.hpp"
#include "memory/store.hpp"

namespace nelvo::commands::ask {
namespace {
constexpr const char* kTarget = "nelvo_lib::commands::ask";

void memory_changed(shell::Shell& shell) { (void)shell.emit("memory:changed", nullptr); }
}  // namespace

Json ask_runs(nelvo::ask::AskRuntime& runtime) { return runtime.snapshot(); }

base::Result<void> ask_tool_respond(nelvo::ask::AskRuntime& runtime, uint64_t run, const std::string& call_id,
                                    const std::string& decision) {
  if (decision != "allow_once" && decision != "always" && decision != "deny") {
    return base::err("unknown tool decision " + decision);
  }
  if (!runtime.respond(run, call_id, decision)) {
    LOG_WARN(kTarget, "ask_tool_respond: no tool call {} waits in run {}", call_id, run);
  }
  return {};
}

base::Result<Json> memory_list(storage::Database& db) {
  auto facts = memory::list_facts(db);
  if (!facts) {
    LOG_WARN(kTarget, "memory_list: {}", facts.error());
    return base::err(kMemoriesUnreadable);
  }
  return Json(*facts);
}

base::Result<Json> memory_update(shell::Shell& shell, storage::Database& db, int64_t id, const std::string& value) {
  if (base::text::is_blank(value)) return base::err("memory value must not be empty");
  auto fact = memory::update_fact(db, id, value);
  if (!fact) return std::unexpected(fact.error());
  memory_changed(shell);
  return Json(*fact);
}

base::Result<void> memory_delete(shell::Shell& shell, storage::Database& db, int64_t id) {
  if (auto r = memory::delete_fact(db, id); !r) return r;
  memory_changed(shell);
  return {};
}

base::Result<Json> memory_history(storage::Database& db, int64_t id) {
  auto rows = memory::fact_history(db, id);
  if (!rows) return std::unexpected(rows.error());
  return Json(*rows);
}

}  // namespace nelvo::commands::ask
