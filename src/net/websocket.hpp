#pragma once
// Websocket client on Boost.Beast for workers that own a single-threaded event
// loop. A Runtime is that loop (one io_context run on the worker's thread); a
// Connection reads in the background while the loop runs and queues what it
// receives, so a worker can wait on the socket, its own timers and outside
// wake-ups at once. ws and wss (system roots, host-name check); the caller's
// headers are added to the handshake, no subprotocol is asked for. A refused
// handshake reports the HTTP status and body.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace nelvo::net::websocket {

using Clock = std::chrono::steady_clock;

class Runtime {
 public:
  // Fails when the event loop cannot be built.
  static base::Result<std::unique_ptr<Runtime>> create();
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Thread-safe: the current (or next) wait returns.
  void wake();
  // Runs ready work; returns after something ran, a wake, or the deadline.
  void wait_until(Clock::time_point deadline);

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  Runtime();
  std::unique_ptr<Impl> impl_;
};

struct Header {
  std::string name;
  std::string value;
  bool sensitive = false;  // never logged (headers are logged by name only)
};

struct ConnectOptions {
  std::string url;  // ws:// or wss://
  std::vector<Header> headers;
  // An extra trust root beside the system's (tests with their own CA).
  std::optional<std::string> ca_file;
  // As net::http's option: a loopback server whose socket belongs to another
  // ordinary user gets no handshake (Failed, with the refusal's text).
  bool check_loopback_owner = false;
};

struct ConnectError {
  enum class Kind { InvalidRequest, Refused, TimedOut, Aborted, Failed };
  Kind kind = Kind::Failed;
  uint16_t status = 0;              // Refused: the answer's HTTP status
  std::optional<std::string> body;  // Refused: its body, when it had one
  std::string message;              // a description, without header values
};

struct Message {
  enum class Kind { Text, Binary, Ping, Pong };
  Kind kind = Kind::Text;
  std::string data;
};

// What the background reader produced: a message, or the end of the stream.
struct Received {
  enum class Kind { Message, Closed, Ended, Error };  // Closed: the peer's close frame
  Kind kind = Kind::Message;
  Message message;
  std::string error;
};

enum class SendResult { Sent, Aborted, TimedOut, Failed };

// Asked after every wake-up of a wait; true abandons the wait.
using AbortCheck = std::function<bool()>;

class Connection {
 public:
  // Connects and performs the opening handshake, waiting at most until the
  // deadline (none: no limit) and abandoning when `abort` says so.
  static std::expected<std::unique_ptr<Connection>, ConnectError> connect(Runtime& runtime,
                                                                          const ConnectOptions& options,
                                                                          std::optional<Clock::time_point> deadline,
                                                                          const AbortCheck& abort);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The oldest received item, if any arrived (the runtime's waits fill it).
  std::optional<Received> take();
  // Sends one message (text, binary, ping or pong) and waits for it to go out.
  SendResult send(Message::Kind kind, std::string_view data, std::optional<Clock::time_point> deadline,
                  const AbortCheck& abort);
  // Sends a close frame with neither status nor reason; waits at most `grace`
  // for the close to finish, and nothing more.
  void close(std::chrono::milliseconds grace);

  struct Impl;

 private:
  Connection(Runtime& runtime, std::shared_ptr<Impl> impl) : runtime_(&runtime), impl_(std::move(impl)) {}
  Runtime* runtime_;
  std::shared_ptr<Impl> impl_;
};

}  // namespace nelvo::net::websocket
