#pragma once
// Entries of the dictation commands.
#include "lib/commands.hpp"

namespace nelvo::lib {

base::Result<Json> invoke_dictation_start(CommandContext& ctx);
base::Result<Json> invoke_dictation_status(CommandContext& ctx);
base::Result<Json> invoke_dictation_stop(CommandContext& ctx);

}  // namespace nelvo::lib
