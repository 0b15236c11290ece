#pragma once
// The account service the program carries itself, seen from the program: the
// entry point hands set-up a starter, and set-up asks it to serve the local
// origins before any page loads. The service's own code lives outside the
// program's modules; this is all they know of it. Its 模型与语音 settings
// cross here too, as the section's records; a key comes back only masked.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "base/runtime.hpp"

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
  using Json = nlohmann::ordered_json;
  using PullProgress = std::function<void(const Json& progress)>;

  virtual ~LocalService() = default;
  // Closes its socket and ends its work (bounded); safe to repeat.
  virtual void stop() = 0;

  // The origins it serves, as it was started with them.
  virtual const std::vector<std::string>& origins() const = 0;
  // Where a password reset's code goes when no mail server is set; nothing
  // when the service mails it.
  virtual std::optional<std::filesystem::path> reset_codes_file() const = 0;

  // What answers now, and with which settings (each upstream asked, so a few seconds at most).
  virtual base::Result<Json> settings_overview(const base::CancellationToken& token) = 0;
  // One change of the section ({"action": ...}), tested and kept, then in
  // effect; answers the new overview. A refusal changes nothing.
  virtual base::Result<Json> change_settings(const Json& change, const base::CancellationToken& token) = 0;
  // Pulls a model into the local Ollama, telling {"status", "completed",
  // "total", "permille"} as it goes; done once the model is offered.
  virtual base::Result<void> pull_model(const std::string& name, const PullProgress& progress,
                                        const base::CancellationToken& token) = 0;
};

using LocalServiceStarter = std::function<base::Result<std::unique_ptr<LocalService>>(const LocalServiceRequest&)>;

}  // namespace nelvo::platform
