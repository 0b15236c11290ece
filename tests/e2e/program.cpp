#include "program.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "base/crypto.hpp"
#include "base/runtime.hpp"
#include "lib/app.hpp"
#include "lib/context.hpp"
#include "lib/run.hpp"
#include "sys/fake/fake_message_box.hpp"
#include "sys/folders.hpp"

namespace nelvo::testing {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
constexpr auto kWait = 20s;
// GTK's accessibility bridge would start a bus of its own for every shell.
const bool kNoAccessibilityBus = setenv("NO_AT_BRIDGE", "1", 1) == 0;
}  // namespace

std::map<std::string, std::string> isolated_env(const fs::path& root) {
  fs::create_directories(root / "home");
  return {{"ORLENDO_DATA_DIR", (root / "data").string()},
          {"HOME", (root / "home").string()},
          {"XDG_CONFIG_HOME", (root / "config").string()},
          {"XDG_DATA_HOME", (root / "share").string()},
          {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (root / "no-bus").string()}};
}

int run_program(const std::function<void(shell::gtk::GtkShell&, const base::Result<void>&)>& drive,
                const std::string& instance_name) {
  static bool ran = false;
  if (std::exchange(ran, true)) {
    ADD_FAILURE() << "the program runs once per process";
    return -1;
  }
  static shell::gtk::GtkShell* gtk = nullptr;
  sys::fake::FakeMessageBox box;
  auto [tx, rx] = base::channel<base::Result<void>>(1);
  auto setup_done = std::make_shared<base::Sender<base::Result<void>>>(std::move(tx));
  std::thread driver;
  lib::RunDeps deps{
      sys::system_folders(),
      box,
      lib::managed_state(),
      [] { return std::optional(lib::WebkitVersion{2, 40}); },
      // Hands the application context to the shell, as the program's start-up does.
      [] { gtk->set_context(std::make_shared<shell::Context>(lib::context::build_context(lib::context::embedded_assets()))); },
      [&]() -> base::Result<std::unique_ptr<shell::Shell>> {
        // By default a guard named after the data directory, so a restart must release it.
        std::string guard = instance_name;
        if (guard.empty()) guard = "nelvo-e2e-" + base::crypto::sha256_hex(std::getenv("ORLENDO_DATA_DIR")).substr(0, 16);
        auto built = shell::gtk::GtkShell::create({guard, false, {}});
        if (!built) return std::unexpected(built.error());
        gtk = built->get();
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

shell::Json script(shell::gtk::GtkShell& shell, const std::string& body, const std::string& label) {
  auto r = shell.run_script(label, body, kWait);
  EXPECT_TRUE(r) << r.error();
  return r ? *r : shell::Json();
}

std::string next_event_after(const std::string& event, const std::string& trigger) {
  return "let heard; const seen = new Promise((r) => { heard = r; });"
         " await window.__ORLENDO__.listen(" + shell::Json(event).dump() + ", (p) => heard(p));"
         " await " + trigger + ";"
         " return await seen;";
}

}  // namespace nelvo::testing
