#include "lib/app_services.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "base/log.hpp"
#include "commands/providers.hpp"
#include "config/load.hpp"
#include "config/publish.hpp"
#include "platform/account.hpp"
#include "commands/tools.hpp"
#include "support/app_fixture.hpp"
#include "support/ask_fixture.hpp"
#include "support/beacon.hpp"
#include "support/mcp_fixture.hpp"
#include "support/hosted_service.hpp"
#include "sys/data_protection.hpp"
#include "sys/fake/fake_data_protection.hpp"

namespace nelvo::lib {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::HostedService;
using testing::ServiceReply;

// An app with a data directory whose hosted session lives there, protected for one user.
struct HostedApp {
  testing::AppFixture app;
  HostedService service;
  HostedApp() {
    app.manage_with_data();
    platform::replace_session({});
  }
  ~HostedApp() {
    service.release_hangs();
    platform::replace_session({});
  }
};

TEST(DispatchPlatform, SignInWritesTheNewAccountThenResumeMakesItReady) {
  HostedApp t;
  EXPECT_EQ(t.app.invoke("platform_status").value()["logged_in"], false);

  auto reply = t.app.invoke("platform_login", {{"base", t.service.base()}, {"email", "a@example.com"}, {"password", "pw"}});
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(t.app.shell.restarts(), 1);
  auto key = platform::derive_account_key(t.service.base(), HostedService::kAccountId).value();
  auto written = config::load_file(fs::path(t.app.data->path()) / "accounts" / key / "config.toml");
  ASSERT_TRUE(written) << written.error();
  EXPECT_TRUE(written->app.onboarding_done);
  EXPECT_EQ(written->compat.base_url, t.service.base() + "/v1");
  EXPECT_EQ(t.app.invoke("platform_status").value()["logged_in"], true);

  auto resumed = t.app.invoke("platform_resume");
  ASSERT_TRUE(resumed) << resumed.error();
  EXPECT_TRUE(t.app.managed.get().account_ready.load());
  t.app.shell.drain();
  EXPECT_FALSE(t.app.shell.events_named("app:state").empty());
}

// The command's host lives on its task; the gate's step after a sign-out runs
// later on the main thread and must not need it.
TEST(DispatchPlatform, LogoutReconcilesTheGateOnTheMainThreadAfterTheCommand) {
  for (bool posting_fails : {false, true}) {
    HostedApp t;
    ASSERT_TRUE(t.app.invoke("platform_login", {{"base", t.service.base()}, {"email", "a@example.com"}, {"password", "pw"}}));
    ASSERT_TRUE(t.app.invoke("platform_resume"));
    t.app.shell.drain();
    t.app.shell.clear_events();
    t.app.shell.set_fail_posting(posting_fails);
    base::log::Capture logs;
    (void)t.app.invoke("platform_request", {{"action", "logout"}});
    EXPECT_EQ(t.app.shell.restarts(), 2) << posting_fails;
    EXPECT_FALSE(t.app.managed.get().account_ready.load());
    EXPECT_EQ(logs.contains("platform logout: main-thread hop failed: main thread unavailable"), posting_fails);
    t.app.shell.set_fail_posting(false);
    t.app.shell.drain();
    auto gates = t.app.shell.events_named("app:state");
    ASSERT_EQ(gates.size(), posting_fails ? 0u : 1u);
    if (!posting_fails) {
      EXPECT_NE(gates[0].payload["gate"], "main");
    }
  }
}

TEST(DispatchPlatform, DecodingAndRequestsReachTheAccountOperations) {
  HostedApp t;
  auto r = t.app.invoke("platform_public", {{"base", t.service.base()}, {"action", "register"}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("invalid args `payload` for command `platform_public`: ")) << r.error();
  // Signed out: the account request is refused by the operation itself, with its own text.
  r = t.app.invoke("platform_request", {{"action", "wallet"}});
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
  EXPECT_TRUE(t.service.requests_to("GET", "/v1/wallet").empty());
}

TEST(DispatchModels, BuiltInListThenTheCacheAndTheHostedCatalogue) {
  HostedApp t;
  const json builtin = json::array({{{"label", ""}, {"models", {"gpt-4o", "gpt-4o-mini", "o4-mini"}}}});
  base::log::Capture logs;
  EXPECT_EQ(t.app.invoke("model_list_available", {{"provider", "openai"}}).value(), builtin);
  EXPECT_EQ(t.app.invoke("model_list_available", {{"provider", "openai"}}).value(), builtin);
  EXPECT_TRUE(logs.contains("model_list_available openai: fresh fetch -> 1 groups"));
  EXPECT_TRUE(logs.contains("model_list_available openai: cache hit, 1 groups"));
  EXPECT_TRUE(commands::providers::wait_refreshes_idle(t.app.managed.get().model_catalogs, std::chrono::seconds(30)));

  platform::replace_session(testing::hosted_session("tok", "", t.service.base(), "m"));
  t.service.set("GET", "/v1/models", ServiceReply::json(200, {{"data", json::array({{{"id", "m1"}}, {{"x", 1}}, {{"id", "m2"}}})}}));
  EXPECT_EQ(t.app.invoke("model_list_available", {{"provider", "anything"}}).value(),
            json::array({{{"label", "Orlendo"}, {"models", {"m1", "m2"}}}}));
}

TEST(DispatchAgents, StatusFindsAStubAgentAndRefreshesItsCatalogue) {
  testing::AppFixture app;
  app.manage_with_data();
  testing::TempDir bin;
  fs::path codex = fs::path(bin.path()) / "codex";
  std::ofstream(codex) << "#!/bin/sh\necho 'codex-cli 1.2.3'\n";
  fs::permissions(codex, fs::perms::owner_all);
  testing::ScopedEnv path("PATH", bin.path());

  auto reply = app.invoke("agents_status");
  ASSERT_TRUE(reply) << reply.error();
  ASSERT_EQ(reply->size(), 6u);
  EXPECT_EQ((*reply)[1]["id"], "codex");
  EXPECT_EQ((*reply)[1]["installed"], true);
  EXPECT_EQ((*reply)[1]["version"], "codex-cli 1.2.3");
  EXPECT_EQ((*reply)[0]["installed"], false);
  auto& s = app.managed.get();
  ASSERT_TRUE(commands::providers::wait_refreshes_idle(s.model_catalogs, std::chrono::seconds(60)));
  std::lock_guard lock(s.model_catalogs.lock);
  EXPECT_TRUE(s.model_catalogs.model_catalogs.contains("codex"));
  EXPECT_TRUE(app.shell.events_named("agents:status").empty());
}

// A question whose answer calls the real filesystem server: the call is
// approved with "always", the file's text goes back to the model, and the
// grant is kept.
TEST(ToolsAsk, AnApprovedFilesystemReadAnswersFromTheRealServer) {
  testing::AskApp t;
  auto& s = t.state();
  s.config_publisher = std::make_shared<config::Publisher>(t.app.shell);
  t.app.folders.home_dir = t.app.data->path();
  s.ask_tools = std::make_shared<AppToolHost>(s);
  testing::TempDir shared;
  std::ofstream(fs::path(shared.path()) / "list.txt") << "buy milk\n";
  const std::string file = fs::canonical(fs::path(shared.path()) / "list.txt").string();
  t.app.configure([&](config::Config& c) {
    c.mcp.servers = {{"fs", testing::mcp_reference_bin("mcp-server-filesystem"), {shared.path()}, {}}};
  });
  t.llm.route("POST", "/v1/chat/completions", [file](const testing::RecordedRequest& r) {
    auto has = [&](const char* needle) { return r.body.find(needle) != std::string::npos; };
    if (has("Name this conversation")) return testing::Reply::sse(testing::chat_stream({"t"}));
    if (has("\"role\":\"tool\"")) return testing::Reply::sse(testing::chat_stream({"milk, it says"}));
    return testing::Reply::sse(
        testing::tool_call_stream("call-1", "mcp__fs__read_text_file", json{{"path", file}}.dump()));
  });
  ASSERT_TRUE(t.send({{"text", "what is on my list?"}}).value());
  auto asked = t.app.shell.wait_event("ask:tool", std::chrono::seconds(30));
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->payload["tool"], "mcp:fs:read_text_file");
  ASSERT_TRUE(t.app.invoke("ask_tool_respond", {{"run", 1}, {"callId", "call-1"}, {"decision", "always"}}));
  ASSERT_TRUE(t.settle());
  EXPECT_EQ(t.payloads("ask:done").at(0)["full"], "milk, it says");
  bool answered = false;
  for (const auto& body : t.chat_requests()) {
    for (const auto& m : body["messages"]) {
      if (m["role"] == "tool") {
        answered = true;
        EXPECT_EQ(m["tool_call_id"], "call-1");
        EXPECT_NE(m["content"].get<std::string>().find("buy milk"), std::string::npos) << m.dump();
      }
    }
  }
  EXPECT_TRUE(answered);
  EXPECT_EQ(s.read_config([](const config::Config& c) { return c.tools.allowed; }), std::vector<std::string>{"mcp:fs:read_text_file"});
}

// A server that never answers its start holds the first question of a run
// for the start limit (30 s), unless the user stops it.
TEST(ToolsAsk, AStopFreesAQuestionThatWaitsForAServersStart) {
  testing::AskApp t;
  auto& s = t.state();
  t.app.folders.home_dir = t.app.data->path();
  s.ask_tools = std::make_shared<AppToolHost>(s);
  testing::Beacon requests;
  t.app.configure([&](config::Config& c) {
    c.mcp.servers = {testing::stub_server("mute", {"--silent", "--requests", requests.path()})};
  });
  t.answer_with(testing::Reply::sse(testing::chat_stream({"too late"})));
  ASSERT_TRUE(t.send({{"text", "hello"}}).value());
  ASSERT_EQ(requests.wait(), "initialize");
  auto session = t.app.int_of("SELECT id FROM sessions").value();
  ASSERT_TRUE(t.app.invoke("ask_stop", {{"sessionId", session}}));
  ASSERT_TRUE(t.settle());
  EXPECT_EQ(t.ask_events().back(), "ask:state idle");
  EXPECT_TRUE(t.payloads("ask:done").empty());
  // The start goes on without the question.
  EXPECT_EQ(commands::tools::mcp_status(s)[0]["state"], "starting");
}

}  // namespace
}  // namespace nelvo::lib
