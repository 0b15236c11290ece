#include "lib/run.hpp"

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/panic.hpp"
#include "lib/commands.hpp"
#include "platform/session.hpp"
#include "session_lifecycle.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/app_fixture.hpp"
#include "support/child.hpp"
#include "support/hosted_service.hpp"
#include "sys/fake/fake_folders.hpp"
#include "sys/fake/fake_message_box.hpp"

namespace nelvo::lib {
namespace {

using nelvo::testing::run_forked;
using nelvo::testing::TempDir;

// run_with installs a hook that points at this harness; put the old one back.
struct HookGuard {
  base::PanicHook saved = base::set_panic_hook(nullptr);
  HookGuard() { base::set_panic_hook(saved); }
  ~HookGuard() { base::set_panic_hook(saved); }
};

struct Harness {
  HookGuard hook_guard;
  sys::fake::FakeFolders folders;
  sys::fake::FakeMessageBox box;
  testing::AppFixture app;
  std::optional<WebkitVersion> version = WebkitVersion{2, 50};
  std::function<base::Result<void>(shell::Shell&)> setup = [this](shell::Shell& s) {
    app.manage();
    s.exit(0);
    return base::Result<void>{};
  };
  bool shell_built = false;
  int contexts_built = 0;
  std::function<shell::Shell*()> new_shell = [] { return new shell::headless::HeadlessShell(); };
  std::function<void()> load_session = [] {};

  int run() {
    RunDeps deps{folders, box, app.managed, load_session, [this] { return version; }, [this] {
                   ++contexts_built;
                   return std::shared_ptr<const shell::Context>();
                 },
                 [this](std::shared_ptr<const shell::Context>) -> base::Result<std::unique_ptr<shell::Shell>> {
                   shell_built = true;
                   return std::unique_ptr<shell::Shell>(new_shell());
                 },
                 setup, [](shell::Shell&, shell::InvokeRequest req, shell::Reply reply) {
                   reply(base::err("Command " + req.command + " not found"));
                 }};
    return run_with(deps);
  }
};

std::string crash_log(const TempDir& dir) { return base::read_file(dir / "crash.log").value_or(""); }

TEST(Startup, MissingWebviewExitsWithOneBeforeAnyWindow) {
  TempDir dir;
  int code = run_forked([&] {
    setenv("ORLENDO_DATA_DIR", dir.path().c_str(), 1);
    Harness h;
    h.version = WebkitVersion{2, 38};
    int c = h.run();
    return h.shell_built ? 50 : c;
  });
  EXPECT_EQ(code, 1);
  EXPECT_EQ(crash_log(dir),
            "Orlendo failed to start: Nelvo needs the WebKitGTK 4.1 web engine, which is missing or damaged (found "
            "version 2.38, need 2.40 or newer). Install it from the package libwebkit2gtk-4.1-0 then launch Nelvo "
            "again.\n");
}

TEST(Startup, WebviewVersionTable) {
  EXPECT_FALSE(webview_runtime_problem(WebkitVersion{2, 40}));
  EXPECT_FALSE(webview_runtime_problem(WebkitVersion{3, 0}));
  EXPECT_TRUE(webview_runtime_problem(WebkitVersion{2, 39}));
  EXPECT_TRUE(webview_runtime_problem(WebkitVersion{1, 99}));
  auto missing = webview_runtime_problem(std::nullopt);
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->starts_with("Nelvo needs the WebKitGTK"));
}

TEST(Startup, MainThreadPanicExitsWith101) {
  TempDir dir;
  int code = run_forked([&] {
    setenv("ORLENDO_DATA_DIR", dir.path().c_str(), 1);
    Harness h;
    h.setup = [](shell::Shell&) -> base::Result<void> { return base::err("database is locked"); };
    return h.run();
  });
  EXPECT_EQ(code, 101);
  EXPECT_TRUE(crash_log(dir).starts_with("Orlendo failed to start: panicked at ")) << crash_log(dir);
  EXPECT_NE(crash_log(dir).find("Failed to setup app: database is locked\n"), std::string::npos);
}

TEST(Startup, RealProgramPanicsWith101OnRelativeDataDir) {
  TempDir tmp;
  nelvo::testing::Child child({NELVO_ORLENDO_BIN}, {{"ORLENDO_DATA_DIR", "data"}, {"TMPDIR", tmp.path()}},
                              {"DISPLAY", "WAYLAND_DISPLAY"});
  auto code = child.wait(std::chrono::seconds(60));
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 101) << child.stderr_text();
  auto log = base::read_file(tmp / ".orlendo" / "crash.log");
  ASSERT_TRUE(log) << child.stderr_text();
  EXPECT_NE(log->find("ORLENDO_DATA_DIR must be absolute"), std::string::npos);
  // Without a display the box's text goes to standard error.
  EXPECT_NE(child.stderr_text().find("Details: " + (tmp / ".orlendo" / "crash.log").string()), std::string::npos);
}

