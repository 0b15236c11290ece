#pragma once
// The one place start-up failures and panics reach the user: a one-line
// crash.log and the "Orlendo failed to start" message box.
#include <filesystem>
#include <string>

#include "sys/folders.hpp"
#include "sys/message_box.hpp"

namespace nelvo::lib {

inline constexpr const char* kFailureTitle = "Orlendo failed to start";

// ORLENDO_DATA_DIR when absolute; otherwise ~/.orlendo, or the temporary folder's
// .orlendo when the override is relative or no absolute home exists. Never fails.
std::filesystem::path crash_folder(const sys::KnownFolders& folders);

// Rewrites crash.log and shows the box; every file-system error is ignored.
void report_startup_failure(const std::string& text, const sys::KnownFolders& folders, sys::MessageBox& box);

}  // namespace nelvo::lib
