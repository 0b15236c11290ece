#include "lib/setup.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "platform/account.hpp"
#include "platform/session.hpp"
#include "support/app_fixture.hpp"
#include "lib/app.hpp"
#include "lib/run.hpp"
#include "shell/headless/headless_shell.hpp"
#include "sherpa_models/manager.hpp"
#include "support/child.hpp"
#include "support/hosted_service.hpp"
#include "sys/data_protection.hpp"
#include "sys/fake/fake_data_protection.hpp"
#include "sys/fake/fake_folders.hpp"
#include "sys/fake/fake_message_box.hpp"

namespace nelvo::lib {
namespace {

namespace fs = std::filesystem;
using Calls = std::vector<std::string>;

class Setup : public ::testing::Test {
 protected:
  SetupDeps deps() {
    return SetupDeps{folders_, app_.managed, app_.service_refs(), [this] { return exe_; }, nullptr, nullptr, {}};
  }
  void TearDown() override {
    // The agent probe holds the shell until it has announced its statuses.
    if (app_.services.called("privacy::spawn_status_refresh")) {
      EXPECT_TRUE(app_.shell.wait_event("agents:status", std::chrono::seconds(30)));
    }
    // The start's resume of a stored session holds the shell until it has answered.
    EXPECT_TRUE(app_.managed.shell_work().close(std::chrono::seconds(30)));
    platform::replace_session({});
  }
  base::Result<void> run() {
    auto d = deps();
    return run_setup(app_.shell, d);
  }
  testing::TempDir dir_;
  testing::ScopedEnv env_{"ORLENDO_DATA_DIR", dir_.path()};
  sys::fake::FakeFolders folders_;
  testing::AppFixture app_;
  std::optional<fs::path> exe_ = fs::path("/opt/orlendo/orlendo");
};

TEST_F(Setup, SignedOutRunsEveryStepInOrder) {
  ASSERT_TRUE(run());
  EXPECT_EQ(app_.services.calls(),
            (Calls{"privacy::request_capture_protection true", "windows::create_startup_windows #3a7294",
                   "privacy::check_capture_protection", "privacy::spawn_status_refresh", "deeplink::listen",
                   "tray::register_handler", "hotkey::register_from_config", "mouse_bindings::start 0",
                   "windows::pool::show_prefs onboarding"}));
  EXPECT_EQ(app_.shell.asset_directories(),
            (std::vector<std::string>{(fs::path(dir_.path()) / "audios").string(),
                                      (fs::path(dir_.path()) / "attachments").string()}));
  EXPECT_FALSE(fs::exists(fs::path(dir_.path()) / "audios"));
  EXPECT_TRUE(fs::exists(fs::path(dir_.path()) / "nelvo.db"));
  auto& s = app_.managed.get();
  EXPECT_EQ(s.read_gate(), state::Gate::NeedsPermission);
  EXPECT_EQ(s.whisper_cli, fs::path("/opt/orlendo/whisper-cli"));
  EXPECT_EQ(s.account_dir, fs::path(dir_.path()));
  auto gates = app_.shell.events_named("app:state");
  ASSERT_EQ(gates.size(), 1u);
  EXPECT_EQ(gates[0].payload["gate"], "needs_permission");
  // The session commands work on the opened database.
  EXPECT_EQ(app_.invoke("session_list").value(), nlohmann::json::array());
}

TEST_F(Setup, SignedInUsesTheAccountFolderAndTheHostedPreset) {
  const std::string key(32, 'a');
  // Stored protected, as a sign-in leaves it; setup opens it through the same protection.
  ASSERT_TRUE(platform::store_session({folders_, app_.protection},
                                      testing::hosted_session("tok", key, "http://127.0.0.1:9", "m1")));
  platform::replace_session({});
  load_hosted_session(folders_, app_.protection);
  auto r = run();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(platform::current_session().token, "tok");
  auto& s = app_.managed.get();
  EXPECT_EQ(s.account_dir, fs::path(dir_.path()) / "accounts" / key);
  EXPECT_TRUE(fs::exists(s.account_dir / "nelvo.db"));
  EXPECT_TRUE(s.read_config([](const config::Config& c) { return c.app.onboarding_done; }));
  // Not yet confirmed by the service: the workspace stays closed.
  EXPECT_EQ(s.read_gate(), state::Gate::NeedsPermission);
}

// A stored session is resumed once, from set-up on, while the pages load:
// the sign-in view's call as it mounts gets that answer, whether it comes
// before the answer (and waits) or after it, and sends nothing; a reconnect
// asks the service again (a rejected token, cleared, leaves nothing to ask).
struct StartCase {
  const char* name;
  int status;        // of GET /me
  bool mount_first;  // the mount call comes while the request is on its way
  bool ready;        // the account is ready after the answer
  const char* error;  // the mount call's error text, if any
};

class SetupResume : public Setup, public ::testing::WithParamInterface<StartCase> {};

TEST_P(SetupResume, TheMountCallTakesTheStartsOwnResume) {
  const StartCase& c = GetParam();
  testing::HostedService service;
  using testing::HostedService;
  testing::ServiceReply reply = c.status == 200 ? testing::ServiceReply::json(200, {{"id", HostedService::kAccountId}})
                                                : testing::ServiceReply(c.status, "{}");
  testing::ServiceReply held = reply;
  held.hang = c.mount_first;
  service.set("GET", "/v1/me", held);
  auto key = platform::derive_account_key(service.base(), HostedService::kAccountId).value();
  ASSERT_TRUE(platform::store_session({folders_, app_.protection},
                                      testing::hosted_session(HostedService::kToken, key, service.base(), "model-a")));
  load_hosted_session(folders_, app_.protection);

  ASSERT_TRUE(run());
  // Asked by set-up itself: no page has called yet.
  ASSERT_TRUE(service.wait_requests(1, std::chrono::seconds(20)));
  auto& s = app_.managed.get();
  auto mount = [&] { return app_.invoke("platform_resume", nlohmann::json::object(), "prefs"); };
  std::future<base::Result<nlohmann::json>> mounted;
  if (c.mount_first) {
    mounted = std::async(std::launch::async, mount);
    EXPECT_EQ(mounted.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout)
        << "answered before the service did";
    service.set("GET", "/v1/me", reply);  // what the held request answers once let go
    service.release_hangs();
  } else {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (s.start_resume.resuming() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    ASSERT_FALSE(s.start_resume.resuming()) << "the start's resume did not end";
    mounted = std::async(std::launch::deferred, mount);
  }
  auto answer = mounted.get();
  if (c.error) {
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), c.error);
  } else {
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["logged_in"], c.ready) << answer->dump();
  }
  EXPECT_EQ(service.requests_to("GET", "/v1/me").size(), 1u) << "the mount call asked again";
  EXPECT_EQ(s.account_ready.load(), c.ready);
  app_.shell.drain();
  EXPECT_EQ(s.read_gate() == state::Gate::Main, c.ready);

