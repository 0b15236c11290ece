// Entries of the desktop-privacy and side-button commands.
#include "commands/desktop_privacy.hpp"
#include "lib/entries.hpp"
#include "lib/entries_windows.hpp"
#include "mouse_bindings.hpp"
#include "state.hpp"

namespace nelvo::lib {
namespace {

base::Result<Json> status_json(const base::Result<privacy::PrivacyStatus>& status) {
  if (!status) return std::unexpected(status.error());
  return privacy::to_json(*status);
}

}  // namespace

base::Result<Json> invoke_desktop_privacy_status(CommandContext& ctx) {
  NELVO_TRY(s, ctx.state());
  return status_json(commands::desktop_privacy::status(*s));
}

base::Result<Json> invoke_desktop_privacy_toggle_mouse(CommandContext& ctx) {
  NELVO_TRY(s, ctx.state());
  return status_json(commands::desktop_privacy::toggle_mouse(ctx.shell, *s));
}

base::Result<Json> invoke_desktop_privacy_set(CommandContext& ctx) {
  NELVO_TRY(capture, ctx.args.boolean("captureProtection"));
  NELVO_TRY(click_through, ctx.args.boolean("clickThrough"));
  NELVO_TRY(s, ctx.state());
  return status_json(commands::desktop_privacy::set(ctx.shell, *s, capture, click_through));
}

base::Result<Json> invoke_mouse_bindings_status(CommandContext& ctx) {
  NELVO_TRY(s, ctx.state());
  return mouse_bindings::to_json(mouse_bindings::read_status(*s->side_buttons));
}

base::Result<Json> invoke_mouse_bindings_record(CommandContext& ctx) {
  NELVO_TRY(s, ctx.state());
  auto status = mouse_bindings::record(*s->side_buttons);
  if (!status) return std::unexpected(status.error());
  return mouse_bindings::to_json(*status);
}

base::Result<Json> invoke_mouse_bindings_cancel_record(CommandContext& ctx) {
  NELVO_TRY(session, ctx.args.unsigned_int("session"));
  NELVO_TRY(s, ctx.state());
  return mouse_bindings::to_json(mouse_bindings::cancel_record(*s->side_buttons, session));
}

base::Result<Json> invoke_mouse_bindings_test(CommandContext& ctx) {
  NELVO_TRY(button, ctx.args.string("button"));
  NELVO_TRY(s, ctx.state());
  // The button is checked before the gate.
  if (auto r = mouse_bindings::test(ctx.shell, *s, button); !r) return std::unexpected(r.error());
  return nullptr;
}

}  // namespace nelvo::lib
