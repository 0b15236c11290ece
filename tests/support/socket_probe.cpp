#include "support/socket_probe.hpp"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include "base/crypto.hpp"
#include "support/child.hpp"

namespace nelvo::testing {
namespace {

std::set<uint64_t> socket_inodes_in(const std::string& links) {
  std::set<uint64_t> out;
  std::istringstream lines(links);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.starts_with("socket:[")) out.insert(std::stoull(line.substr(8)));
  }
  return out;
}

std::set<uint64_t> own_sockets() {
  std::string links;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(entry.path(), ec);
    if (!ec) links += target.string() + "\n";
  }
  return socket_inodes_in(links);
}

std::set<uint64_t> only_own(std::set<uint64_t> inodes) {
  auto own = own_sockets();
  std::erase_if(inodes, [&](uint64_t i) { return !own.count(i); });
  return inodes;
}

struct UnixSocket {
  std::string name;
  uint32_t peer = 0;
};

// Every Unix socket of this network namespace: its bound name and its peer.
std::map<uint32_t, UnixSocket> unix_sockets() {
  std::map<uint32_t, UnixSocket> out;
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return out;
  struct {
    nlmsghdr header;
    unix_diag_req body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.body.sdiag_family = AF_UNIX;
  request.body.udiag_states = ~0u;
  request.body.udiag_show = UDIAG_SHOW_NAME | UDIAG_SHOW_PEER;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    ::close(fd);
    return out;
  }
  alignas(nlmsghdr) char buffer[32768];
  for (bool done = false; !done;) {
    ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    int left = static_cast<int>(got);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
        done = true;
        break;
      }
      const auto* m = static_cast<const unix_diag_msg*>(NLMSG_DATA(h));
      UnixSocket s;
      int attrs_left = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof *m));
      for (auto* a = reinterpret_cast<rtattr*>(const_cast<unix_diag_msg*>(m + 1)); RTA_OK(a, attrs_left);
           a = RTA_NEXT(a, attrs_left)) {
        if (a->rta_type == UNIX_DIAG_NAME) {
          s.name.assign(static_cast<const char*>(RTA_DATA(a)), RTA_PAYLOAD(a));
          while (!s.name.empty() && s.name.back() == '\0') s.name.pop_back();
        } else if (a->rta_type == UNIX_DIAG_PEER) {
          std::memcpy(&s.peer, RTA_DATA(a), sizeof s.peer);
        }
      }
      out[m->udiag_ino] = s;
    }
  }
  ::close(fd);
  return out;
}

void write_all(int fd, const std::string& text) {
  size_t at = 0;
  while (at < text.size()) {
    ssize_t n = ::write(fd, text.data() + at, text.size() - at);
    if (n <= 0) return;
    at += static_cast<size_t>(n);
  }
}

// Reads up to the end of the request head; false when the peer went first.
bool read_head(int fd, std::string& head) {
  char c;
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (::read(fd, &c, 1) != 1) return false;
    head += c;
  }
  return true;
}

std::string header_value(const std::string& head, const std::string& lower_name) {
  std::istringstream lines(head);
  std::string line;
  while (std::getline(lines, line)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (name != lower_name) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.pop_back();
    return value;
  }
  return {};
}

}  // namespace

std::set<uint64_t> client_sockets_to(uint16_t port) {
  std::set<uint64_t> found;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
      uint64_t inode = 0;
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
        continue;
      auto colon = remote.rfind(':');
      if (colon != std::string::npos && std::stoul(remote.substr(colon + 1), nullptr, 16) == port && inode != 0)
        found.insert(inode);
    }
  }
  return only_own(found);
}

std::set<uint64_t> client_sockets_to(const std::filesystem::path& path) {
  auto sockets = unix_sockets();
  std::set<uint64_t> found;
  for (const auto& [inode, s] : sockets) {
    if (!s.name.empty() || s.peer == 0) continue;
    auto peer = sockets.find(s.peer);
    if (peer != sockets.end() && peer->second.name == path.string()) found.insert(inode);
  }
  return only_own(found);
}

std::set<uint64_t> sockets_a_child_inherits() {
  Child child({"/bin/sh", "-c", "for f in /proc/$$/fd/*; do readlink \"$f\"; done; true"});
  if (child.wait(std::chrono::seconds(30)) != 0) throw std::runtime_error("the child did not list its descriptors");
  return socket_inodes_in(child.stdout_text());
}

int listen_on_loopback(uint16_t& port, const char* who) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::string why = std::strerror(errno);
    if (fd >= 0) ::close(fd);
    throw std::runtime_error(std::string(who) + ": " + why);
  }
  port = ntohs(address.sin_port);
  return fd;
}

int listen_on_path(const std::filesystem::path& path, const char* who) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0) {
    std::string why = std::strerror(errno);
    if (fd >= 0) ::close(fd);
    throw std::runtime_error(std::string(who) + ": " + why);
  }
  return fd;
}

HoldingPeer::HoldingPeer(Answer answer) : answer_(answer) {
  listener_ = listen_on_loopback(port_, "holding peer");
  thread_ = std::thread([this] { serve(); });
}

HoldingPeer::HoldingPeer(Answer answer, std::filesystem::path path) : answer_(answer), path_(std::move(path)) {
  listener_ = listen_on_path(path_, "holding peer");
  thread_ = std::thread([this] { serve(); });
}

HoldingPeer::~HoldingPeer() {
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

void HoldingPeer::serve() {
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
    if (answer_ == Answer::Http) {
      std::string head;
      if (!read_head(fd, head)) continue;
      std::string key = header_value(head, "sec-websocket-key");
      if (!key.empty()) {
        auto digest = base::crypto::sha1(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11");
        std::string accept = base::crypto::base64_encode(std::string(digest.begin(), digest.end()));
        write_all(fd, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Accept: " + accept + "\r\n\r\n");
      } else {
        write_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n");
      }
    }
    std::lock_guard lock(m_);
    ++answered_;
    cv_.notify_all();
  }
}

bool HoldingPeer::wait_connections(size_t count) {
  std::unique_lock lock(m_);
  return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return answered_ >= count; });
}

}  // namespace nelvo::testing
