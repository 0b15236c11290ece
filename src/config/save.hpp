#pragma once
// The TOML form of the record and the atomic save of `config.toml`.
#include <filesystem>
#include <string>

#include "base/result.hpp"
#include "config/config.hpp"

namespace nelvo::config {

// Deterministic: the same record always gives the same bytes, and reading
// them back gives the same record (except the never-written legacy models).
std::string to_toml(const Config& config);

// Creates missing parent folders, writes `path` + ".tmp" and renames it over
// `path`. The caller holds the configuration lock.
base::Result<void> save(const Config& config, const std::filesystem::path& path);

}  // namespace nelvo::config
