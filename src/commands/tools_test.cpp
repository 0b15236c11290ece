#include "commands/tools.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/log.hpp"
#include "config/load.hpp"
#include "lib/commands.hpp"
#include "lib/run.hpp"
#include "support/config_fixture.hpp"
#include "support/mcp_fixture.hpp"

namespace nelvo::commands::tools {
namespace {

using nlohmann::json;

struct ToolsFixture : testing::ConfigFixture {
  ToolsFixture() {
    app.folders.home_dir = dir.path();
    s.mcp_servers = std::make_shared<nelvo::tools::mcp::ServerMap>();
    s.tools = std::make_shared<nelvo::tools::ToolRegistry>(s.mcp_servers, nelvo::tools::builtins::Desktop{});
  }
  void serve(std::vector<nelvo::config::McpServerPref> servers) {
    auto c = live();
    c.mcp.servers = std::move(servers);
    set_live(c);
  }
  // What the next start would read back from the saved file.
  nelvo::config::Config reloaded() { return nelvo::config::load(dir.path()); }
};

TEST(ToolsCommands, TheRowsOfTheCommandTable) {
  struct Row {
    const char* name;
    lib::Mode mode;
  } rows[] = {{"tools_status", lib::Mode::Sync},   {"tool_set_disabled", lib::Mode::Sync},
              {"tool_set_grant", lib::Mode::Sync}, {"mcp_status", lib::Mode::Sync},
              {"mcp_reload", lib::Mode::Async}};
  for (const auto& r : rows) {
    const auto* row = lib::find_command(r.name);
    ASSERT_TRUE(row) << r.name;
    EXPECT_EQ(row->mode, r.mode) << r.name;
    EXPECT_EQ(row->gate, lib::GateRule::None) << r.name;
    EXPECT_NE(row->entry, nullptr) << r.name;
  }
}

TEST(ToolsCommands, StatusListsEveryToolWithItsFlags) {
  ToolsFixture f;
  auto c = f.live();
  c.tools.disabled = {"notify"};
  c.tools.allowed = {"window_list", "mcp:stub:echo"};
  c.mcp.servers = {testing::stub_server("stub")};
  f.set_live(c);
  sync_servers(f.s);
  auto status = f.app.invoke("tools_status");
  ASSERT_TRUE(status) << status.error();
  ASSERT_EQ(status->size(), 8u + 13u);
  // Members in their order (the page hears them so).
  EXPECT_EQ(tools_status(f.s)[0].dump().substr(0, 56), R"({"name":"clipboard_read","description":"Read the text on)");
  auto by_name = [&](const std::string& name) {
    for (const auto& t : *status) {
      if (t["name"] == name) return t;
    }
    return json();
  };
  EXPECT_EQ(by_name("notify")["enabled"], false);
  EXPECT_EQ(by_name("notify")["granted"], false);
  EXPECT_EQ(by_name("window_list")["granted"], true);
  EXPECT_EQ(by_name("mcp:stub:echo")["enabled"], true);
  EXPECT_EQ(by_name("mcp:stub:echo")["granted"], true);
  EXPECT_EQ(by_name("mcp:stub:echo")["parameters"], (json{{"type", "object"}, {"properties", json::object()}}));
}

TEST(ToolsCommands, DisablingTakesBuiltinNamesOnly) {
  ToolsFixture f;
  struct Case {
    const char* name;
    const char* error;
  } refused[] = {
      {"mcp:fs:read_text_file", "mcp tool mcp:fs:read_text_file cannot be disabled — remove its server row instead"},
      {"rm_rf", "unknown tool rm_rf"},
      {"Notify", "unknown tool Notify"},
  };
  for (const auto& c : refused) {
    auto r = f.app.invoke("tool_set_disabled", {{"name", c.name}, {"disabled", true}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_EQ(f.changed_events(), 0u);

  EXPECT_EQ(f.app.invoke("tool_set_disabled", {{"name", "notify"}, {"disabled", true}}).value(), nullptr);
  EXPECT_EQ(f.app.invoke("tool_set_disabled", {{"name", "notify"}, {"disabled", true}}).value(), nullptr);
  EXPECT_EQ(f.reloaded().tools.disabled, std::vector<std::string>{"notify"});
  EXPECT_EQ(f.changed_events(), 2u);
  EXPECT_TRUE(f.app.invoke("tool_set_disabled", {{"name", "notify"}, {"disabled", false}}));
  EXPECT_TRUE(f.live().tools.disabled.empty());
}

TEST(ToolsCommands, GrantsTakeOnlyNamesTheNextLoadKeeps) {
  ToolsFixture f;
  struct Case {
    std::string name;
    bool accepted;
  } cases[] = {
      {"window_list", true},
      {"mcp:fs:read_text_file", true},
      {"mcp:x", true},
      {"mcp:", false},
      {"Window_List", false},  // upper case: the load would drop it
      {"window-list", false},
      {"", false},
      {std::string(64, 'a'), true},
      {std::string(65, 'a'), false},
      {"mcp:" + std::string(60, 's') + ":t", false},  // over 64 bytes
  };
  std::vector<std::string> kept;
  for (const auto& c : cases) {
    auto r = f.app.invoke("tool_set_grant", {{"name", c.name}, {"granted", true}});
    EXPECT_EQ(r.has_value(), c.accepted) << c.name;
    if (c.accepted) {
      kept.push_back(c.name);
    } else {
      EXPECT_EQ(r.error(), "invalid tool name " + c.name);
    }
  }
  EXPECT_EQ(f.live().tools.allowed, kept);
  EXPECT_EQ(f.reloaded().tools.allowed, kept);
  EXPECT_TRUE(f.app.invoke("tool_set_grant", {{"name", "mcp:x"}, {"granted", false}}));
  EXPECT_EQ(f.live().tools.allowed.size(), kept.size() - 1);
  // A failed save changes nothing and announces nothing.
  size_t events = f.changed_events();
  f.break_saves();
  EXPECT_FALSE(f.app.invoke("tool_set_grant", {{"name", "notify"}, {"granted", true}}));
  EXPECT_EQ(f.changed_events(), events);
  EXPECT_EQ(f.live().tools.allowed.size(), kept.size() - 1);
}

TEST(ToolsCommands, AlwaysOnANameThatCannotBeKeptAllowsOnceAndLogs) {
  ToolsFixture f;
  base::log::Capture logs;
  grant_always(f.s, "mcp:stub:echo");
  EXPECT_TRUE(is_granted(f.s, "mcp:stub:echo"));
  const std::string long_name = "mcp:" + std::string(32, 's') + ":" + std::string(40, 't');
  grant_always(f.s, long_name);
  EXPECT_FALSE(is_granted(f.s, long_name));
  EXPECT_EQ(f.reloaded().tools.allowed, std::vector<std::string>{"mcp:stub:echo"});
  EXPECT_TRUE(logs.contains("tool " + long_name + " cannot be remembered as allowed"));
}

TEST(ToolsCommands, McpStatusAndReload) {
  ToolsFixture f;
  f.serve({testing::stub_server("one"), {"broken", "/no/such/program", {}, {}}});
  ASSERT_TRUE(f.app.invoke("mcp_status"));
  EXPECT_EQ(mcp_status(f.s).dump(), R"([{"name":"one","state":"stopped","error":null,"tools":[]},)"
                            R"({"name":"broken","state":"stopped","error":null,"tools":[]}])");
  auto reloaded = f.app.invoke("mcp_reload");
  ASSERT_TRUE(reloaded) << reloaded.error();
  EXPECT_EQ((*reloaded)[0]["state"], "running");
  EXPECT_EQ((*reloaded)[0]["tools"].size(), 13u);
  EXPECT_EQ((*reloaded)[1]["state"], "failed");
  EXPECT_EQ((*reloaded)[1]["error"], "mcp server broken: the program \"/no/such/program\" was not found");
  EXPECT_EQ(f.app.invoke("mcp_status").value(), *reloaded);
}

TEST(ToolsCommands, TheAskRunsSideOfferedGrantedAndRun) {
  ToolsFixture f;
  f.serve({testing::stub_server("stub")});
  sync_servers(f.s);
  auto offered = offered_tools(f.s);
  EXPECT_EQ(offered.names.full_name("mcp__stub__echo"), "mcp:stub:echo");
  EXPECT_EQ(run_tool(f.s, "mcp:stub:echo", {{"text", "back"}}).content, "back");
  EXPECT_FALSE(is_granted(f.s, "mcp:stub:echo"));
}

// What an ask run does with a call to the real filesystem server, up to the
// approval: the wire name maps back, "always" is kept, the file is read.
TEST(ToolsCommands, AnApprovedFilesystemReadAnswersFromTheRealServer) {
  ToolsFixture f;
  testing::TempDir shared;
  std::ofstream(std::filesystem::path(shared.path()) / "todo.txt") << "buy milk\n";
  f.serve({{"fs", testing::mcp_reference_bin("mcp-server-filesystem"), {shared.path()}, {}}});
  sync_servers(f.s);
  auto offered = offered_tools(f.s);
  auto full = offered.names.full_name("mcp__fs__read_text_file");
  ASSERT_EQ(full, "mcp:fs:read_text_file");
  EXPECT_FALSE(is_granted(f.s, *full));
  grant_always(f.s, *full);
  EXPECT_TRUE(is_granted(f.s, *full));
  auto path = std::filesystem::canonical(std::filesystem::path(shared.path()) / "todo.txt").string();
  auto read = run_tool(f.s, *full, {{"path", path}});
  EXPECT_FALSE(read.is_error) << read.content;
  EXPECT_NE(read.content.find("buy milk"), std::string::npos) << read.content;
}

TEST(McpExit, TheExitCleanUpLeavesNoServerProcess) {
  ToolsFixture f;
  f.serve({testing::stub_server("a"), testing::stub_server("b")});
  sync_servers(f.s);
  std::vector<int> pids;
  for (const char* name : {"a", "b"}) {
    auto env = run_tool(f.s, std::string("mcp:") + name + ":env", json::object());
    pids.push_back(json::parse(env.content)["pid"].get<int>());
  }
  lib::on_run_event(f.app.managed, shell::RunEvent::ExitRequested);
  for (int pid : pids) EXPECT_TRUE(testing::pid_gone(pid)) << pid;
  EXPECT_EQ(f.app.invoke("mcp_status").value()[0]["state"], "stopped");
  // The second run (the exit event) finds nothing, and nothing starts afterwards.
  lib::on_run_event(f.app.managed, shell::RunEvent::Exit);
  sync_servers(f.s);
  EXPECT_TRUE(f.s.mcp_servers->live_tools().empty());
}

}  // namespace
}  // namespace nelvo::commands::tools