TEST(Startup, NormalExitRunsCleanupTwiceAndKeepsPluginOrder) {
  Harness h;
  std::vector<std::string> plugins;
  h.setup = [&](shell::Shell& s) {
    plugins = s.plugins();
    auto& state = h.app.manage();
    state.side_buttons->recording_word.store(0x0502);
    state.side_buttons->workspace_open.store(true);
    s.exit(0);
    return base::Result<void>{};
  };
  EXPECT_EQ(h.run(), 0);
  EXPECT_EQ(plugins,
            (std::vector<std::string>{"deep-link", "global-shortcut", "opener", "notification", "single-instance"}));
  EXPECT_EQ(h.contexts_built, 1);
  // Exit requested, then exit: the same stops through the registered state's services.
  std::vector<std::string> once = {"listen::stop", "dictation::stop", "capture_control::stop_capture",
                                   "mouse_bindings::quit"};
  std::vector<std::string> want = once;
  want.insert(want.end(), once.begin(), once.end());
  EXPECT_EQ(h.app.services.calls(), want);
  EXPECT_EQ(h.app.services.listen_stop_counter.load(), 2u);
  auto& state = h.app.managed.get();
  EXPECT_EQ(state.side_buttons->recording_word.load(), 0u);
  EXPECT_FALSE(state.side_buttons->workspace_open.load());
  EXPECT_TRUE(h.box.shown().empty());
}

TEST(Startup, StoredSessionIsReadOffTheMainThreadBeforeTheLoop) {
  Harness h;
  std::thread::id reader;
  std::atomic<bool> read{false};
  h.load_session = [&] {
    reader = std::this_thread::get_id();
    read.store(true);
  };
  bool read_before_setup = false;
  std::thread::id loop;
  h.setup = [&](shell::Shell& s) {
    read_before_setup = read.load();
    loop = std::this_thread::get_id();
    h.app.manage();
    s.exit(0);
    return base::Result<void>{};
  };
  EXPECT_EQ(h.run(), 0);
  EXPECT_TRUE(read_before_setup);
  EXPECT_NE(reader, loop);
}

TEST(Startup, QuitThenExitEventsStopsTheSameServices) {
  Harness h;
  h.setup = [&](shell::Shell& s) {
    h.app.manage();
    // A page's quit_application through the real dispatcher.
    dispatch(s, h.app.managed, shell::InvokeRequest{"bar", "quit_application", shell::Json::object(), std::nullopt},
             [](base::Result<shell::Json> reply) { EXPECT_TRUE(reply) << reply.error(); });
    return base::Result<void>{};
  };
  EXPECT_EQ(h.run(), 0);
  std::vector<std::string> exit_stops = {"listen::stop", "dictation::stop", "capture_control::stop_capture",
                                         "mouse_bindings::quit"};
  std::vector<std::string> want = {"listen::stop", "dictation::stop", "capture_control::stop_capture"};
  want.insert(want.end(), exit_stops.begin(), exit_stops.end());
  want.insert(want.end(), exit_stops.begin(), exit_stops.end());
  EXPECT_EQ(h.app.services.calls(), want);
}

