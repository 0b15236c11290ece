#pragma once
// A Beast websocket server on 127.0.0.1 (ephemeral port), ws or wss with a
// test-made certificate, for tests of speech clients. Each connection runs a
// scripted handler on its own thread; handshakes and frames are recorded.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace nelvo::testing {

struct WsFrame {
  enum class Kind { Text, Binary, Ping, Pong, Close };
  Kind kind = Kind::Text;
  std::string data;
  int close_code = -1;  // Close: the code sent, -1 for none
};

struct WsConnectionLog {
  std::string target;                                        // path and query
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::vector<WsFrame> frames;                               // from the client, in order
  bool ended = false;                                        // the handler has returned
  std::optional<std::string> header(const std::string& lower_name) const;
};

class WsServer;

// One connection as its handler sees it.
class WsSession {
 public:
  virtual ~WsSession() = default;
  const WsConnectionLog& request() const { return log_; }
  // Answers the handshake with this status and body instead of upgrading.
  virtual void refuse(int status, const std::string& body) = 0;
  virtual bool accept() = 0;
  // The next data frame from the client (text or binary); nothing when the
  // connection ended (control frames are recorded on the way).
  virtual std::optional<WsFrame> read() = 0;
  virtual bool send_text(const std::string& data) = 0;
  virtual bool send_binary(const std::string& data) = 0;
  virtual bool send_ping(const std::string& data) = 0;
  // Holds the connection without a word until the server is released.
  void hang();

 protected:
  explicit WsSession(WsServer& server) : server_(server) {}
  void record(WsFrame frame);
  void mark_ended();
  WsServer& server_;
  size_t index_ = 0;  // set when the request has been read and the connection listed
  WsConnectionLog log_;
  friend class WsServer;
};

struct TestCertificate {
  std::string ca_pem;
  std::string cert_pem;  // for 127.0.0.1, signed by the CA
  std::string key_pem;
};
// A new CA and a server certificate for the IP address 127.0.0.1, with a
// P-256 key or (`rsa`) an RSA one.
TestCertificate make_test_certificate(bool rsa = false);

class WsServer {
 public:
  using Handler = std::function<void(WsSession&)>;
  explicit WsServer(Handler handler, std::optional<TestCertificate> tls = std::nullopt);
  ~WsServer();
  WsServer(const WsServer&) = delete;
  WsServer& operator=(const WsServer&) = delete;

  int port() const { return port_; }
  // "ws://127.0.0.1:PORT" or "wss://127.0.0.1:PORT".
  std::string base_url() const;
  // Connections whose opening request has been read, in that order.
  std::vector<WsConnectionLog> connections() const;
  // Waits until `done(connections)` holds.
  bool wait_for(const std::function<bool(const std::vector<WsConnectionLog>&)>& done,
                std::chrono::milliseconds timeout) const;
  // Lets hanging handlers return (also done by the destructor).
  void release();

  struct Impl;

 private:
  friend class WsSession;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace nelvo::testing
