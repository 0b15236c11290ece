#pragma once
// The running MCP servers, brought in line with `mcp.servers`: removed ones
// stopped, new ones started (in parallel), changed ones restarted. A server
// that failed stays failed until it is reloaded or its row changes.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "tools/mcp/client.hpp"

namespace nelvo::tools::mcp {

enum class State { Stopped, Starting, Running, Failed };
// "stopped", "starting", "running", "failed".
const char* state_name(State state);

struct StatusRow {
  std::string name;
  State state = State::Stopped;
  std::string error;  // empty unless failed
  std::vector<std::string> tools;
};
nlohmann::ordered_json to_json(const StatusRow& row);

struct LiveTool {
  std::string server;
  Tool tool;
  // "mcp:" + server + ":" + tool.
  std::string full_name() const { return "mcp:" + server + ":" + tool.name; }
};

// The process a server row starts: its command found in the absolute entries
// of the child's PATH (the row's own PATH variable, else `path`), its
// arguments, this program's environment with PATH set to `path` and the row's
// variables on top, and the home folder as working directory.
base::Result<sys::ProcessSpec> spawn_spec(const config::McpServerPref& server, const std::string& path,
                                          const std::optional<std::filesystem::path>& home);

class ServerMap : public std::enable_shared_from_this<ServerMap> {
 public:
  explicit ServerMap(Limits limits = {}) : limits_(limits) {}
  ~ServerMap();

  // Serialised with itself. The caller stops waiting when its token is
  // cancelled; the servers being started go on starting.
  void sync_servers(const std::vector<config::McpServerPref>& servers, const std::string& path,
                    const std::optional<std::filesystem::path>& home,
                    const base::CancellationToken& token = base::never_cancelled());
  // Stops every server at once (starts and relists under way give up) and
  // empties the map. Without `closing` it does not wait for a sync under way;
  // with it, later syncs start nothing (the program is leaving) and it waits,
  // within bounds, for a sync under way to stop what it started.
  void stop_all(bool closing = false);

  // One row per configured server, in the configuration's order.
  std::vector<StatusRow> status_rows(const std::vector<config::McpServerPref>& servers) const;
  // The tools of the running servers, in the order of their rows.
  std::vector<LiveTool> live_tools() const;
  ToolOutcome call_tool(const std::string& server, const std::string& tool, const Json& arguments,
                        const base::CancellationToken& token = base::never_cancelled()) const;

 private:
  struct Entry {
    config::McpServerPref pref;
    size_t position = 0;
    State state = State::Starting;
    std::string error;
    std::vector<Tool> tools;
    std::shared_ptr<Client> client;
  };
  void sync_now(const std::vector<config::McpServerPref>& servers, const std::string& path,
                const std::optional<std::filesystem::path>& home);
  // A running entry whose session ended becomes failed; its client goes to `ended`.
  static void notice_failure(Entry& entry, std::vector<std::shared_ptr<Client>>& ended);
  static std::string failure_text(const Client& client);

  const Limits limits_;
  std::timed_mutex sync_m_;
  mutable std::shared_mutex m_;
  std::map<std::string, Entry> entries_;
  bool closed_ = false;
  // Cancelled by stop_all; a sync keeps what it started only while the
  // token it began with is not cancelled.
  base::CancellationToken starts_;
};

// Stops the clients at once, each given the stop limit.
void stop_clients(std::vector<std::shared_ptr<Client>> clients);

}  // namespace nelvo::tools::mcp
