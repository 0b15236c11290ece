// Entries of the listen commands. The gate is the bodies' own business:
// listen_start refuses with its texts at its own steps.
#include "lib/entries_listen.hpp"

#include "commands/listen.hpp"
#include "lib/entries.hpp"

namespace nelvo::lib {
namespace {

namespace cl = commands::listen;

base::Result<Json> null_or_error(const base::Result<void>& r) {
  if (!r) return std::unexpected(r.error());
  return nullptr;
}

}  // namespace

base::Result<Json> invoke_listen_status(CommandContext& ctx) {
  NELVO_TRY(s, ctx.state());
  return cl::listen_status(ctx.shell, *s);
}

base::Result<Json> invoke_listen_start(CommandContext& ctx) {
  NELVO_TRY(s, ctx.state());
  (void)s;
  return cl::listen_start(ctx.shell, ctx.managed.shared());
}

base::Result<Json> invoke_listen_stop(CommandContext& ctx) {
  NELVO_TRY(s, ctx.state());
  return null_or_error(cl::listen_stop(ctx.shell, *s));
}

base::Result<Json> invoke_listen_reset(CommandContext& ctx) {
  NELVO_TRY(s, ctx.state());
  return null_or_error(cl::listen_reset(ctx.shell, *s));
}

base::Result<Json> invoke_listen_pause(CommandContext& ctx) {
  NELVO_TRY(s, ctx.state());
  cl::listen_pause(ctx.shell, *s);
  return nullptr;
}

base::Result<Json> invoke_listen_resume(CommandContext& ctx) {
  NELVO_TRY(s, ctx.state());
  cl::listen_resume(ctx.shell, *s);
  return nullptr;
}

base::Result<Json> invoke_listen_microphone_stop(CommandContext& ctx) {
  NELVO_TRY(s, ctx.state());
  return null_or_error(cl::listen_microphone_stop(ctx.shell, *s));
}

}  // namespace nelvo::lib
