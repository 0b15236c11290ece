#pragma once
// A copy of a service's data that can be put back: the database, taken in
// one step while the service may be writing to it, with the key that the
// database's hashes were made with and the settings beside it.
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>

#include "base/result.hpp"

namespace nelvo::account {

// Copies `data_dir` into `to`, a folder it creates (mode 0700, files 0600;
// one that exists is refused). On failure nothing of `to` is left.
base::Result<void> backup_data(const std::filesystem::path& data_dir, const std::filesystem::path& to,
                               uid_t owner = ::geteuid());

}  // namespace nelvo::account
