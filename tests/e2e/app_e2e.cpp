// The program's own start-up, setup and dispatcher on the real GTK shell under
// Xvfb, driven from its bar page: commands, gate events, and a hosted sign-in
// that restarts the process and resumes on the next start.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <thread>

#include "base/crypto.hpp"
#include "base/runtime.hpp"
#include "lib/app.hpp"
#include "lib/context.hpp"
#include "lib/neighbours.hpp"
#include "lib/run.hpp"
#include "platform/account.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "support/child.hpp"
#include "support/hosted_service.hpp"
#include "sys/fake/fake_message_box.hpp"
#include "sys/folders.hpp"

namespace nelvo {
namespace {
namespace fs = std::filesystem;
using shell::Json;
using namespace std::chrono_literals;
constexpr auto kWait = 20s;
const bool kNoAccessibilityBus = setenv("NO_AT_BRIDGE", "1", 1) == 0;

// Everything the program writes stays inside `root`; the Secret Service
// address leads nowhere, so the protection key goes to a key file there.
std::map<std::string, std::string> isolated_env(const fs::path& root) {
  fs::create_directories(root / "home");
  return {{"ORLENDO_DATA_DIR", (root / "data").string()},
          {"HOME", (root / "home").string()},
          {"XDG_CONFIG_HOME", (root / "config").string()},
          {"XDG_DATA_HOME", (root / "share").string()},
          {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (root / "no-bus").string()}};
}

// Hands the application context to the shell, as the program's start-up does.
class ContextNeighbours final : public lib::RecordingNeighbours {
 public:
  void build_context() override {
    RecordingNeighbours::build_context();
    if (shell) shell->set_context(std::make_shared<shell::Context>(lib::context::build_context(lib::context::embedded_assets())));
  }
  shell::gtk::GtkShell* shell = nullptr;
};

// The program's run: lib::run's wiring (start-up, lib::setup, lib::invoke_handler)
// with a message box that cannot block the test. `drive` runs on another thread
// once setup has finished and its result is the first argument; it ends the
// loop when it returns. Returns the loop's exit code.
int run_program(const std::function<void(shell::gtk::GtkShell&, const base::Result<void>&)>& drive) {
  static ContextNeighbours neighbours;
  sys::fake::FakeMessageBox box;
  auto [tx, rx] = base::channel<base::Result<void>>(1);
  auto setup_done = std::make_shared<base::Sender<base::Result<void>>>(std::move(tx));
  std::thread driver;
  lib::RunDeps deps{
      sys::system_folders(),
      box,
      neighbours,
      [] { return std::optional(lib::WebkitVersion{2, 40}); },
      [&]() -> base::Result<std::unique_ptr<shell::Shell>> {
        // A guard named after the data directory, so a restart must release it.
        std::string dir = std::getenv("ORLENDO_DATA_DIR");
        auto built = shell::gtk::GtkShell::create({"nelvo-e2e-" + base::crypto::sha256_hex(dir).substr(0, 16), false, {}});
        if (!built) return std::unexpected(built.error());
        neighbours.shell = built->get();
        driver = std::thread([&, shell = built->get()] {
          auto done = rx.recv_for(kWait);
          if (!done) {
            ADD_FAILURE() << "setup did not finish";
          } else {
            drive(*shell, *done);
          }
          shell->exit(0);
        });
        return std::unique_ptr<shell::Shell>(std::move(*built));
      },
      [setup_done](shell::Shell& s) {
        auto r = lib::setup(s);
        (void)setup_done->try_send(r);
        return r;
      },
      lib::invoke_handler,
  };
  int code = lib::run_with(deps);
  if (driver.joinable()) driver.join();
  for (const auto& shown : box.shown()) ADD_FAILURE() << shown.title << ": " << shown.text;
  return code;
}

Json script(shell::gtk::GtkShell& shell, const std::string& body) {
  auto r = shell.run_script("bar", body, kWait);
  EXPECT_TRUE(r) << r.error();
  return r ? *r : Json();
}

// Resolves with the payload of the next `event` the page hears after `trigger` ran.
std::string next_event_after(const std::string& event, const std::string& trigger) {
  return "let heard; const seen = new Promise((r) => { heard = r; });"
         " await window.__ORLENDO__.listen(" + Json(event).dump() + ", (p) => heard(p));"
         " await " + trigger + ";"
         " return await seen;";
}

TEST(CoreE2E, BarPageListsSessionsAndHearsTheGate) {
  testing::TempDir root;
  std::vector<std::unique_ptr<testing::ScopedEnv>> env;
  for (const auto& [name, value] : isolated_env(root.path())) env.push_back(std::make_unique<testing::ScopedEnv>(name, value));

  int code = run_program([](shell::gtk::GtkShell& shell, const base::Result<void>& setup) {
    ASSERT_TRUE(setup) << setup.error();
    EXPECT_EQ(script(shell, "return await window.__ORLENDO__.invoke('session_list', {})"), Json::array());
    // A fresh data directory has no account, so every reconcile says the gate is shut.
    EXPECT_EQ(script(shell, next_event_after("app:state", "window.__ORLENDO__.invoke('permissions_request_screen', {})")),
              (Json{{"gate", "needs_permission"}}));
  });
  EXPECT_EQ(code, 0);
  // The database the reply came from lives in the temporary data directory.
  bool found = false;
  for (const auto& entry : fs::recursive_directory_iterator(root / "data")) found |= entry.path().filename() == "nelvo.db";
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace nelvo
