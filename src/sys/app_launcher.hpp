#pragma once
// Starting an installed application from its desktop entry.
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace nelvo::sys {

struct LaunchedApp {
  std::string id;    // the desktop entry's id ("org.example.App.desktop")
  std::string name;  // as the menus show it
};

class AppLauncher {
 public:
  virtual ~AppLauncher() = default;
  // Finds the entry by id (with or without ".desktop") or by its shown name
  // (case-insensitive) and starts it; never through a shell.
  virtual base::Result<LaunchedApp> launch(std::string_view id_or_name) = 0;
};

// GIO's desktop entries (the XDG data folders of this process).
AppLauncher& system_app_launcher();

}  // namespace nelvo::sys
