#pragma once
// The personal service: the program's own account service, run inside its
// process and reachable only by its user, over a Unix socket in the user's
// private runtime folder that is named from the data folder (so each data
// directory has its own). Requests to the origins it serves travel over that
// socket and never TCP: no other user can connect to it or take it first, no
// browser page can reach it, and no process holding a port receives them.
#include <filesystem>

#include "base/result.hpp"
#include "platform/local_service.hpp"

namespace nelvo::account {

// The user's private folder for the socket: $XDG_RUNTIME_DIR/orlendo, or a
// folder of a name no one can guess in /tmp; either must be this user's own
// with mode 0700.
base::Result<std::filesystem::path> private_runtime_dir();
// That folder without XDG_RUNTIME_DIR: one of ours in `tmp` named
// "orlendo-<uid>-" and six random characters, found again by later starts.
// Another user can plant such names but never take ours first.
base::Result<std::filesystem::path> fallback_runtime_dir(const std::filesystem::path& tmp = "/tmp");

// The socket of the service whose data lies in `data_dir`.
base::Result<std::filesystem::path> personal_socket_path(const std::filesystem::path& data_dir);

// What the program's entry point hands its set-up.
platform::LocalServiceStarter personal_service_starter();

}  // namespace nelvo::account
