#pragma once
// The written form of the record, shared by both outputs: sections and keys
// in declaration order, empty optional values omitted. Its compact JSON text
// is the `config_get` reply and the "config:changed" payload.
#include <nlohmann/json.hpp>

#include <string>

#include "base/result.hpp"
#include "config/config.hpp"

namespace nelvo::config {

nlohmann::ordered_json to_json(const Config& config);

// Appends the compact JSON form to `out`.
base::Result<void> write_json(const Config& config, std::string& out);
base::Result<std::string> to_json_string(const Config& config);

}  // namespace nelvo::config