// Page calls in flight at exit: one that ends on the exit's cancellation (a
// resume the service never answers) is waited for; one that does not end
// within the limit (a deletion held by its session's operation) keeps the
// shell, which goes only after the call has replied.
TEST(Startup, PageCallsInFlightAtExitEndBeforeTheShellGoes) {
  testing::HostedService service;
  service.set("GET", "/v1/me", testing::ServiceReply::hanging());
  platform::replace_session(testing::hosted_session("tok", "", service.base()));
  struct Replies {
    std::mutex m;
    std::condition_variable cv;
    std::map<std::string, base::Result<shell::Json>> got;
    bool has(const std::string& command) {
      std::lock_guard lock(m);
      return got.count(command) > 0;
    }
    bool wait(const std::string& command) {
      std::unique_lock lock(m);
      return cv.wait_for(lock, std::chrono::seconds(20), [&] { return got.count(command) > 0; });
    }
  } replies;
  std::optional<session_lifecycle::SessionOperationGuard> held;
  // What had replied when the shell went.
  std::optional<std::pair<bool, bool>> at_destruction;
  struct ShellThatTells : shell::headless::HeadlessShell {
    std::function<void()> going;
    ~ShellThatTells() override { going(); }
  };
  ShellThatTells* made = nullptr;
  Harness h;
  h.new_shell = [&] {
    made = new ShellThatTells();
    made->going = [&] {
      at_destruction = std::pair{replies.has("platform_resume"), replies.has("session_delete")};
      // Nothing outlives the shell in this test, whatever the code under test did.
      held->release();
      service.release_hangs();
      replies.wait("platform_resume");
      replies.wait("session_delete");
    };
    return made;
  };
  h.setup = [&](shell::Shell& s) {
    auto& state = h.app.manage_with_data();
    held = state.session_lifecycle->begin_operation(5);
    for (auto [command, args] : {std::pair{"platform_resume", shell::Json::object()},
                                 std::pair{"session_delete", shell::Json{{"id", 5}}}}) {
      dispatch(s, h.app.managed, shell::InvokeRequest{"prefs", command, args, std::nullopt},
               [&replies, name = std::string(command)](base::Result<shell::Json> r) {
                 {
                   std::lock_guard lock(replies.m);
                   replies.got.emplace(name, std::move(r));
                 }
                 replies.cv.notify_all();
               });
    }
    EXPECT_TRUE(service.wait_requests(1, std::chrono::seconds(20)));
    s.exit(0);
    return base::Result<void>{};
  };
  base::log::Capture logs;
  EXPECT_EQ(h.run(), 0);
  EXPECT_FALSE(at_destruction) << "the shell went while page calls still ran";
  EXPECT_TRUE(replies.has("platform_resume")) << "the resume did not end on the exit's cancellation";
  EXPECT_TRUE(logs.contains("a page call still runs at exit"));
  held->release();
  ASSERT_TRUE(replies.wait("session_delete"));
  delete made;  // kept by the program until its end
  ASSERT_TRUE(at_destruction);
  EXPECT_TRUE(at_destruction->first && at_destruction->second);
  platform::replace_session({});
}

TEST(Startup, ShellBuildFailureExitsWithOne) {
  TempDir dir;
  int code = run_forked([&] {
    setenv("ORLENDO_DATA_DIR", dir.path().c_str(), 1);
    HookGuard guard;
    sys::fake::FakeFolders folders;
    sys::fake::FakeMessageBox box;
    state::Managed managed;
    RunDeps deps{folders, box, managed, [] {}, [] { return std::optional<WebkitVersion>(WebkitVersion{2, 44}); },
                 [] { return std::shared_ptr<const shell::Context>(); },
                 [](std::shared_ptr<const shell::Context>) -> base::Result<std::unique_ptr<shell::Shell>> {
                   return base::err("no display");
                 },
                 [](shell::Shell&) { return base::Result<void>{}; }, [](shell::Shell&, shell::InvokeRequest, shell::Reply) {}};
    return run_with(deps);
  });
  EXPECT_EQ(code, 1);
  EXPECT_EQ(crash_log(dir), "Orlendo failed to start: application build failed: no display\n");
}

TEST(Startup, ContextPanicExitsWith101) {
  int code = run_forked([&] {
    TempDir dir;
    setenv("ORLENDO_DATA_DIR", dir.path().c_str(), 1);
    HookGuard guard;
    sys::fake::FakeFolders folders;
    sys::fake::FakeMessageBox box;
    state::Managed managed;
    bool built = false;
    RunDeps deps{folders, box, managed, [] {}, [] { return std::optional<WebkitVersion>(WebkitVersion{2, 44}); },
                 []() -> std::shared_ptr<const shell::Context> { base::panic("context"); },
                 [&](std::shared_ptr<const shell::Context>) -> base::Result<std::unique_ptr<shell::Shell>> {
                   built = true;
                   return std::unique_ptr<shell::Shell>(new shell::headless::HeadlessShell());
                 },
                 [](shell::Shell&) { return base::Result<void>{}; }, [](shell::Shell&, shell::InvokeRequest, shell::Reply) {}};
    int c = run_with(deps);
    // The context comes first: the shell is never built.
    return built ? 50 : c;
  });
  EXPECT_EQ(code, 101);
}

}  // namespace
}  // namespace nelvo::lib
