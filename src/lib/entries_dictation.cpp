// Entries of the dictation commands. dictation_start tests the gate again
// itself, under the voice control lock and after its commit.
#include "lib/entries_dictation.hpp"

#include "commands/dictation.hpp"
#include "lib/entries.hpp"

namespace nelvo::lib {

namespace cd = commands::dictation;

base::Result<Json> invoke_dictation_start(CommandContext& ctx) {
  NELVO_TRY(s, ctx.state());
  (void)s;
  return cd::dictation_start(ctx.shell, ctx.managed.shared());
}

base::Result<Json> invoke_dictation_status(CommandContext& ctx) {
  NELVO_TRY(s, ctx.state());
  return cd::dictation_status(ctx.shell, *s);
}

base::Result<Json> invoke_dictation_stop(CommandContext& ctx) {
  NELVO_TRY(s, ctx.state());
  return cd::dictation_stop(ctx.shell, *s);
}

}  // namespace nelvo::lib
