#pragma once
// What a child would inherit: the client ends of this process's connections
// (read from the kernel: /proc/net/tcp{,6} and sock_diag for Unix sockets),
// the sockets a child started now holds, and a peer that accepts
// connections and holds them open (saying nothing, or answering a websocket
// upgrade or an endless HTTP body) until it is destroyed.
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace nelvo::testing {

// Inodes of this process's sockets that are the client end of a TCP
// connection to `port` on this machine.
std::set<uint64_t> client_sockets_to(uint16_t port);
// Inodes of this process's sockets connected to a Unix socket bound to `path`.
std::set<uint64_t> client_sockets_to(const std::filesystem::path& path);
// The socket inodes that a child forked and exec'd now holds as it starts.
std::set<uint64_t> sockets_a_child_inherits();

// A listening socket (close-on-exec) on 127.0.0.1 at an ephemeral port,
// stored in `port`, or bound at `path`; throws with `who` in the text.
int listen_on_loopback(uint16_t& port, const char* who);
int listen_on_path(const std::filesystem::path& path, const char* who);

class HoldingPeer {
 public:
  enum class Answer { Nothing, Http };  // Http: an upgrade gets 101, any other request an endless body
  // On 127.0.0.1 (an ephemeral port), or on a Unix socket at `path`.
  explicit HoldingPeer(Answer answer);
  HoldingPeer(Answer answer, std::filesystem::path path);
  ~HoldingPeer();
  HoldingPeer(const HoldingPeer&) = delete;
  HoldingPeer& operator=(const HoldingPeer&) = delete;

  uint16_t port() const { return port_; }
  // Waits until `count` connections were accepted (and, with Http, answered).
  bool wait_connections(size_t count);

 private:
  void serve();
  Answer answer_;
  std::filesystem::path path_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<int> connections_;
  size_t answered_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace nelvo::testing
