#pragma once
// Entries of the 模型与语音 section's commands.
#include "lib/commands.hpp"

namespace nelvo::lib {

base::Result<Json> invoke_service_settings_status(CommandContext& ctx);
base::Result<Json> invoke_service_settings_get(CommandContext& ctx);
base::Result<Json> invoke_service_settings_change(CommandContext& ctx);
base::Result<Json> invoke_service_model_pull(CommandContext& ctx);
base::Result<Json> invoke_service_model_cancel(CommandContext& ctx);

}  // namespace nelvo::lib
