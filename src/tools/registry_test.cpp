#include "tools/registry.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "support/child.hpp"
#include "support/mcp_fixture.hpp"
#include "sys/fake/fake_desktop.hpp"

namespace nelvo::tools {
namespace {

using namespace std::chrono_literals;
using llm::json;

// A clipboard that answers only when released: a desktop that stalls.
class StalledClipboard : public sys::fake::FakeClipboard {
 public:
  base::Result<std::optional<std::string>> read_text() override {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return released; });
    return std::optional<std::string>("late");
  }
  void release() {
    std::lock_guard lock(m);
    released = true;
    cv.notify_all();
  }
  std::mutex m;
  std::condition_variable cv;
  bool released = false;
};

// Typing that goes on until it is told to stop, and says when it starts and ends.
class EndlessTyping : public sys::KeyInput {
 public:
  base::Result<void> type_text(std::string_view, const base::CancellationToken& token) override {
    started_.first.try_send(true);
    token.wait();
    stopped_.first.try_send(true);
    return base::err(sys::kTypingStopped);
  }
  bool wait_started() { return started_.second.recv_for(20s).has_value(); }
  bool wait_stopped() { return stopped_.second.recv_for(20s).has_value(); }

 private:
  std::pair<base::Sender<bool>, base::Receiver<bool>> started_ = base::channel<bool>(1);
  std::pair<base::Sender<bool>, base::Receiver<bool>> stopped_ = base::channel<bool>(1);
};

struct Registry {
  testing::TempDir home;
  std::shared_ptr<mcp::ServerMap> servers = std::make_shared<mcp::ServerMap>();
  sys::fake::FakeClipboard clipboard;
  ToolRegistry registry{servers, builtins::Desktop{nullptr, &clipboard, nullptr, nullptr, nullptr, {}, 1}};

  void serve(std::vector<config::McpServerPref> prefs) { servers->sync_servers(prefs, testing::test_path(), home.path()); }
};

std::vector<std::string> names(const std::vector<llm::ToolDef>& defs) {
  std::vector<std::string> out;
  for (const auto& d : defs) out.push_back(d.name);
  return out;
}

TEST(ToolsRegistry, OffersBuiltinsMinusDisabledThenEachServersTools) {
  Registry r;
  config::ToolPrefs prefs;
  prefs.disabled = {"notify", "screen_capture"};
  EXPECT_EQ(names(r.registry.list_tool_specs(prefs)),
            (std::vector<std::string>{"clipboard_read", "clipboard_write", "open_url", "open_app", "insert_text",
                                      "window_list"}));
  r.serve({testing::stub_server("stub", {"--page-size", "5"})});
  auto specs = r.registry.list_tool_specs(prefs);
  ASSERT_EQ(specs.size(), 6u + 13u);
  EXPECT_EQ(specs[6].name, "mcp:stub:echo");
  EXPECT_EQ(specs[6].description, "stub tool echo");
  EXPECT_EQ(specs[6].parameters, (json{{"type", "object"}, {"properties", json::object()}}));

  // On the wire every name keeps to the providers' rules, and maps back.
  auto offered = r.registry.offered_tools(prefs);
  EXPECT_EQ(offered.defs[6].name, "mcp__stub__echo");
  EXPECT_EQ(offered.defs[16].name, "mcp__stub__rpc-error");
  EXPECT_EQ(offered.names.full_name("mcp__stub__echo"), "mcp:stub:echo");
}

TEST(ToolsRegistry, GrantsAreTheAllowedList) {
  config::ToolPrefs prefs;
  prefs.allowed = {"window_list", "mcp:fs:read_text_file"};
  EXPECT_TRUE(ToolRegistry::granted(prefs, "window_list"));
  EXPECT_TRUE(ToolRegistry::granted(prefs, "mcp:fs:read_text_file"));
  EXPECT_FALSE(ToolRegistry::granted(prefs, "mcp:fs:write_file"));
  EXPECT_FALSE(ToolRegistry::granted(prefs, "notify"));
}

TEST(ToolsRegistry, RunRoutesByFullName) {
  Registry r;
  r.serve({testing::stub_server("stub")});
  r.clipboard.text = "on the clipboard";
  EXPECT_EQ(r.registry.run("clipboard_read", json::object()).content, "on the clipboard");
  EXPECT_EQ(r.registry.run("mcp:stub:echo", {{"text", "hi"}}).content, "hi");
  struct Case {
    const char* name;
    const char* error;
  } cases[] = {
      {"mcp:stub:nothing", "unknown tool nothing"},
      {"mcp:gone:echo", "mcp server gone is not running"},
      {"mcp:stub", "unknown tool mcp:stub"},
      {"mcp::echo", "unknown tool mcp::echo"},
      {"mcp:stub:", "unknown tool mcp:stub:"},
      {"rm_rf", "unknown tool rm_rf"},
  };
  for (const auto& c : cases) {
    auto out = r.registry.run(c.name, json::object());
    EXPECT_TRUE(out.is_error) << c.name;
    EXPECT_EQ(out.content, c.error) << c.name;
  }
}

TEST(ToolsRegistry, ABuiltinThatStallsGivesUpAtTheLimit) {
  static StalledClipboard stalled;  // outlives the work the registry stopped waiting for
  auto servers = std::make_shared<mcp::ServerMap>();
  ToolRegistry registry(servers, builtins::Desktop{nullptr, &stalled, nullptr, nullptr, nullptr, {}, 1}, 200ms);
  auto out = registry.run("clipboard_read", json::object());
  EXPECT_TRUE(out.is_error);
  EXPECT_EQ(out.content, "tool clipboard_read did not finish within 200 ms");

  base::CancellationToken token;
  token.cancel();
  auto cancelled = registry.run("clipboard_read", json::object(), token);
  EXPECT_EQ(cancelled.content, "the tool call was cancelled");
  stalled.release();
}

// The run's Stop and the time limit both reach the typing, which then ends.
TEST(ToolsRegistry, AStopOrTheLimitStopsTheBuiltinsWork) {
  struct Case {
    base::Duration limit;
    bool stop;
    const char* outcome;
  } cases[] = {
      {200ms, false, "tool insert_text did not finish within 200 ms"},
      {60s, true, "the tool call was cancelled"},
  };
  for (const auto& c : cases) {
    // The job uses them until its typing ends, which the case waits for.
    EndlessTyping keys;
    sys::fake::FakeScreen screen;
    sys::fake::FakeWindow editor;
    editor.info = {2, true, sys::WindowRect{0, 0, 800, 600}, false, 7, std::nullopt};
    editor.title = "Editor";
    screen.windows_top_first = {editor};
    ToolRegistry registry(std::make_shared<mcp::ServerMap>(),
                          builtins::Desktop{nullptr, nullptr, &keys, &screen, nullptr, {}, 1}, c.limit);
    base::CancellationToken run;
    std::thread stopper;
    if (c.stop) {
      stopper = std::thread([&] {
        EXPECT_TRUE(keys.wait_started());
        run.cancel();
      });
    }
    auto out = registry.run("insert_text", {{"text", "a long text"}}, run);
    if (stopper.joinable()) stopper.join();
    EXPECT_TRUE(out.is_error);
    EXPECT_EQ(out.content, c.outcome);
    EXPECT_TRUE(keys.wait_stopped()) << c.outcome;
  }
}

}  // namespace
}  // namespace nelvo::tools
