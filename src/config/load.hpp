#pragma once
// Loading `config.toml` of an account, and the hosted-platform preset.
#include <filesystem>
#include <string_view>

#include "base/result.hpp"
#include "config/config.hpp"

namespace nelvo::config {

// account_dir / "config.toml".
std::filesystem::path config_path(const std::filesystem::path& account_dir);

// Never fails: a missing file gives default_config(); a file that cannot be
// read or parsed is logged, copied byte for byte to "config.toml.bak" (left in
// place itself until the next save) and gives default_config(); a readable
// file gives its normalised record.
Config load(const std::filesystem::path& account_dir);
// The normalised record of the file at `path`, with no recovery: the default
// record when its metadata cannot be read, the reader's error when the file
// cannot be read or parsed.
base::Result<Config> load_file(const std::filesystem::path& path);

// Switches the record to the hosted platform: its speech recognition, a
// single "platform" connection at base_url + "/v1", onboarding done, memory
// off. Does not normalise, save or publish.
void apply_platform_preset(Config& config, std::string_view base_url, std::string_view model);

}  // namespace nelvo::config
