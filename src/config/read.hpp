#pragma once
// Reading `config.toml` into the record. Tolerant: unknown keys are skipped,
// missing keys and sections take their defaults, a section given as an array
// is read by position and one given as a date-time gives its defaults. Only a
// syntax error, a repeated key or a value of the wrong type fails, and then
// the whole document fails (no partial record).
#include <toml++/toml.h>

#include <string_view>

#include "base/result.hpp"
#include "config/config.hpp"

namespace nelvo::config {

// The error text names the key path and the position in the file.
base::Result<Config> parse_toml(std::string_view text);

// The `hotkeys` value: unknown names dropped, missing defaults added, and the
// old toggle_lock binding that now belongs to listen_microphone moved aside.
base::Result<HotkeyBindings> deserialize_hotkeys(const toml::node& value);

}  // namespace nelvo::config
