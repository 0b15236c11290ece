#pragma once
// The data directory and the per-account directories below it.
#include <filesystem>
#include <string_view>

#include "sys/folders.hpp"

namespace nelvo::paths {

// ORLENDO_DATA_DIR (must be absolute) or ~/.orlendo-commercial; created
// (mode 0700) when missing. Panics when it cannot be resolved or created.
std::filesystem::path data_dir(const sys::KnownFolders& folders);

// True for exactly 32 ASCII hexadecimal digits (either case).
bool is_account_key(std::string_view key);

// data_dir/accounts/<key> for an account key (created, mode 0700), else
// data_dir itself. What lies below is the owner's alone: recordings and
// attachments are written with mode 0600 from their first byte.
std::filesystem::path account_dir(const sys::KnownFolders& folders, std::string_view account_key);

// The account directory of the current hosted session.
std::filesystem::path current_account_dir(const sys::KnownFolders& folders);

}  // namespace nelvo::paths
