#pragma once
// The six built-in prompt presets and lookup over built-ins plus custom ones.
#include <optional>
#include <string_view>
#include <vector>

#include "config/config.hpp"

namespace nelvo::config {

const std::vector<Preset>& builtin_presets();
bool is_builtin_preset_id(std::string_view id);

// The built-ins in their fixed order, then a copy of every custom preset.
std::vector<Preset> all_presets(const std::vector<Preset>& custom);

// The first preset of all_presets whose id equals `id` byte for byte.
std::optional<Preset> find_preset(std::string_view id, const std::vector<Preset>& custom);

}  // namespace nelvo::config
