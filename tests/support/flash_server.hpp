#pragma once
// The Volcengine file recognition ("flash") and the hosted service's flash path
// on 127.0.0.1, over a plain socket: the request head is kept in the order it
// was sent, and a reply may announce a length it never sends, come slowly, or
// hold its connection open, as no HTTP library on the server side lets it.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace nelvo::testing {

class FlashServer {
 public:
  struct Request {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // as sent, names in lower case
    std::string body;  // its first keep_body_bytes() bytes
    uint64_t body_size = 0;
    std::optional<std::string> header(const std::string& lower_name) const;
    std::vector<std::string> header_names() const;
  };

  struct Reply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Chunked transfer encoding in pieces of this size; 0: one body with a Content-Length.
    size_t chunk = 0;
    // A Content-Length other than the body's (the connection then stays open after the body).
    std::optional<uint64_t> declared_length;
    // A wait before the head (a slow reply); cut short by release().
    std::chrono::milliseconds delay{0};
    // After the body, the connection stays open until the client leaves or release().
    bool hold = false;
  };

  // A vendor answer: status, the business code header when given, a JSON body.
  static Reply answer(int status, std::string body, std::optional<std::string> code = "20000000");

  using Handler = std::function<Reply(const Request&)>;

  FlashServer();
  ~FlashServer();
  FlashServer(const FlashServer&) = delete;
  FlashServer& operator=(const FlashServer&) = delete;

  // "http://127.0.0.1:PORT"
  std::string base_url() const;
  // The reply to every request from now on.
  void reply(Reply reply);
  void reply_handler(Handler handler);
  std::vector<Request> requests() const;
  bool wait_requests(size_t count, std::chrono::milliseconds timeout) const;
  // Keeps only the first `n` bytes of each request body (large recordings).
  void keep_body_bytes(size_t n);
  // Ends waits and holds.
  void release();
  // How many bytes of reply bodies went out.
  uint64_t body_bytes_sent() const;

  // The samples of a flash request body, after checking its JSON frame
  // (members and order, no white space), the Base64 text and the WAV header
  // against the sample count; or what is wrong with it.
  static base::Result<std::vector<int16_t>> samples_of(const std::string& body);

 private:
  void accept_loop();
  void serve(int fd);
  bool wait_released(std::chrono::milliseconds timeout);

  int listener_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  Handler handler_;
  std::vector<Request> requests_;
  std::vector<std::thread> connections_;
  std::vector<int> open_fds_;
  bool released_ = false;
  bool stopping_ = false;
  uint64_t body_bytes_ = 0;
  size_t keep_ = SIZE_MAX;
};

}  // namespace nelvo::testing
