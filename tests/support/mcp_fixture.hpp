#pragma once
// MCP servers for tests: the stub of tests/support/bin and the pinned
// reference servers that scripts/setup installs under tests/support/mcp.
#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "config/config.hpp"

namespace nelvo::testing {

inline const std::string kMcpStub = std::string(NELVO_SOURCE_DIR) + "/tests/support/bin/mcp-stub";

// The installed reference server program, e.g. "mcp-server-filesystem".
inline std::string mcp_reference_bin(const std::string& name) {
  return std::string(NELVO_SOURCE_DIR) + "/tests/support/mcp/node_modules/.bin/" + name;
}

inline config::McpServerPref stub_server(std::string name, std::vector<std::string> args = {},
                                         config::TextMap env = {}) {
  return {std::move(name), kMcpStub, std::move(args), std::move(env)};
}

// The test's own PATH (it holds node, which the stubs' first line runs).
inline std::string test_path() {
  const char* p = std::getenv("PATH");
  return p ? p : "/usr/local/bin:/usr/bin:/bin";
}

inline bool pid_gone(int pid) { return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH; }

}  // namespace nelvo::testing
