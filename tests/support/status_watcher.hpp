#pragma once
// A private session bus with a status-notifier watcher of the test's own: it
// takes the tray items' registrations and reads an item's exported menu
// (com.canonical.dbusmenu GetLayout) as JSON.
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"

namespace nelvo::testing {

class StatusNotifierWatcher {
 public:
  // Starts the bus (DBUS_SESSION_BUS_ADDRESS points at it while this lives).
  StatusNotifierWatcher();
  ~StatusNotifierWatcher();
  StatusNotifierWatcher(const StatusNotifierWatcher&) = delete;
  StatusNotifierWatcher& operator=(const StatusNotifierWatcher&) = delete;

  // Waits for an item's registration; false on timeout.
  bool wait_item(std::chrono::milliseconds timeout);
  // The registered item's menu: each entry {"label", "type", "shortcut",
  // "toggle-type", "toggle-state", "children"} as the export has them.
  base::Result<nlohmann::json> menu_layout();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace nelvo::testing
