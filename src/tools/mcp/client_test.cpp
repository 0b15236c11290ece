#include "tools/mcp/client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/image.hpp"
#include "base/log.hpp"
#include "support/beacon.hpp"
#include "support/child.hpp"
#include "support/mcp_fixture.hpp"
#include "tools/mcp/servers.hpp"

namespace nelvo::tools::mcp {
namespace {

using namespace std::chrono_literals;
using testing::stub_server;

struct StubClient {
  testing::TempDir home;
  std::shared_ptr<Client> client;

  explicit StubClient(std::vector<std::string> args, Limits limits = {}) {
    auto spec = spawn_spec(stub_server("stub", std::move(args)), testing::test_path(), home.path());
    EXPECT_TRUE(spec) << spec.error();
    client = Client::start("stub", *spec, limits);
  }
  // What the stub heard: its initialize parameters and the notifications.
  Json heard() {
    auto notes = client->call_tool("notes", Json::object());
    EXPECT_FALSE(notes.is_error) << notes.content;
    return Json::parse(notes.content);
  }
};

TEST(McpClient, HandshakeListsAndCalls) {
  StubClient stub({});
  ASSERT_FALSE(stub.client->failure()) << *stub.client->failure();
  auto tools = stub.client->list_tools();
  ASSERT_TRUE(tools) << tools.error();
  ASSERT_EQ(tools->size(), 13u);
  EXPECT_EQ((*tools)[0].name, "echo");
  EXPECT_EQ((*tools)[0].description, "stub tool echo");
  EXPECT_EQ((*tools)[0].input_schema, (Json{{"type", "object"}, {"properties", Json::object()}}));

  auto echoed = stub.client->call_tool("echo", {{"text", "Grüße, 世界"}});
  EXPECT_EQ(echoed.content, "Grüße, 世界");
  EXPECT_FALSE(echoed.is_error);

  Json heard = stub.heard();
  EXPECT_EQ(heard["init"], (Json{{"protocolVersion", "2025-06-18"},
                                 {"capabilities", Json::object()},
                                 {"clientInfo", {{"name", "orlendo"}, {"version", NELVO_VERSION}}}}));
  EXPECT_EQ(heard["notes"], (Json::array({{{"method", "notifications/initialized"}, {"params", nullptr}}})));
}

TEST(McpClient, ListingFollowsCursorsKeepsTheFirstOfARepeatedNameAndStopsAtTheLimit) {
  struct Case {
    std::vector<std::string> args;
    size_t tools;
    const char* last;
  } cases[] = {
      {{"--page-size", "2", "--extra-tools", "5"}, 18, "filler-5"},
      {{"--repeat-echo"}, 13, "deafen"},                      // echo twice on one page
      {{"--repeat-echo", "--page-size", "3"}, 13, "deafen"},  // and on another page
  };
  for (const auto& c : cases) {
    StubClient paged(c.args);
    auto tools = paged.client->list_tools();
    ASSERT_TRUE(tools) << tools.error();
    ASSERT_EQ(tools->size(), c.tools) << c.args.back();
    EXPECT_EQ(tools->back().name, c.last);
    EXPECT_EQ(tools->front().name, "echo");
    EXPECT_EQ(tools->front().description, "stub tool echo");
    EXPECT_EQ(std::count_if(tools->begin(), tools->end(), [](const Tool& t) { return t.name == "echo"; }), 1);
  }

  StubClient endless({"--endless-pages", "--page-size", "1"});
  auto forever = endless.client->list_tools();
  ASSERT_FALSE(forever);
  EXPECT_EQ(forever.error(), "mcp server stub lists more than 100 pages of tools");
}

TEST(McpClient, ResultShapes) {
  StubClient stub({"--only", "this", "arg"});
  auto env = stub.client->call_tool("env", Json::object());
  EXPECT_FALSE(env.is_error);
  Json structured = Json::parse(env.content);
  EXPECT_EQ(structured["argv"], (Json{"--only", "this", "arg"}));

  auto failed = stub.client->call_tool("fail", Json::object());
  EXPECT_TRUE(failed.is_error);
  EXPECT_EQ(failed.content, "it went wrong");

  auto refused = stub.client->call_tool("rpc-error", Json::object());
  EXPECT_TRUE(refused.is_error);
  EXPECT_EQ(refused.content, "bad arguments");

  // PNG in, JPEG out; the second image cannot travel and says so.
  auto image = stub.client->call_tool("image", Json::object());
  EXPECT_FALSE(image.is_error);
  EXPECT_EQ(image.content, "a red square\n[a further image was left out]");
  ASSERT_TRUE(image.image);
  EXPECT_EQ(base::image::jpeg_size(*image.image).value(), (base::image::Size{4, 2}));

  // Arguments that are no object go out as {}.
  EXPECT_EQ(stub.client->call_tool("echo", Json::array({1, 2})).content, "");
}

TEST(McpClient, AcceptsTheThreeProtocolVersions) {
  for (const char* version : {"2024-11-05", "2025-03-26", "2025-06-18"}) {
    StubClient stub({"--protocol", version});
    EXPECT_FALSE(stub.client->failure()) << version;
  }
  StubClient future({"--protocol", "2099-01-01"});
  ASSERT_TRUE(future.client->failure());
  EXPECT_EQ(*future.client->failure(), "mcp server stub speaks protocol version \"2099-01-01\", which is not supported");
  EXPECT_TRUE(testing::pid_gone(future.client->pid()));

  // The status shows what the server said; the log only its start.
  base::log::Capture logs;
  const std::string rambling = "2099-01-01 and " + std::string(5000, 'z');
  StubClient odd({"--protocol", rambling});
  ASSERT_TRUE(odd.client->failure());
  EXPECT_EQ(*odd.client->failure(), "mcp server stub speaks protocol version \"" + rambling + "\", which is not supported");
  EXPECT_TRUE(logs.contains("mcp server stub speaks protocol version \"2099-01-01 and z…\", which is not supported"));
  EXPECT_FALSE(logs.contains("zzzz"));
}

TEST(McpClient, ServerFaultsEndTheSessionWithATextAndNoProcess) {
  base::log::Capture logs;
  // Only the silent server waits out the short limit; the others get a long
  // one, so a loaded machine does not turn their fault into a timeout.
  Limits quick;
  quick.start = 300ms;
  quick.call = 300ms;
  quick.max_line = 64 * 1024;
  Limits patient = quick;
  patient.start = 20s;
  patient.call = 20s;
  struct Case {
    std::vector<std::string> args;
    const char* tool;  // called after a good start; none for start faults
    Json arguments;
    const char* failure;
  } cases[] = {
      {{"--silent"}, nullptr, {}, "mcp server stub did not answer initialize within 300 ms"},
      {{"--junk-at-start"}, nullptr, {}, "mcp server stub wrote a line that is not JSON-RPC"},
      {{"--refuse-init"}, nullptr, {}, "mcp server stub refused initialize: not today"},
      {{}, "crash", Json::object(), "mcp server stub exited (exit code 3)"},
      {{}, "junk", Json::object(), "mcp server stub wrote a line that is not JSON-RPC"},
      {{}, "oversize", {{"bytes", 100 * 1024}}, "mcp server stub wrote a line longer than 64 KiB"},
  };
  for (const auto& c : cases) {
    const bool silent = c.args == std::vector<std::string>{"--silent"};
    StubClient stub(c.args, silent ? quick : patient);
    if (c.tool) {
      ASSERT_FALSE(stub.client->failure());
      auto outcome = stub.client->call_tool(c.tool, c.arguments);
      EXPECT_TRUE(outcome.is_error);
      EXPECT_EQ(outcome.content, c.failure);
    }
    ASSERT_TRUE(stub.client->failure());
    EXPECT_EQ(*stub.client->failure(), c.failure);
    EXPECT_TRUE(testing::pid_gone(stub.client->pid())) << c.failure;
    // Later requests fail at once with the same text.
    EXPECT_EQ(stub.client->call_tool("echo", Json::object()).content, c.failure);
  }
  // The server's own words reach the status, never the log.
  EXPECT_TRUE(logs.contains("mcp server stub refused initialize"));
  EXPECT_FALSE(logs.contains("not today"));
}

TEST(McpClient, ACallOverTheLimitIsCancelledAndTheSessionGoesOn) {
  Limits quick;
  quick.call = 300ms;
  StubClient stub({}, quick);
  auto hung = stub.client->call_tool("hang", Json::object());
  EXPECT_TRUE(hung.is_error);
  EXPECT_EQ(hung.content, "mcp server stub did not answer tools/call within 300 ms");
  EXPECT_FALSE(stub.client->failure());
  Json notes = stub.heard()["notes"];
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[1]["method"], "notifications/cancelled");
  EXPECT_EQ(notes[1]["params"]["reason"], "timed out");
  EXPECT_TRUE(notes[1]["params"]["requestId"].is_number_integer());
}

TEST(McpClient, OnlyARequestThatWentOutIsCancelled) {
  StubClient stub({});
  // A caller that gives up once the server has the call cancels it.
  testing::Beacon hung;
  base::CancellationToken token;
  std::thread canceller([&] {
    EXPECT_TRUE(hung.wait());
    token.cancel();
  });
  auto cancelled = stub.client->call_tool("hang", {{"beacon", hung.path()}}, token);
  canceller.join();
  EXPECT_TRUE(cancelled.is_error);
  EXPECT_EQ(cancelled.content, "the request was cancelled");
  // One that gave up before sends nothing at all.
  auto never = stub.client->call_tool("echo", {{"text", "unsent"}}, token);
  EXPECT_EQ(never.content, "the request was cancelled");
  EXPECT_FALSE(stub.client->failure());

  Json heard = stub.heard();
  EXPECT_EQ(heard["calls"], (Json{"hang", "notes"}));
  ASSERT_EQ(heard["notes"].size(), 2u);
  EXPECT_EQ(heard["notes"][1]["method"], "notifications/cancelled");
  EXPECT_EQ(heard["notes"][1]["params"]["reason"], "cancelled");
}

// A call in flight when its server is stopped (a reload, an edited server)
// ends with the stop as its reason and asks the server to cancel nothing.
TEST(McpClient, ACallInFlightOnAStoppedServerSaysItWasStopped) {
  testing::TempDir dir;
  const std::string notes = (dir / "notes").string();
  StubClient stub({"--notes", notes});
  ASSERT_FALSE(stub.client->failure()) << *stub.client->failure();
  int pid = stub.client->pid();
  testing::Beacon hung;
  std::thread stopper([&] {
    EXPECT_TRUE(hung.wait());
    stub.client->stop();
  });
  auto stopped = stub.client->call_tool("hang", {{"beacon", hung.path()}});
  stopper.join();
  EXPECT_TRUE(stopped.is_error);
  EXPECT_EQ(stopped.content, "mcp server stub was stopped");
  EXPECT_TRUE(testing::pid_gone(pid));
  // The stub has read all its input by the time it is gone.
  std::stringstream heard;
  heard << std::ifstream(notes).rdbuf();
  EXPECT_EQ(heard.str(), "notifications/initialized\n");
}

TEST(McpClient, AServerThatStopsReadingCannotHoldACall) {
  Limits quick;
  quick.call = 300ms;
  StubClient stub({}, quick);
  EXPECT_EQ(stub.client->call_tool("deafen", Json::object()).content, "deaf");
  int pid = stub.client->pid();
  auto blocked = stub.client->call_tool("echo", {{"text", std::string(1 << 20, 'x')}});
  EXPECT_TRUE(blocked.is_error);
  EXPECT_EQ(blocked.content, "mcp server stub stopped reading its input: timed out");
  // Part of that line went out, so no later line could be read: the session is over.
  ASSERT_TRUE(stub.client->failure());
  EXPECT_EQ(*stub.client->failure(), "mcp server stub stopped reading its input: timed out");
  EXPECT_TRUE(testing::pid_gone(pid));
}

// A server that stays when its input ends and only notes SIGTERM: the stop
// goes on to SIGTERM and then SIGKILL, within about two stop limits.
TEST(McpClient, StopEndsInputThenTermsThenKillsTheGroup) {
  testing::TempDir dir;
  const std::string signals = (dir / "signals").string();
  StubClient stub({"--ignore-eof", "--trap-term", signals});
  ASSERT_FALSE(stub.client->failure()) << *stub.client->failure();
  int pid = stub.client->pid();
  auto started = std::chrono::steady_clock::now();
  stub.client->stop();
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_TRUE(testing::pid_gone(pid));
  std::stringstream noted;
  noted << std::ifstream(signals).rdbuf();
  EXPECT_EQ(noted.str(), "TERM\n");
  EXPECT_LE(took, 2500ms);
}

TEST(McpClient, AnswersServerRequestsBeforeItsOwnReplies) {
  StubClient stub({"--requests-first"});
  ASSERT_FALSE(stub.client->failure()) << *stub.client->failure();
  auto answered = stub.client->call_tool("answers", Json::object());
  Json answers = Json::parse(answered.content);
  // Two asked before initialize was answered, two during the call.
  ASSERT_EQ(answers.size(), 4u);
  EXPECT_EQ(answers[0]["result"], Json::object());
  EXPECT_EQ(answers[1]["error"]["code"], -32601);
  EXPECT_EQ(answers[2]["result"], Json::object());
  EXPECT_EQ(answers[3]["error"]["code"], -32601);
  EXPECT_EQ(answers[3]["id"], answers[2]["id"].get<int>() + 1);
}

TEST(McpClient, StopKeepsTheStderrTailAndEndsTheProcess) {
  StubClient stub({"--stderr", "something went " + std::string(5000, 'x') + " wrong"});
  ASSERT_FALSE(stub.client->failure());
  int pid = stub.client->pid();
  stub.client->stop();
  EXPECT_TRUE(testing::pid_gone(pid));
  EXPECT_EQ(*stub.client->failure(), "mcp server stub was stopped");
  std::string tail = stub.client->stderr_tail();
  EXPECT_EQ(tail.size(), 4096u);
  EXPECT_TRUE(tail.ends_with("xxx wrong\n"));
  EXPECT_EQ(stub.client->call_tool("echo", Json::object()).content, "mcp server stub was stopped");
  stub.client->stop();
}

}  // namespace
}  // namespace nelvo::tools::mcp
