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

// The JSON objects of single records, as pages send and receive them.
nlohmann::ordered_json preset_json(const Preset& preset);
nlohmann::ordered_json profile_json(const CompatProfile& profile);
// The `profile` argument of the connection commands: missing keys take their
// defaults, unknown keys are ignored, a value of the wrong type fails.
base::Result<CompatProfile> profile_from_json(const nlohmann::json& value);

// Appends the compact JSON form to `out`.
base::Result<void> write_json(const Config& config, std::string& out);
base::Result<std::string> to_json_string(const Config& config);

}  // namespace nelvo::config
