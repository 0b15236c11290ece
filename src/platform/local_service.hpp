#pragma once
// The account service the program carries itself, seen from the program: the
// entry point hands set-up a starter, and set-up asks it to serve the local
// origins before any page loads. The service's own code lives outside the
// program's modules; this is all they know of it.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace nelvo::platform {

struct LocalServiceRequest {
  // The origins it answers ("http://127.0.0.1:48721"); requests to them travel
  // over its private socket, never TCP.
  std::vector<std::string> origins;
  // Its data folder, inside the program's data directory.
  std::filesystem::path data_dir;
};

class LocalService {
 public:
  virtual ~LocalService() = default;
  // Closes its socket and ends its work (bounded); safe to repeat.
  virtual void stop() = 0;
};

using LocalServiceStarter = std::function<base::Result<std::unique_ptr<LocalService>>(const LocalServiceRequest&)>;

}  // namespace nelvo::platform
