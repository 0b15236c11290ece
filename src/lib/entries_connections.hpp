#pragma once
// Entries of the connection, provider and model-selection commands.
#include "lib/commands.hpp"

namespace nelvo::lib {

#define NELVO_CONNECTION_ENTRIES(X) \
  X(connection_upsert)              \
  X(connection_save)                \
  X(connection_remove)              \
  X(connection_set_key)             \
  X(connection_remove_key)          \
  X(connection_select)              \
  X(connection_list)                \
  X(connection_models)              \
  X(connection_validate)            \
  X(connection_detect)              \
  X(connection_test_models)         \
  X(connection_test_decision)       \
  X(providers_reorder)              \
  X(provider_set_enabled)           \
  X(provider_set_effort)            \
  X(model_get_selected)             \
  X(model_set_selected)             \
  X(model_validate_key)

#define NELVO_DECLARE_CONNECTION_ENTRY(name) base::Result<Json> invoke_##name(CommandContext& ctx);
NELVO_CONNECTION_ENTRIES(NELVO_DECLARE_CONNECTION_ENTRY)
#undef NELVO_DECLARE_CONNECTION_ENTRY

}  // namespace nelvo::lib
