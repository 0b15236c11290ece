// Entries of the screen capture, picker and written-mode commands.
#include "lib/entries_capture.hpp"

#include "commands/capture.hpp"
#include "commands/written.hpp"
#include "lib/entries.hpp"

namespace nelvo::lib {
namespace cap = commands::capture;
namespace written = commands::written;

base::Result<Json> invoke_capture_pick_begin(CommandContext& ctx) {
  NELVO_TRY(s, ctx.state());
  (void)s;
  return cap::capture_pick_begin(ctx.shell, ctx.managed.shared());
}

base::Result<Json> invoke_capture_pick_cancel(CommandContext& ctx) {
  NELVO_TRY(s, ctx.state());
  return cap::capture_pick_cancel(ctx.shell, *s);
}

base::Result<Json> invoke_capture_pick_list(CommandContext& ctx) {
  NELVO_TRY(s, ctx.state());
  (void)s;
  return cap::capture_pick_list(ctx.shell, ctx.managed.shared());
}

base::Result<Json> invoke_capture_pick_select(CommandContext& ctx) {
  NELVO_TRY(id, ctx.args.string("id"));
  NELVO_TRY(s, ctx.state());
  return cap::capture_pick_select(ctx.shell, *s, id);
}

base::Result<Json> invoke_capture_start(CommandContext& ctx) {
  NELVO_TRY(s, ctx.state());
  return cap::capture_start(ctx.shell, *s);
}

base::Result<Json> invoke_capture_status(CommandContext& ctx) {
  NELVO_TRY(s, ctx.state());
  return cap::capture_status(*s);
}

base::Result<Json> invoke_capture_stop(CommandContext& ctx) {
  NELVO_TRY(s, ctx.state());
  return cap::capture_stop(ctx.shell, *s);
}

base::Result<Json> invoke_capture_toggle(CommandContext& ctx) {
  NELVO_TRY(s, ctx.state());
  return cap::capture_toggle(ctx.shell, *s);
}

base::Result<Json> invoke_written_capture_fullscreen(CommandContext& ctx) {
  NELVO_TRY(s, ctx.state());
  (void)s;
  return written::written_capture_fullscreen(ctx.shell, ctx.managed.shared());
}

base::Result<Json> invoke_written_region_begin(CommandContext& ctx) {
  NELVO_TRY(s, ctx.state());
  (void)s;
  return written::written_region_begin(ctx.shell, ctx.managed.shared());
}

base::Result<Json> invoke_written_region_cancel(CommandContext& ctx) {
  NELVO_TRY(id, ctx.args.opt_unsigned("id"));
  NELVO_TRY(s, ctx.state());
  windows::region::cancel_region_session(ctx.shell, s->written, id);
  return nullptr;
}

base::Result<Json> invoke_written_region_current(CommandContext& ctx) {
  NELVO_TRY(s, ctx.state());
  return written::written_region_current(*s);
}

base::Result<Json> invoke_written_region_finish(CommandContext& ctx) {
  NELVO_TRY(id, ctx.args.unsigned_int("id"));
  NELVO_TRY(rect, ctx.args.required<written::RegionRect>("rect", Args::to_region_rect));
  NELVO_TRY(s, ctx.state());
  (void)s;
  return written::written_region_finish(ctx.shell, ctx.managed.shared(), id, rect);
}

}  // namespace nelvo::lib
