// The clients' connections are close-on-exec from their first moment: a
// child exec'd while one is open (the program restarts by exec, and it
// starts other programs) holds none of them.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>

#include "net/http.hpp"
#include "net/local_route.hpp"
#include "net/plain_http.hpp"
#include "net/websocket.hpp"
#include "support/child.hpp"
#include "support/socket_probe.hpp"
#include "support/ws_server.hpp"

namespace nelvo::net {
namespace {
using testing::HoldingPeer;
using namespace std::chrono_literals;

// An open connection, and the client ends that belong to it.
struct Open {
  std::shared_ptr<void> keep;
  std::function<std::set<uint64_t>()> client_ends;
};

// Loopback and routed requests take the plain transport unless `curl`.
std::shared_ptr<void> http_response(const std::string& url, bool curl = false) {
  std::optional<http::detail::CurlOnlyForTests> curl_only;
  if (curl) curl_only.emplace();
  auto client = http::Client::create({});
  EXPECT_TRUE(client);
  http::Request request;
  request.url = url;
  auto response = (*client)->send(request);
  EXPECT_TRUE(response) << (response ? "" : response.error().message);
  if (!response) return nullptr;
  return std::shared_ptr<http::Response>(std::move(*response));
}

std::shared_ptr<void> websocket(const std::string& url, std::optional<std::string> ca_file = std::nullopt) {
  struct Held {
    std::unique_ptr<websocket::Runtime> runtime;
    std::unique_ptr<websocket::Connection> connection;
    ~Held() { connection.reset(); }
  };
  auto held = std::make_shared<Held>();
  held->runtime = std::move(*websocket::Runtime::create());
  websocket::ConnectOptions options;
  options.url = url;
  options.ca_file = std::move(ca_file);
  auto c = websocket::Connection::connect(*held->runtime, options, websocket::Clock::now() + 20s, {});
  EXPECT_TRUE(c) << (c ? "" : c.error().message);
  if (!c) return nullptr;
  held->connection = std::move(*c);
  return held;
}

TEST(NetCloseOnExec, AChildInheritsNoConnection) {
  testing::TempDir dir;
  testing::TestCertificate cert = testing::make_test_certificate();
  const auto ca = dir / "ca.pem";
  { std::ofstream(ca) << cert.ca_pem; }
  struct Case {
    const char* kind;
    std::function<Open()> open;
  };
  std::vector<std::shared_ptr<void>> servers;
  const Case cases[] = {
      {"http",
       [&] {
         auto peer = std::make_shared<HoldingPeer>(HoldingPeer::Answer::Http);
         servers.push_back(peer);
         return Open{http_response("http://127.0.0.1:" + std::to_string(peer->port()) + "/"),
                     [peer] { return testing::client_sockets_to(peer->port()); }};
       }},
      {"http to a routed local origin",
       [&] {
         auto path = dir / "http.sock";
         auto peer = std::make_shared<HoldingPeer>(HoldingPeer::Answer::Http, path);
         servers.push_back(peer);
         route_origin_to_socket("http://127.0.0.1:48790", path);
         auto response = http_response("http://127.0.0.1:48790/v1/me");
         drop_origin_route("http://127.0.0.1:48790");
         return Open{response, [path] { return testing::client_sockets_to(path); }};
       }},
      {"http through libcurl",
       [&] {
         auto peer = std::make_shared<HoldingPeer>(HoldingPeer::Answer::Http);
         servers.push_back(peer);
         return Open{http_response("http://127.0.0.1:" + std::to_string(peer->port()) + "/", true),
                     [peer] { return testing::client_sockets_to(peer->port()); }};
       }},
      {"http through libcurl to a routed local origin",
       [&] {
         auto path = dir / "curl.sock";
         auto peer = std::make_shared<HoldingPeer>(HoldingPeer::Answer::Http, path);
         servers.push_back(peer);
         route_origin_to_socket("http://127.0.0.1:48792", path);
         auto response = http_response("http://127.0.0.1:48792/v1/me", true);
         drop_origin_route("http://127.0.0.1:48792");
         return Open{response, [path] { return testing::client_sockets_to(path); }};
       }},
      {"websocket",
       [&] {
         auto peer = std::make_shared<HoldingPeer>(HoldingPeer::Answer::Http);
         servers.push_back(peer);
         return Open{websocket("ws://127.0.0.1:" + std::to_string(peer->port()) + "/listen"),
                     [peer] { return testing::client_sockets_to(peer->port()); }};
       }},
      {"secure websocket",
       [&] {
         auto server = std::make_shared<testing::WsServer>(
             [](testing::WsSession& s) {
               if (s.accept())
                 while (s.read()) {
                 }
             },
             cert);
         servers.push_back(server);
         uint16_t port = static_cast<uint16_t>(server->port());
         return Open{websocket(server->base_url() + "/listen", ca.string()),
                     [port] { return testing::client_sockets_to(port); }};
       }},
      {"websocket to a routed local origin",
       [&] {
         auto path = dir / "ws.sock";
         auto peer = std::make_shared<HoldingPeer>(HoldingPeer::Answer::Http, path);
         servers.push_back(peer);
         route_origin_to_socket("http://127.0.0.1:48791", path);
         auto held = websocket("ws://127.0.0.1:48791/v1/speech/stream");
         drop_origin_route("http://127.0.0.1:48791");
         return Open{held, [path] { return testing::client_sockets_to(path); }};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    Open open = c.open();
    ASSERT_TRUE(open.keep);
    auto ends = open.client_ends();
    ASSERT_FALSE(ends.empty()) << "the connection's own socket is found";
    auto inherited = testing::sockets_a_child_inherits();
    for (uint64_t inode : ends) EXPECT_FALSE(inherited.count(inode)) << "socket " << inode;
  }
}

}  // namespace
}  // namespace nelvo::net
