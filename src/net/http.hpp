#pragma once
// HTTP client on libcurl. Each request gets its own easy handle, driven on the
// calling thread; the body is pulled chunk by chunk. Only the limits a caller
// sets apply; redirects are off unless asked; TLS uses the system's CA roots.
// Plain http to a loopback address or to a locally routed origin, redirects
// not followed, goes over a transport of its own instead (the same wire and
// error texts), so a process that talks to nothing else never needs libcurl.
// Header values never reach a log line (headers are logged by name only).
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/runtime.hpp"

namespace nelvo::net::http {

struct Header {
  std::string name;
  std::string value;
  bool sensitive = false;  // kept out of logs and debug output
};

// A transport failure: the request could not be sent or the body not read.
struct Error {
  enum class Kind { InvalidRequest, Connect, Timeout, Transfer, Cancelled };
  Kind kind = Kind::Transfer;
  std::string message;  // the display text
};
std::string error_text(const Error& error);
std::string debug_text(const Error& error);

// True for a non-empty RFC 7230 token.
bool is_valid_header_name(std::string_view name);
// False when a byte below 0x20 other than tab, or 0x7F, occurs.
bool is_valid_header_value(std::string_view value);

struct ClientOptions {
  std::optional<std::chrono::milliseconds> connect_timeout;
  // Bounds the whole exchange, reading a streamed body included.
  std::optional<std::chrono::milliseconds> overall_timeout;
  // Added to every request that does not set the same header (case-insensitive).
  std::vector<Header> default_headers;
  // At most 10 hops; a request made over https never continues over http.
  bool follow_redirects = false;
  // Fails the exchange once no data has arrived for this long (whole seconds,
  // at least one); the exchange itself may take as long as data keeps coming.
  std::optional<std::chrono::milliseconds> read_idle_timeout;
  // For callers that send private data to loopback addresses: a connection
  // to one carries nothing unless its server-side socket belongs to this
  // user, root or a system account (net/loopback_peer.hpp); else the request
  // fails with Kind::Connect and the refusal's text.
  bool check_loopback_owner = false;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::optional<std::string> body;
  // Content-Type of the body, when one is sent.
  std::string content_type = "application/json";
  // Bounds this exchange alone (connecting, sending, the head and the whole
  // body); replaces the client's overall limit for it.
  std::optional<std::chrono::milliseconds> timeout;
};

class Response;

// Immutable and shareable between threads; holds settings only (no pooled
// connections: a new handle per request).
class Client {
 public:
  // Fails when a default header is not a valid header.
  static std::expected<std::shared_ptr<const Client>, Error> create(ClientOptions options);

  const ClientOptions& options() const { return options_; }

  // Sends the request and returns once the answer's head has arrived.
  // Cancelling the token abandons the exchange.
  std::expected<std::unique_ptr<Response>, Error> send(const Request& request,
                                                       const base::CancellationToken& token = base::never_cancelled()) const;

  explicit Client(ClientOptions options) : options_(std::move(options)) {}

 private:
  ClientOptions options_;
};

// An answer whose body is read incrementally. Dropping it closes the connection.
class Response {
 public:
  virtual ~Response() = default;
  virtual uint16_t status() const = 0;
  // Headers of the final answer, names in lower case, in arrival order.
  virtual const std::vector<std::pair<std::string, std::string>>& headers() const = 0;
  // The next piece of the body; an empty string at the end of the body.
  virtual std::expected<std::string, Error> read_chunk() = 0;

  // The first header of that name (lower-case name), if any.
  std::optional<std::string> header(std::string_view lower_name) const;
  // Reads the whole remaining body; `limit` bytes at most (the chunk that
  // crosses the limit is cut and nothing after it is read).
  std::expected<std::string, Error> read_all(size_t limit = SIZE_MAX);
};

}  // namespace nelvo::net::http
