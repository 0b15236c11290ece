#pragma once
// Choosing the connection and model that answer, and listing what can answer:
// the hosted service alone while a hosted account is configured, otherwise the
// saved connections with their key state.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commands/connections/profile.hpp"
#include "platform/host.hpp"

namespace nelvo::commands::connections {

// The local path's checks and changes on a copy of the configuration.
base::Result<void> select_in_config(config::Config& copy, const std::string& id, const std::optional<std::string>& model);

// Hosted: the model goes to the hosted service (the id plays no part).
// Local: written into config.toml; the connection becomes active and the
// compatible provider first and enabled.
base::Result<config::Config> connection_select(platform::Host& host, state::AppState& s, const std::string& id,
                                               const std::optional<std::string>& model);

// (id, name value) of every object item of a hosted catalogue's `data` whose
// `id` is a string; an item without `name` pairs with null.
std::vector<std::pair<std::string, nlohmann::json>> hosted_model_name_pairs(const nlohmann::json& data);

// The entries, each written with its keys in ascending byte order.
Json connection_list(state::AppState& s);

}  // namespace nelvo::commands::connections
