#include "support/scripted_peer.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include "support/socket_probe.hpp"

namespace nelvo::testing {
namespace {

std::string lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The head and its Content-Length body; false when the client went first.
bool read_request(int fd, std::string& request) {
  char buffer[16384];
  size_t want = std::string::npos;
  while (request.size() < want) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    request.append(buffer, static_cast<size_t>(n));
    auto end = request.find("\r\n\r\n");
    if (want == std::string::npos && end != std::string::npos) {
      std::string head = lower(request.substr(0, end));
      auto at = head.find("\r\ncontent-length:");
      want = end + 4 + (at == std::string::npos ? 0 : std::stoul(head.substr(at + 17)));
    }
  }
  return true;
}

}  // namespace

ScriptedPeer::ScriptedPeer(std::string reply, bool hold) : reply_(std::move(reply)), hold_(hold) {
  listener_ = listen_on_loopback(port_, "scripted peer");
  thread_ = std::thread([this] { serve(); });
}

ScriptedPeer::ScriptedPeer(std::string reply, bool hold, std::filesystem::path path)
    : reply_(std::move(reply)), hold_(hold), path_(std::move(path)) {
  listener_ = listen_on_path(path_, "scripted peer");
  thread_ = std::thread([this] { serve(); });
}

ScriptedPeer::~ScriptedPeer() {
  {
    std::lock_guard lock(m_);
    stopping_ = true;
    for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
  }
  ::shutdown(listener_, SHUT_RDWR);
  thread_.join();
  for (int fd : connections_) ::close(fd);
  ::close(listener_);
  if (!path_.empty()) ::unlink(path_.c_str());
}

std::string ScriptedPeer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> ScriptedPeer::requests(size_t count) {
  std::unique_lock lock(m_);
  cv_.wait_for(lock, std::chrono::seconds(20), [&] { return requests_.size() >= count; });
  return requests_;
}

void ScriptedPeer::serve() {
  for (;;) {
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    {
      std::lock_guard lock(m_);
      if (stopping_) {
        ::close(fd);
        return;
      }
      connections_.push_back(fd);
    }
    std::string request;
    bool whole = read_request(fd, request);
    {
      std::lock_guard lock(m_);
      requests_.push_back(request);
      cv_.notify_all();
    }
    // A client that gave up before reading all of it is no fault here.
    for (size_t at = 0; whole && at < reply_.size();) {
      ssize_t n = ::send(fd, reply_.data() + at, reply_.size() - at, MSG_NOSIGNAL);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    if (!hold_) ::shutdown(fd, SHUT_RDWR);
  }
}

}  // namespace nelvo::testing
