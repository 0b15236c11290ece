#pragma once
// One MCP server: its child process and the JSON-RPC 2.0 session over its
// standard input and output, one JSON message a line. A reader per server
// hands replies to their waiting requests by id, answers the server's own
// requests (ping with {}, anything else with "Method not found") and notes
// tools/list_changed; standard error is drained and its last 4 KiB kept.
// Whatever the server does wrong (exits, hangs, writes junk or an oversize
// line) ends the session with a failure text; it never takes the program down.
#include <nlohmann/json.hpp>

#include <atomic>
#include <expected>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "base/runtime.hpp"
#include "sys/process.hpp"
#include "tools/outcome.hpp"

namespace nelvo::tools::mcp {

using Json = nlohmann::json;

inline constexpr const char* kProtocolVersion = "2025-06-18";
// The versions whose replies we accept from initialize.
bool supported_protocol(std::string_view version);

struct Limits {
  base::Duration start = std::chrono::seconds(30);  // initialize, and each page of the first listing
  base::Duration call = std::chrono::seconds(60);   // every later request
  base::Duration stop = std::chrono::seconds(1);    // after stdin is closed, and again after SIGTERM
  size_t max_line = 16 * 1024 * 1024;
  size_t max_pages = 100;
};

// Why a request got no result: our own text, or the error the server replied with.
struct RequestError {
  std::string text;
  bool from_server = false;
};
using Reply = std::expected<Json, RequestError>;

struct Tool {
  std::string name;
  std::string description;
  Json input_schema;
};

class Client {
 public:
  // Starts the program and runs the handshake. The client always comes back;
  // when the start failed, failure() says why and the process is gone.
  static std::shared_ptr<Client> start(std::string server, const sys::ProcessSpec& spec, const Limits& limits,
                                       const base::CancellationToken& token = base::never_cancelled());
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Every page of tools/list, following nextCursor.
  base::Result<std::vector<Tool>> list_tools(base::Duration per_page,
                                             const base::CancellationToken& token = base::never_cancelled());
  base::Result<std::vector<Tool>> list_tools(const base::CancellationToken& token = base::never_cancelled()) {
    return list_tools(limits_.call, token);
  }
  // tools/call; failures of the server or the call come back as error outcomes.
  ToolOutcome call_tool(const std::string& tool, const Json& arguments,
                        const base::CancellationToken& token = base::never_cancelled());

  // Why the session ended; nothing while it runs.
  std::optional<std::string> failure() const;
  // True once after the server announced a changed tool list.
  bool take_tools_changed() { return tools_changed_.exchange(false); }
  // The last 4 KiB the server wrote to standard error.
  std::string stderr_tail() const;
  int pid() const { return pid_; }
  // Closes stdin and gives the server the stop limit to leave, then sends
  // its process group SIGTERM and gives it the limit again, then kills the
  // group. Harmless to repeat.
  void stop();

  // One request and its result member, or the failure text; exposed for the bench.
  Reply request(const std::string& method, const Json& params, base::Duration timeout,
                const base::CancellationToken& token = base::never_cancelled());

 private:
  Client(std::string server, const Limits& limits) : server_(std::move(server)), limits_(limits) {}
  void handshake(const base::CancellationToken& token);
  void read_loop();
  void drain_stderr();
  void handle_line(std::string_view line);
  void handle_message(const Json& message);
  void notify(const std::string& method, const Json& params);
  base::Result<void> write_line(const std::string& line, const base::CancellationToken& token,
                                std::optional<base::Duration> timeout = std::nullopt);
  // Ends the session: the first text wins, waiting requests get it, the group
  // is ended. `logged` replaces a text that holds the server's own words.
  void fail(std::string why, base::Duration grace, std::string_view logged = {});
  std::string quoted_name() const;

  const std::string server_;
  const Limits limits_;
  int pid_ = -1;

  std::mutex process_m_;
  std::optional<sys::Process> process_;

  std::mutex write_m_;
  sys::Pipe stdin_;
  // Each read only by its own reader.
  sys::Pipe stdout_;
  sys::Pipe stderr_pipe_;

  mutable std::mutex m_;
  std::optional<std::string> failure_;
  std::map<int64_t, base::Sender<Reply>> pending_;
  std::string stderr_;
  int64_t next_id_ = 1;

  std::atomic<bool> tools_changed_{false};
  std::atomic<bool> stopped_{false};
  std::atomic<bool> failing_{false};
  base::CancellationToken leaving_;  // writes and waits for replies
  base::CancellationToken stop_;     // the readers
  base::Task<void> reader_;
  base::Task<void> stderr_reader_;
};

}  // namespace nelvo::tools::mcp
