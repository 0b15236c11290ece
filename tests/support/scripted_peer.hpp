#pragma once
// An HTTP server that answers every request with bytes a test writes out in
// full, on 127.0.0.1 or on a Unix socket: what cpp-httplib never sends
// (interim answers, a body that ends with the connection, a Content-Length
// on an answer to HEAD, an oversized head), and the request exactly as it
// arrived.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <condition_variable>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace nelvo::testing {

class ScriptedPeer {
 public:
  // `reply` goes out once a request's head (and its Content-Length body) has
  // arrived; then the connection closes, or with `hold` stays open until the
  // peer is destroyed (with an empty reply: a server that never answers).
  explicit ScriptedPeer(std::string reply, bool hold = false);
  ScriptedPeer(std::string reply, bool hold, std::filesystem::path path);
  ~ScriptedPeer();
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT"
  std::string base_url() const;
  // The requests as they arrived (head and body), once `count` have (20 s at most).
  std::vector<std::string> requests(size_t count = 0);

 private:
  void serve();

  std::string reply_;
  bool hold_ = false;
  std::filesystem::path path_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<int> connections_;
  std::vector<std::string> requests_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace nelvo::testing