  service.set("GET", "/v1/me", testing::ServiceReply::json(200, {{"id", HostedService::kAccountId}}));
  auto again = app_.invoke("platform_resume", nlohmann::json::object(), "prefs");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(service.requests_to("GET", "/v1/me").size(), c.status == 401 ? 1u : 2u);
  EXPECT_EQ((*again)["logged_in"], c.status != 401);
}

INSTANTIATE_TEST_SUITE_P(Answers, SetupResume,
                         ::testing::Values(StartCase{"AcceptedWhileTheCallWaits", 200, true, true, nullptr},
                                           StartCase{"AcceptedBeforeTheCall", 200, false, true, nullptr},
                                           StartCase{"Rejected", 401, true, false, nullptr},
                                           StartCase{"Failed", 500, false, false, "暂时无法验证账号，请稍后重试"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Setup, WarningStepsDoNotStopIt) {
  app_.services.fail_protection_request = "no compositor";
  app_.services.fail_protection_check = "gone";
  app_.services.fail_hotkeys = "grab failed";
  app_.services.fail_side_buttons = "无法启动侧键监听线程。";
  std::ofstream(fs::path(dir_.path()) / "config.toml") << "[mouse_bindings]\nxbutton1 = \"capture\"\nxbutton2 = \"capture\"\n";
  base::log::Capture logs;
  ASSERT_TRUE(run());
  for (const char* text : {"startup capture protection request failed: no compositor",
                           "startup capture protection check failed: gone", "startup hotkey registration failed: grab failed",
                           "mouse bindings: 无法启动侧键监听线程。"}) {
    EXPECT_TRUE(logs.contains(text)) << text;
  }
  EXPECT_EQ(app_.managed.get().side_buttons->enabled_mask.load(), 3);
  EXPECT_TRUE(app_.services.called("windows::pool::show_prefs onboarding"));
}

TEST_F(Setup, TheAgentProbeAnnouncesEveryAgentAfterTheWindows) {
  testing::TempDir bin;
  testing::ScopedEnv path("PATH", bin.path());
  ASSERT_TRUE(run());
  auto event = app_.shell.wait_event("agents:status", std::chrono::seconds(30));
  ASSERT_TRUE(event);
  std::vector<std::string> ids;
  for (const auto& status : event->payload) ids.push_back(status["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"claude-code", "codex", "opencode", "gemini-cli", "devin", "pi"}));
  EXPECT_EQ(event->payload[0]["installed"], false);
  EXPECT_EQ(shellenv::resolved_path_if_ready(app_.managed.get().shell_env), std::optional<std::string>(bin.path()));
}

TEST_F(Setup, UnverifiedProtectionIsAWarning) {
  app_.services.protection_unverified = true;
  base::log::Capture logs;
  ASSERT_TRUE(run());
  EXPECT_TRUE(logs.contains("startup capture protection could not be verified"));
}

TEST_F(Setup, WindowsAndDatabaseFailuresAreFatal) {
  app_.services.fail_windows = "cannot build bar";
  auto r = run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "cannot build bar");
  EXPECT_FALSE(app_.services.called("privacy::check_capture_protection"));
  EXPECT_TRUE(app_.shell.events_named("agents:status").empty());

  testing::TempDir other;
  testing::ScopedEnv env("ORLENDO_DATA_DIR", other.path());
  fs::create_directory(fs::path(other.path()) / "nelvo.db");
  testing::AppFixture fresh;
  SetupDeps d{folders_, fresh.managed, fresh.service_refs(), [] { return std::optional<fs::path>(); }, nullptr, nullptr, {}};
  r = run_setup(fresh.shell, d);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
  EXPECT_EQ(fresh.managed.try_get(), nullptr);
  EXPECT_TRUE(fresh.services.calls().empty());
}

// A recordings folder that cannot be allowed (a link that loops) ends setup
// with the scope's error, before the database is opened.
TEST_F(Setup, AnAssetFolderThatCannotBeAllowedIsFatal) {
  fs::path audios = fs::path(dir_.path()) / "audios";
  fs::create_directory_symlink(audios, audios);
  auto r = run();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("Too many levels of symbolic links"), std::string::npos) << r.error();
  EXPECT_FALSE(fs::exists(fs::path(dir_.path()) / "nelvo.db"));
  EXPECT_EQ(app_.managed.try_get(), nullptr);
}

TEST_F(Setup, RegisteringTwiceKeepsTheFirstRecord) {
  auto& first = app_.manage();
  ASSERT_TRUE(run());
  EXPECT_EQ(&app_.managed.get(), &first);
}

TEST(SetupWhisper, TheTargetNamedProgramWinsWhenItIsAFile) {
  testing::TempDir dir;
  fs::path exe = fs::path(dir.path()) / "orlendo";
  fs::path named = fs::path(dir.path()) / "whisper-cli-x86_64-unknown-linux-gnu";
  EXPECT_EQ(find_whisper_cli(exe), fs::path(dir.path()) / "whisper-cli");
  fs::create_directory(named);
  EXPECT_EQ(find_whisper_cli(exe), fs::path(dir.path()) / "whisper-cli");
  fs::remove(named);
  std::ofstream(named) << "#!/bin/sh\n";
  EXPECT_EQ(find_whisper_cli(exe), named);
  EXPECT_EQ(find_whisper_cli(std::nullopt), std::nullopt);
  EXPECT_EQ(find_whisper_cli(fs::path("orlendo")), std::nullopt);
}

TEST(VoiceModelsSetup, AChildSetupRunBuildsBothStoresAndDeletesTheirLeftovers) {
  testing::TempDir dir;
  fs::path whisper = fs::path(dir.path()) / "models" / "whisper" / "models";
  fs::path sherpa = fs::path(dir.path()) / "models" / "sherpa" / "models";
  for (const auto& p : {whisper / "ggml-base.bin.tmp", whisper / "ggml-base.bin", sherpa / "punct-en" / "bpe.vocab.tmp",
                        sherpa / "sense-voice" / "tokens.txt.tmp", sherpa / "punct-en" / "bpe.vocab"}) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
  }
  int code = testing::run_forked([&] {
    setenv("ORLENDO_DATA_DIR", dir.path().c_str(), 1);
    setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
    setenv("PATH", dir.path().c_str(), 1);  // no agent programs to probe
    sys::fake::FakeFolders folders;
    testing::AppFixture app;
    SetupDeps deps{folders, app.managed, app.service_refs(), [] { return std::optional<fs::path>(); }, nullptr, nullptr, {}};
    if (!run_setup(app.shell, deps)) return 2;
    auto& s = app.managed.get();
    if (!s.whisper_models || !s.sherpa_models) return 3;
    if (s.whisper_models->root != fs::path(dir.path()) / "models" / "whisper" / "models") return 4;
    if (!s.whisper_models->app.get() || !s.sherpa_models->app.get()) return 5;
    return 0;
  });
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(fs::exists(whisper / "ggml-base.bin.tmp"));
  EXPECT_FALSE(fs::exists(sherpa / "punct-en" / "bpe.vocab.tmp"));
  EXPECT_FALSE(fs::exists(sherpa / "sense-voice" / "tokens.txt.tmp"));
  EXPECT_TRUE(fs::exists(whisper / "ggml-base.bin"));
  EXPECT_TRUE(fs::exists(sherpa / "punct-en" / "bpe.vocab"));
}

TEST(SetupFatal, ADatabaseFailureEndsTheProgramWith101AndTheCrashLog) {
  testing::TempDir dir;
  fs::create_directory(fs::path(dir.path()) / "nelvo.db");
  // The whole start-up in a child process, on the headless shell: a real
  // window shell would show the failure box and wait for a click.
  int code = testing::run_forked([&] {
    setenv("ORLENDO_DATA_DIR", dir.path().c_str(), 1);
    setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);  // the protection key file stays in the test folder
    sys::fake::FakeFolders folders;
    sys::fake::FakeMessageBox box;
    RunDeps deps{folders, box, managed_state(), [] {}, [] { return std::optional<WebkitVersion>(WebkitVersion{2, 44}); },
                 [] { return std::shared_ptr<const shell::Context>(); },
                 [](std::shared_ptr<const shell::Context>) -> base::Result<std::unique_ptr<shell::Shell>> {
                   return std::unique_ptr<shell::Shell>(new shell::headless::HeadlessShell());
                 },
                 setup, invoke_handler};
    return run_with(deps);
  });
  EXPECT_EQ(code, 101);
  auto log = base::read_file(fs::path(dir.path()) / "crash.log");
  ASSERT_TRUE(log) << log.error();
  EXPECT_TRUE(log->starts_with("Orlendo failed to start: ")) << *log;
  EXPECT_NE(log->find("Failed to setup app: "), std::string::npos) << *log;
  EXPECT_TRUE(log->ends_with("\n"));
}

}  // namespace
}  // namespace nelvo::lib
