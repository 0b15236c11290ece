#include "lib/entries_ask.hpp"

#include "commands/ask.hpp"
#include "lib/entries.hpp"

namespace nelvo::lib {
namespace ca = commands::ask;

base::Result<Json> invoke_ask_close(CommandContext& ctx) {
  NELVO_TRY(s, ctx.state());
  s->services.windows.set_chat_open(false);
  return nullptr;
}

base::Result<Json> invoke_ask_runs(CommandContext& ctx) {
  NELVO_TRY(s, ctx.state());
  return ca::ask_runs(*s->ask_runtime);
}

base::Result<Json> invoke_ask_send_screen_only(CommandContext& ctx) {
  NELVO_TRY(s, ctx.state());
  if (auto gated = ctx.gated(*s, false)) return *gated;
  ask::AskSendRequest req;
  req.text = ca::kScreenOnlyQuestion;
  req.with_screen = true;
  return s->services.ask.send(std::move(req));
}

base::Result<Json> invoke_ask_stop(CommandContext& ctx) {
  NELVO_TRY(session_id, ctx.args.integer("sessionId"));
  NELVO_TRY(s, ctx.state());
  s->services.ask.cancel_session_run(session_id);
  return nullptr;
}

base::Result<Json> invoke_ask_tool_respond(CommandContext& ctx) {
  NELVO_TRY(run, ctx.args.unsigned_int("run"));
  NELVO_TRY(call_id, ctx.args.string("callId"));
  NELVO_TRY(decision, ctx.args.string("decision"));
  NELVO_TRY(s, ctx.state());
  if (auto r = ca::ask_tool_respond(*s->ask_runtime, run, call_id, decision); !r) return std::unexpected(r.error());
  return nullptr;
}

base::Result<Json> invoke_memory_delete(CommandContext& ctx) {
  NELVO_TRY(id, ctx.args.integer("id"));
  NELVO_TRY(s, ctx.state());
  if (auto r = ca::memory_delete(ctx.shell, *s->db, id); !r) return std::unexpected(r.error());
  return nullptr;
}

base::Result<Json> invoke_memory_history(CommandContext& ctx) {
  NELVO_TRY(id, ctx.args.integer("id"));
  NELVO_TRY(s, ctx.state());
  return ca::memory_history(*s->db, id);
}

base::Result<Json> invoke_memory_list(CommandContext& ctx) {
  NELVO_TRY(s, ctx.state());
  return ca::memory_list(*s->db);
}

base::Result<Json> invoke_memory_update(CommandContext& ctx) {
  NELVO_TRY(id, ctx.args.integer("id"));
  NELVO_TRY(value, ctx.args.string("value"));
  NELVO_TRY(s, ctx.state());
  return ca::memory_update(ctx.shell, *s->db, id, value);
}

}  // namespace nelvo::lib
