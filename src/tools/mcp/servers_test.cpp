#include "tools/mcp/servers.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/image.hpp"
#include "support/beacon.hpp"
#include "support/child.hpp"
#include "support/mcp_fixture.hpp"

namespace nelvo::tools::mcp {
namespace {

using namespace std::chrono_literals;
using config::McpServerPref;
using testing::stub_server;
namespace fs = std::filesystem;

class McpServers : public ::testing::Test {
 protected:
  McpServers() {
    quick.start = 2s;
    quick.call = 2s;
    map = std::make_shared<ServerMap>(quick);
  }
  void sync(const std::vector<McpServerPref>& servers) { map->sync_servers(servers, testing::test_path(), home.path()); }
  StatusRow row(const std::vector<McpServerPref>& servers, size_t i) { return map->status_rows(servers).at(i); }
  // The stub's own report of its start.
  Json env_of(const std::string& server) {
    auto out = map->call_tool(server, "env", Json::object());
    EXPECT_FALSE(out.is_error) << out.content;
    return out.is_error ? Json() : Json::parse(out.content);
  }

  Limits quick;
  testing::TempDir home;
  std::shared_ptr<ServerMap> map;
};

TEST_F(McpServers, SyncStartsStopsAndRestartsChangedRows) {
  std::vector<McpServerPref> servers = {stub_server("a", {"--first"}), stub_server("b")};
  sync(servers);
  auto rows = map->status_rows(servers);
  ASSERT_EQ(rows.size(), 2u);
  int a_pid = env_of("a")["pid"].get<int>();
  int b_pid = env_of("b")["pid"].get<int>();
  EXPECT_EQ(rows[0].state, State::Running);
  EXPECT_EQ(rows[0].tools.size(), 13u);
  EXPECT_EQ(to_json(rows[1]).dump().substr(0, 50), R"({"name":"b","state":"running","error":null,"tools")");
  auto live = map->live_tools();
  ASSERT_EQ(live.size(), 26u);
  EXPECT_EQ(live.front().full_name(), "mcp:a:echo");
  EXPECT_EQ(live.back().full_name(), "mcp:b:deafen");

  // b changes its arguments (restarted), a goes (stopped), c comes.
  servers = {stub_server("b", {"--second"}), stub_server("c")};
  sync(servers);
  EXPECT_EQ(env_of("b")["argv"], Json::array({"--second"}));
  EXPECT_TRUE(testing::pid_gone(a_pid));
  EXPECT_TRUE(testing::pid_gone(b_pid));
  EXPECT_TRUE(map->call_tool("a", "echo", Json::object()).is_error);
  EXPECT_EQ(map->call_tool("a", "echo", Json::object()).content, "mcp server a is not running");
  EXPECT_EQ(row(servers, 1).state, State::Running);

  // A row without a server yet reads as stopped.
  EXPECT_EQ(map->status_rows({stub_server("zzz")})[0].state, State::Stopped);
}

TEST_F(McpServers, AFailedServerWaitsForAReloadOrAChange) {
  testing::TempDir bin;
  const std::string program = (fs::path(bin.path()) / "late-server").string();
  std::vector<McpServerPref> servers = {{"late", program, {}, {}}};
  sync(servers);
  StatusRow failed = row(servers, 0);
  EXPECT_EQ(failed.state, State::Failed);
  EXPECT_EQ(failed.error, "mcp server late: the program \"" + program + "\" was not found");

  // The program appears; the same row is not tried again...
  fs::create_symlink(testing::kMcpStub, program);
  sync(servers);
  EXPECT_EQ(row(servers, 0).state, State::Failed);
  // ...until a reload: everything stopped, then synced.
  map->stop_all();
  sync(servers);
  EXPECT_EQ(row(servers, 0).state, State::Running);
}

TEST_F(McpServers, ChildEnvironmentPathAndFolder) {
  const std::string path = "/nowhere/first:" + testing::test_path();
  std::vector<McpServerPref> servers = {stub_server("plain", {}, {{"MCP_STUB_VAR", "from the row"}}),
                                        stub_server("own-path", {}, {{"PATH", testing::test_path() + ":/own"}})};
  map->sync_servers(servers, path, home.path());
  Json plain = env_of("plain");
  EXPECT_EQ(plain["path"], path);
  EXPECT_EQ(plain["var"], "from the row");
  EXPECT_EQ(fs::canonical(plain["cwd"].get<std::string>()), fs::canonical(home.path()));
  Json own = env_of("own-path");
  EXPECT_EQ(own["path"], testing::test_path() + ":/own");
  EXPECT_TRUE(own["var"].is_null());

  // A bare command is found only in absolute PATH entries.
  testing::TempDir cwd_bin;
  fs::create_symlink(testing::kMcpStub, fs::path(cwd_bin.path()) / "stub-here");
  std::vector<McpServerPref> bare = {{"bare", "stub-here", {}, {}}};
  map->sync_servers(bare, "relative/dir:.:" + testing::test_path(), home.path());
  EXPECT_EQ(row(bare, 0).state, State::Failed);
  map->sync_servers(bare, cwd_bin.path() + ":" + testing::test_path(), home.path());
  EXPECT_EQ(row(bare, 0).state, State::Failed) << "same row, still failed";
  map->stop_all();
  map->sync_servers(bare, cwd_bin.path() + ":" + testing::test_path(), home.path());
  EXPECT_EQ(row(bare, 0).state, State::Running);
}

TEST_F(McpServers, ACrashedServerIsFailedWithItsStderrAndLeavesTheToolList) {
  std::vector<McpServerPref> servers = {stub_server("crashy", {"--stderr", "about to fall over"}), stub_server("ok")};
  sync(servers);
  auto crashed = map->call_tool("crashy", "crash", Json::object());
  EXPECT_TRUE(crashed.is_error);
  EXPECT_EQ(crashed.content, "mcp server crashy exited (exit code 3)");
  StatusRow r = row(servers, 0);
  EXPECT_EQ(r.state, State::Failed);
  EXPECT_EQ(r.error, "mcp server crashy exited (exit code 3)\nabout to fall over\n");
  EXPECT_TRUE(r.tools.empty());
  for (const auto& t : map->live_tools()) EXPECT_EQ(t.server, "ok");
  sync(servers);
  EXPECT_EQ(row(servers, 0).state, State::Failed);
  EXPECT_EQ(row(servers, 1).state, State::Running);
}

TEST_F(McpServers, ListChangedRelistsAtTheNextSync) {
  std::vector<McpServerPref> servers = {stub_server("s")};
  sync(servers);
  EXPECT_EQ(map->call_tool("s", "change", Json::object()).content, "changed");
  EXPECT_EQ(map->live_tools().size(), 13u);
  sync(servers);
  auto live = map->live_tools();
  ASSERT_EQ(live.size(), 14u);
  EXPECT_EQ(live.back().full_name(), "mcp:s:added");
}

TEST_F(McpServers, StopAllForTheExitLeavesNoChildAndStartsNothingAfter) {
  std::vector<McpServerPref> servers = {stub_server("one"), stub_server("two")};
  sync(servers);
  std::vector<int> pids;
  for (const char* name : {"one", "two"}) pids.push_back(env_of(name)["pid"].get<int>());
  map->stop_all(true);
  for (int pid : pids) EXPECT_TRUE(testing::pid_gone(pid)) << pid;
  EXPECT_TRUE(map->live_tools().empty());
  EXPECT_EQ(row(servers, 0).state, State::Stopped);
  sync(servers);
  EXPECT_EQ(row(servers, 0).state, State::Stopped);
}

// Servers that stay when their input ends and only note SIGTERM: the last
// stop takes them through SIGTERM to SIGKILL, all at once.
TEST_F(McpServers, TheLastStopTermsEveryServerAtOnce) {
  testing::TempDir dir;
  std::vector<McpServerPref> servers;
  for (const char* name : {"one", "two", "three"}) {
    servers.push_back(stub_server(name, {"--ignore-eof", "--trap-term", (dir / name).string()}));
  }
  sync(servers);
  std::vector<int> pids;
  for (const auto& s : servers) pids.push_back(env_of(s.name)["pid"].get<int>());
  auto started = std::chrono::steady_clock::now();
  map->stop_all(true);
  auto took = std::chrono::steady_clock::now() - started;
  for (size_t i = 0; i < servers.size(); ++i) {
    EXPECT_TRUE(testing::pid_gone(pids[i])) << servers[i].name;
    std::stringstream noted;
    noted << std::ifstream(dir / servers[i].name).rdbuf();
    EXPECT_EQ(noted.str(), "TERM\n") << servers[i].name;
  }
  EXPECT_LE(took, 2500ms);
}

// A relist after list_changed that the server never answers: the stop does
// not wait for it, and the sync that asked gives up with the stop.
TEST_F(McpServers, AStopDoesNotWaitForAHungRelist) {
  testing::Beacon relisting;
  auto patient = std::make_shared<ServerMap>();  // a minute for every later request
  std::vector<McpServerPref> servers = {stub_server("s", {"--hang-relist", relisting.path()})};
  patient->sync_servers(servers, testing::test_path(), home.path());
  EXPECT_EQ(patient->call_tool("s", "change", Json::object()).content, "changed");
  std::thread relist([&] { patient->sync_servers(servers, testing::test_path(), home.path()); });
  auto heard = relisting.wait();
  auto started = std::chrono::steady_clock::now();
  patient->stop_all(true);
  EXPECT_LE(std::chrono::steady_clock::now() - started, 2500ms);
  relist.join();
  EXPECT_LE(std::chrono::steady_clock::now() - started, 2500ms);
  EXPECT_EQ(heard, "relisting");
  EXPECT_TRUE(patient->live_tools().empty());
}

TEST_F(McpServers, ACallerThatGivesUpLeavesTheStartGoingOn) {
  std::vector<McpServerPref> servers = {stub_server("slow", {"--silent"})};
  base::CancellationToken token;
  token.cancel();
  map->sync_servers(servers, testing::test_path(), home.path(), token);
  // The start goes on without the caller; the next sync waits for it and
  // finds it failed (it is not tried again).
  sync(servers);
  StatusRow r = row(servers, 0);
  EXPECT_EQ(r.state, State::Failed);
  EXPECT_EQ(r.error, "mcp server slow did not answer initialize within 2 s");
}

}  // namespace
}  // namespace nelvo::tools::mcp
