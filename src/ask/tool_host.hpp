#pragma once
// What an ask run needs of the tools: the tools on offer, the user's grants and
// running one call. The tools subsystem fills it; until then a run offers none.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "base/runtime.hpp"

namespace nelvo::ask {

struct ToolSpec {
  std::string name;       // as grants and the pages know it ("mcp:server:tool" for MCP tools)
  std::string wire_name;  // as offered to the model (letters, digits, '_' and '-')
  std::string description;
  nlohmann::json parameters = nlohmann::json::object();  // JSON Schema of the arguments
};

struct ToolOutput {
  std::string content;
  std::optional<std::string> image;  // one JPEG
  bool is_error = false;
};

class ToolHost {
 public:
  virtual ~ToolHost() = default;
  // Brings the tool set (the MCP servers) in line with the configuration;
  // called once per run, which stops waiting when its token is cancelled.
  virtual void sync(const base::CancellationToken& token) = 0;
  virtual std::vector<ToolSpec> specs() = 0;
  // Whether a call of the tool runs without asking the user.
  virtual bool granted(const std::string& name) = 0;
  // Remembers the user's "always".
  virtual void grant(const std::string& name) = 0;
  virtual ToolOutput run(const std::string& name, const nlohmann::json& arguments,
                         const base::CancellationToken& token) = 0;
};

}  // namespace nelvo::ask
