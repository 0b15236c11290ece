#pragma once
// The account service's HTTP server: Beast on one small Asio pool, each
// request's handler on a blocking-pool thread with a blocking API (whole
// replies, flushed chunked streams, websocket upgrades). Listens on a Unix
// socket (the personal service: only its own user may connect), on TCP with
// TLS (a team host), or on plain loopback TCP (behind a proxy or in tests).
// Every socket it opens is close-on-exec: the program restarts by exec.
//
// Nothing is held for a stranger: a handler starts once the head is read and
// checks the token before it asks for the body, which is then read within the
// route's limit, a budget of body bytes shared by the whole server and a
// deadline that grows with the declared length. Connections per client,
// uploads per client and running handlers of each kind are counted; past a
// count the answer is 503 with Retry-After, at once. Connections are kept
// between requests, one request at a time.
#include <nlohmann/json.hpp>

#include <array>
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

#include "account/client_address.hpp"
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
  // Empty until the handler has read it (Exchange::read_body).
  std::string body;
  // The client: the socket's peer, or behind a peer listed in
  // [server] trusted_proxies the right-most X-Forwarded-For address that is
  // not itself a listed proxy. "" on the personal socket.
  std::string client;
  // What limits per client count (lock-outs, registrations, uploads): the
  // client's address, an IPv6 one as its /64 ("2001:db8:1:2::/64"). "" on the
  // personal socket, whose every request comes from its own user.
  std::string client_key;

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
// The handler runs once the head is read: a route that needs an account
// checks the token first, then asks for the body.
class Exchange {
 public:
  virtual ~Exchange() = default;
  virtual const HttpRequest& request() const = 0;
  // Reads the body into request().body. False when it could not be read (too
  // large, malformed, over the server's budget, too slow, or the client left):
  // the exchange has then answered, and the handler returns.
  virtual bool read_body() = 0;
  // Cancelled once the client has hung up (or the server stops).
  virtual const base::CancellationToken& client_gone() const = 0;
  // The whole answer. It is written once the call has returned, and the
  // connection then goes on to its next request by itself.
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

// Running handlers are capped per kind, so short requests never wait behind
// meetings and answers, which run for minutes.
enum class HandlerKind { Account, Answer, Stream };
inline constexpr size_t kHandlerKinds = 3;

struct Route {
  std::string method;
  std::string path;  // "/v1/recharge-orders/{id}": a braced segment matches one segment
  size_t body_limit = 64 * 1024;
  Handler handler;
  HandlerKind kind = HandlerKind::Account;
  // The server's own refusals as plain text, which the program shows after
  // "http <status>: " (the answer routes), rather than {"message": text}.
  bool text_refusals = false;
  // Answered from a few reads of the database, never waiting on a hash, a
  // mail, an upstream or a write: run by a few threads of the server's own,
  // which under load go from one request to the next without sleeping.
  bool quick = false;
};

class Router {
 public:
  void add(Route route);
  // The route for the request; fills `params`. Sets `path_known` when some
  // route has that path under another method.
  const Route* match(const std::string& method, const std::string& path, std::map<std::string, std::string>& params,
                     bool& path_known) const;
 private:
  std::vector<Route> routes_;
  std::vector<std::vector<std::string>> patterns_;  // each route's path, split at "/"
};

struct TlsFiles {
  std::filesystem::path certificate_chain;
  std::filesystem::path private_key;
};

struct ServerOptions {
  size_t io_threads = 2;
  // Kept below the process's descriptor limit.
  size_t max_connections = 256;
  // Per client key, from the socket's peer; listed proxies are exempt.
  size_t connections_per_client = 64;
  // Requests whose body is being read, per client key as the proxies name it.
  size_t uploads_per_client = 8;
  // Declared (or, chunked, read) body bytes of every request at once.
  size_t body_bytes_in_flight = 256 * 1024 * 1024;
  // Running handlers of each HandlerKind. Account requests are short and
  // hold little but their thread (the password hashes among them wait for
  // their own two slots): hundreds of clients at once are answered. Answers
  // and recordings hold their body for up to three minutes; a speech stream
  // lasts a meeting but holds little while its meeting pauses.
  std::array<size_t, kHandlerKinds> handlers = {512, 64, 256};
  std::chrono::milliseconds header_timeout{30'000};
  // A kept connection with no next request, and one body read with no bytes.
  std::chrono::milliseconds idle_timeout{15'000};
  // The whole body: this plus its declared length at body_bytes_per_second
  // (a chunked body: the route's limit).
  std::chrono::milliseconds body_timeout{30'000};
  size_t body_bytes_per_second = 64 * 1024;
  std::vector<AddressRange> trusted_proxies;
  // Plain TCP answers only a Host that names its listen address, localhost or
  // this name (host_name's form), and from a listed proxy only this name when
  // it is set: a web page that rebinds its own name to the address is refused.
  std::string public_host;
  // TLS 1.2 takes only ECDHE suites with AEAD; TLS 1.3 its own.
  std::optional<TlsFiles> tls;
};

// What a server holds now, and the connections it could not take.
struct ServerStats {
  size_t connections = 0;
  size_t handlers = 0;
  size_t body_bytes = 0;
  // Accepts that failed for want of descriptors; each pauses accepting.
  size_t accept_failures = 0;
};

// Raises the soft limit of open descriptors to the hard one (a team host's
// `serve`; the desktop program keeps its own, since its children and some
// libraries use select()). The new soft limit.
size_t raise_descriptor_limit();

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
  ServerStats stats() const;
  // The proxies and public host for the requests that come next, and with
  // TLS the certificate and key read again for the connections that come
  // next; a connection keeps the ones it began with. A certificate or key
  // that does not load leaves TLS as it was (and is the error).
  base::Result<void> reload(std::vector<AddressRange> trusted_proxies, std::string public_host);
  // Stops accepting, cancels the running handlers and waits for them (bounded).
  void stop(std::chrono::milliseconds grace = std::chrono::seconds(3));

  struct Impl;

 private:
  explicit HttpServer(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
  uint16_t port_ = 0;
};

}  // namespace nelvo::account
