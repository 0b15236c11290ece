#pragma once
// The data directory and the per-account directories below it.
#include <filesystem>
#include <string_view>

#include "sys/folders.hpp"

namespace nelvo::paths {

// ORLENDO_DATA_DIR (must be absolute) or ~/.orlendo-commercial; created when
// missing. Panics when it cannot be resolved or created.
std::filesystem::path data_dir(const sys::KnownFolders& folders);

// True for exactly 32 ASCII hexadecimal digits (either case).
bool is_account_key(std::string_view key);

// data_dir/accounts/<key> for an account key (created), else data_dir itself.
std::filesystem::path account_dir(const sys::KnownFolders& folders, std::string_view account_key);

// The account directory of the current hosted session.
std::filesystem::path current_account_dir(const sys::KnownFolders& folders);

}  // namespace nelvo::paths
