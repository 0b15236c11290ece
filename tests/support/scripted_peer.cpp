#include "support/scripted_peer.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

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
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error(std::string("scripted peer: ") + std::strerror(errno));
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { serve(); });
}

ScriptedPeer::ScriptedPeer(std::string reply, bool hold, std::filesystem::path path)
    : reply_(std::move(reply)), hold_(hold), path_(std::move(path)) {
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 16) != 0) {
    throw std::runtime_error(std::string("scripted peer: ") + std::strerror(errno));
  }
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
