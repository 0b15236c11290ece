#pragma once
// A cpp-httplib server on 127.0.0.1 (ephemeral port) for tests of HTTP clients:
// scripted replies streamed in chosen chunks, error routes, cut streams and
// routes that never answer; every request is recorded.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace nelvo::testing {

struct RecordedRequest {
  std::string method;
  std::string path;   // without the query
  std::string query;  // raw text after '?', empty when none
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;

  // The first header of that (lower-case) name.
  std::optional<std::string> header(const std::string& lower_name) const;
};

struct Reply {
  int status = 200;
  std::string content_type = "text/event-stream";
  std::vector<std::pair<std::string, std::string>> headers;
  // Sent with chunked transfer encoding, one write per entry.
  std::vector<std::string> chunks;
  // Close the connection after the chunks, without the final empty chunk.
  bool cut = false;
  // Never answer: the handler waits until the server is released.
  bool hang = false;
  // Send the head and the chunks, then hold the body open until released
  // (chunked replies only).
  bool stall = false;
  // Send the chunks over and over until the client goes away or the server is
  // released (chunked replies only): a body that never ends.
  bool endless = false;
  // Send the chunks as one body with a Content-Length instead.
  bool fixed_length = false;
  // Runs right before the first chunk is written (timing fixtures).
  std::function<void()> on_first_chunk;
  // Runs before each chunk is written, with its index: a test holds the body there.
  std::function<void(size_t index)> before_chunk;
  // A pause before every chunk after the first (a slow link).
  std::chrono::milliseconds chunk_interval{0};

  static Reply sse(std::string body, size_t chunk_size = 0);
  static Reply json(int status, std::string body);
  static Reply text(int status, std::string content_type, std::string body);
};

// Cuts `body` into pieces of `size` bytes (the whole body when size is 0).
std::vector<std::string> chunk_every(const std::string& body, size_t size);

class LoopbackServer {
 public:
  using Handler = std::function<Reply(const RecordedRequest&)>;

  LoopbackServer();
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT"
  std::string base_url() const;
  // Exact method and path; the last registration wins. Unknown routes get a
  // 404 with the body "no route".
  void route(const std::string& method, const std::string& path, Reply reply);
  void route(const std::string& method, const std::string& path, Handler handler);

  std::vector<RecordedRequest> requests() const;
  // Waits until `count` requests have been recorded.
  bool wait_requests(size_t count, std::chrono::milliseconds timeout) const;
  // Lets hanging handlers return (also done by the destructor).
  void release();

 private:
  void serve(const RecordedRequest& req, void* res);

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::map<std::pair<std::string, std::string>, Handler> routes_;
  std::vector<RecordedRequest> requests_;
  bool released_ = false;
};

// Reads a file below tests/golden (for byte-for-byte body comparisons).
std::string read_golden(const std::string& name);

}  // namespace nelvo::testing
