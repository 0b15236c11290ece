#pragma once
// The account service's HTTP server: Beast on one small Asio pool, each
// request's handler on a blocking-pool thread with a blocking API (whole
// replies, flushed chunked streams, websocket upgrades). Listens on a Unix
// socket (the personal service: only its own user may connect), on TCP with
// TLS (a team host), or on plain loopback TCP (behind a proxy or in tests).
// Every socket it opens is close-on-exec: the program restarts by exec.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/runtime.hpp"

namespace nelvo::account {

using Json = nlohmann::json;

struct HttpRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;    // without the query
  std::map<std::string, std::string> query;             // decoded
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::map<std::string, std::string> params;            // "{name}" segments of the route
  std::string body;
  // The client's address for rate limits: "" on the personal socket.
  std::string peer;

  std::optional<std::string> header(std::string_view lower_name) const;
  // The bearer token of the Authorization header, if there is one.
  std::optional<std::string> bearer() const;
};

struct HttpResponse {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

HttpResponse json_reply(int status, const Json& value);
// Every refusal of the account routes: {"message": text}.
HttpResponse message_reply(int status, std::string_view message);
HttpResponse text_reply(int status, std::string_view text);
HttpResponse no_content();

// A websocket accepted on an exchange. read() and send() may run on two
// threads at once; sends are serialised among themselves.
class WebsocketPeer {
 public:
  struct Message {
    bool binary = true;
    std::string data;
  };
  virtual ~WebsocketPeer() = default;
  // The next message; nothing once the peer closed, the socket dropped, the
  // token was cancelled or the message was over the limit.
  virtual std::optional<Message> read(const base::CancellationToken& token) = 0;
  // False once the connection is gone.
  virtual bool send_binary(std::string data) = 0;
  // A close frame, then the socket is shut.
  virtual void close() = 0;
  // Why the last read ended: "closed", "ended", "too big", "cancelled" or the error.
  virtual std::string end_reason() const = 0;
};

// One request and its answer. Exactly one of reply(), a stream, or an upgrade.
class Exchange {
 public:
  virtual ~Exchange() = default;
  virtual const HttpRequest& request() const = 0;
  // Cancelled once the client has hung up (or the server stops).
  virtual const base::CancellationToken& client_gone() const = 0;
  virtual void reply(HttpResponse response) = 0;
  // Sends the head of a chunked answer; false when the client is gone.
  virtual bool start_stream(int status, std::string content_type,
                            std::vector<std::pair<std::string, std::string>> headers = {}) = 0;
  // One chunk, written before it returns; false when the client is gone.
  virtual bool write_chunk(std::string_view data) = 0;
  virtual void end_stream() = 0;
  // Accepts a websocket upgrade with these extra response headers; nothing
  // when the request is no upgrade or the handshake fails.
  virtual std::unique_ptr<WebsocketPeer> accept_websocket(
      std::vector<std::pair<std::string, std::string>> headers, size_t message_limit) = 0;
  virtual bool is_websocket_upgrade() const = 0;
};

using Handler = std::function<void(Exchange&)>;

struct Route {
  std::string method;
  std::string path;  // "/v1/recharge-orders/{id}": a braced segment matches one segment
  size_t body_limit = 64 * 1024;
  Handler handler;
};

class Router {
 public:
  void add(Route route);
  // The route for the request; fills `params`. Sets `path_known` when some
  // route has that path under another method.
  const Route* match(const std::string& method, const std::string& path, std::map<std::string, std::string>& params,
                     bool& path_known) const;
  // The largest body any route of that path accepts, before the method is known.
  size_t body_limit_for(const std::string& method, const std::string& path) const;

 private:
  std::vector<Route> routes_;
};

struct TlsFiles {
  std::filesystem::path certificate_chain;
  std::filesystem::path private_key;
};

struct ServerOptions {
  size_t io_threads = 2;
  size_t max_connections = 256;
  std::chrono::seconds header_timeout{30};
  std::chrono::seconds body_timeout{300};
  std::optional<TlsFiles> tls;
};

// Binds and listens on a Unix socket at `path` (replacing one left there),
// mode 0600 and close-on-exec; clients queue until a server accepts.
base::Result<int> bind_unix_socket(const std::filesystem::path& path);

class HttpServer {
 public:
  // Serves the socket `bind_unix_socket` made (and owns it); connections from
  // another user are closed unread.
  static base::Result<std::unique_ptr<HttpServer>> serve_unix(int fd, const std::filesystem::path& path,
                                                              ServerOptions options, std::shared_ptr<Router> router);
  static base::Result<std::unique_ptr<HttpServer>> listen_unix(const std::filesystem::path& path,
                                                               ServerOptions options, std::shared_ptr<Router> router);
  // TCP on `host`:`port` (port 0: any free one), TLS when the options carry files.
  static base::Result<std::unique_ptr<HttpServer>> listen_tcp(const std::string& host, uint16_t port,
                                                              ServerOptions options, std::shared_ptr<Router> router);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  uint16_t port() const;
  // Stops accepting, cancels the running handlers and waits for them (bounded).
  void stop(std::chrono::milliseconds grace = std::chrono::seconds(3));

  struct Impl;

 private:
  explicit HttpServer(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
  uint16_t port_ = 0;
};

}  // namespace nelvo::account
