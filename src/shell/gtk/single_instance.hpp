#pragma once
// One running instance: an abstract Unix socket named after the instance; a
// second launch hands its arguments to the first and ends.
#include <functional>
#include <string>
#include <vector>

namespace nelvo::shell::gtk {

class InstanceGuard {
 public:
  InstanceGuard() = default;
  InstanceGuard(const InstanceGuard&) = delete;
  InstanceGuard& operator=(const InstanceGuard&) = delete;
  ~InstanceGuard() { release(); }

  // Takes the guard, or hands `argv` to the process of the same user that holds
  // it. False after a hand-over; true when this process holds the guard or no
  // guard could be had. `on_hand_over` runs on the main loop with a later launch's arguments.
  bool acquire(const std::string& name, const std::vector<std::string>& argv,
               std::function<void(std::vector<std::string>)> on_hand_over);
  void release();

 private:
  int fd_ = -1;
  unsigned source_ = 0;
  std::function<void(std::vector<std::string>)> on_hand_over_;
};

}  // namespace nelvo::shell::gtk
