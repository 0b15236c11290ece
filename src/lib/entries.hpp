#pragma once
// One entry per built command: decodes the arguments in table order and runs
// the command's body.
#include "lib/commands.hpp"

namespace nelvo::lib {

#define NELVO_ENTRIES(X) \
  X(log_js)                       \
  X(surface_material)             \
  X(alert_show)                   \
  X(ask_send)                     \
  X(ask_retry)                    \
  X(open_devtools)                \
  X(permissions_open_prefs)       \
  X(permissions_request_mic)      \
  X(permissions_request_screen)   \
  X(permissions_status)           \
  X(save_audio_file)              \
  X(save_text_file)               \
  X(session_delete)               \
  X(session_end_active)           \
  X(session_get)                  \
  X(session_list)                 \
  X(session_resume)               \
  X(summary_latest)               \
  X(transcripts_for)              \
  X(keystore_status)              \
  X(keystore_set_key)             \
  X(keystore_remove_key)          \
  X(config_get)                   \
  X(presets_list)                 \
  X(quit_application)             \
  X(config_set)                   \
  X(config_reset_operational_preferences) \
  X(hotkey_capture_start)         \
  X(hotkey_capture_cancel)        \
  X(presets_palette_open)         \
  X(presets_palette_query)        \
  X(presets_palette_key)          \
  X(presets_palette_height)       \
  X(presets_palette_select)       \
  X(presets_palette_close)        \
  X(agents_status)                \
  X(model_list_available)         \
  X(platform_login)               \
  X(platform_public)              \
  X(platform_request)             \
  X(platform_resume)              \
  X(platform_status)

// Leaves the enclosing entry with the failure of a decode or a lookup.
#define NELVO_TRY(var, expr)                                    \
  auto var##_result = (expr);                                   \
  if (!var##_result) return std::unexpected(var##_result.error()); \
  auto var = std::move(*var##_result)

#define NELVO_DECLARE_ENTRY(name) base::Result<Json> invoke_##name(CommandContext& ctx);
NELVO_ENTRIES(NELVO_DECLARE_ENTRY)
#undef NELVO_DECLARE_ENTRY

}  // namespace nelvo::lib
