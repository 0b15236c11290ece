#pragma once
// Opens a page of the desktop's privacy settings.
#include <string>

#include "base/result.hpp"

namespace nelvo::sys {

enum class SettingsPage { Privacy, Microphone };

class SettingsOpener {
 public:
  virtual ~SettingsOpener() = default;
  // Starts the settings program without waiting; the error says why it could not start.
  virtual base::Result<void> open(SettingsPage page) = 0;
};

// gnome-control-center with the matching panel, when installed.
SettingsOpener& system_settings_opener();

}  // namespace nelvo::sys
