// The restart by exec leaves every socket of the first image behind: the
// account service's, libcurl's (its connections and its own wake-up pair)
// and the websockets', whoever opened them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "net/http.hpp"
#include "net/local_route.hpp"
#include "net/websocket.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "support/account_service.hpp"
#include "support/child.hpp"
#include "support/socket_probe.hpp"
#include "support/ws_server.hpp"

namespace nelvo {
namespace {
using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string read_all(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void append(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::app) << text; }

std::set<uint64_t> own_sockets() {
  std::set<uint64_t> out;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = fs::read_symlink(entry.path(), ec).string();
    if (!ec && target.starts_with("socket:[")) out.insert(std::stoull(target.substr(8)));
  }
  return out;
}

std::unique_ptr<net::websocket::Connection> open_websocket(net::websocket::Runtime& runtime, const std::string& url) {
  auto c = net::websocket::Connection::connect(runtime, {url, {}, std::nullopt}, net::websocket::Clock::now() + 20s, {});
  EXPECT_TRUE(c) << url << ": " << (c ? "" : c.error().message);
  return c ? std::move(*c) : nullptr;
}

// Run only as the child of the test below: opens connections of each kind,
// restarts with them open, and in the new image says which it still holds.
TEST(DISABLED_ShellRestartSocketsProbe, Run) {
  const std::string log = std::getenv("NELVO_RESTART_PROBE");
  if (std::string before = read_all(log); !before.empty()) {
    // Looked at first thing, before this image opens anything of its own.
    auto now = own_sockets();
    std::istringstream first(before.substr(before.find(' ') + 1));
    int held = 0;
    for (uint64_t inode; first >> inode;) held += now.count(inode) ? 1 : 0;
    append(log, "|inherited " + std::to_string(held));
    return;
  }
  testing::AccountService service;
  auto client = net::http::Client::create({});
  ASSERT_TRUE(client);
  net::http::Request request;
  request.url = service.origin() + "/v1/catalog";
  auto response = (*client)->send(request);  // its body unread: the connection stays open
  ASSERT_TRUE(response) << response.error().message;

  testing::WsServer ws([](testing::WsSession& s) {
    if (s.accept())
      while (s.read()) {
      }
  });
  testing::TempDir dir;
  testing::HoldingPeer local(testing::HoldingPeer::Answer::Http, dir / "ws.sock");
  net::route_origin_to_socket("http://127.0.0.1:48792", dir / "ws.sock");
  auto runtime = net::websocket::Runtime::create();
  ASSERT_TRUE(runtime);
  auto remote_ws = open_websocket(**runtime, ws.base_url() + "/listen");
  auto local_ws = open_websocket(**runtime, "ws://127.0.0.1:48792/v1/speech/stream");
  ASSERT_TRUE(remote_ws && local_ws);

  auto shell = shell::gtk::GtkShell::create({std::getenv("NELVO_RESTART_INSTANCE"), false, {}});
  ASSERT_TRUE(shell) << shell.error();
  auto& s = **shell;
  s.set_setup([&]() -> base::Result<void> {
    s.restart();
    return {};
  });
  s.run([&](shell::RunEvent e) {
    if (e != shell::RunEvent::Exit) return;
    std::string inodes;
    for (uint64_t inode : own_sockets()) inodes += " " + std::to_string(inode);
    append(log, "sockets" + inodes);
  });
  append(log, "|no restart");
}

TEST(ShellRestartE2E, TheNewImageHoldsNoSocketOfTheFirst) {
  testing::TempDir dir;
  const std::string log = dir.path() + "/log";
  testing::Child child({fs::read_symlink("/proc/self/exe").string(), "--gtest_also_run_disabled_tests",
                        "--gtest_filter=DISABLED_ShellRestartSocketsProbe.Run"},
                       {{"NELVO_RESTART_PROBE", log},
                        {"NELVO_RESTART_INSTANCE", "nelvo-restart-sockets-" + std::to_string(getpid())},
                        // No bus to start: GIO would fork a launcher while the probe's
                        // servers allocate on other threads (the sanitizer's lock held).
                        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir.path() + "/no-bus"},
                        {"NO_AT_BRIDGE", "1"}});
  auto code = child.wait(60s);
  ASSERT_TRUE(code) << child.stderr_text();
  EXPECT_EQ(*code, 0) << child.stdout_text() << child.stderr_text();
  const std::string seen = read_all(log);
  ASSERT_TRUE(seen.starts_with("sockets ")) << seen;
  // The first image had the service's listener and its accepted socket,
  // libcurl's connection and wake-up pair, and both websockets.
  EXPECT_GE(std::count(seen.begin(), seen.end(), ' '), 6) << seen;
  EXPECT_TRUE(seen.ends_with("|inherited 0")) << seen;
}

}  // namespace
}  // namespace nelvo
