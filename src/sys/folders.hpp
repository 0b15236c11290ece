#pragma once
// Known folders: the user's profile (home) folder and the temporary folder.
#include <filesystem>
#include <optional>

namespace nelvo::sys {

class KnownFolders {
 public:
  virtual ~KnownFolders() = default;
  // The user's profile folder; nothing when it cannot be found.
  virtual std::optional<std::filesystem::path> home() const = 0;
  virtual std::filesystem::path temp() const = 0;
};

// $HOME (or the password database), and $TMPDIR or /tmp.
KnownFolders& system_folders();

}  // namespace nelvo::sys
