#include "net/loopback_peer.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"

namespace nelvo::net {
namespace {

constexpr const char* kLog = "nelvo_lib::net::loopback_peer";

struct Ip {
  int family = AF_UNSPEC;
  std::array<unsigned char, 16> bytes{};  // AF_INET: the first four
  bool operator==(const Ip&) const = default;
};

// An IPv4 address mapped into IPv6 is that IPv4 address: the kernel keeps
// such connections in its IPv4 tables.
Ip unmapped(const Ip& ip) {
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (ip.family != AF_INET6 || std::memcmp(ip.bytes.data(), kMapped, 12) != 0) return ip;
  Ip v4;
  v4.family = AF_INET;
  std::memcpy(v4.bytes.data(), ip.bytes.data() + 12, 4);
  return v4;
}

std::optional<Ip> parse_ip(std::string_view text) {
  if (text.size() > 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  std::string s(text);
  Ip ip;
  if (inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) {
    ip.family = AF_INET;
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) != 1) return std::nullopt;
  ip.family = AF_INET6;
  return unmapped(ip);
}

bool all_zero(const Ip& ip) {
  size_t n = ip.family == AF_INET ? 4 : 16;
  for (size_t i = 0; i < n; ++i)
    if (ip.bytes[i] != 0) return false;
  return true;
}

uid_t uid_min() {
  static const uid_t value = [] {
    uid_t found = 1000;
    std::ifstream defs("/etc/login.defs");
    std::string line;
    while (std::getline(defs, line)) {
      std::istringstream words(line);
      std::string key;
      unsigned long number = 0;
      if (words >> key && key == "UID_MIN" && words >> number) found = static_cast<uid_t>(number);
    }
    return found;
  }();
  return value;
}

struct DiagEntry {
  Ip local;
  uint16_t local_port = 0;
  uid_t uid = 0;
  uint32_t inode = 0;  // 0: no process holds it yet (not accepted)
};

// One sock_diag request over a fresh netlink socket; each answer goes to `seen`.
bool ask_kernel(const inet_diag_req_v2& request, bool dump, const std::function<void(const DiagEntry&)>& seen) {
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return false;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0);
  message.body = request;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  bool ok = ::sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
            static_cast<ssize_t>(sizeof message);
  alignas(nlmsghdr) char buffer[16384];
  for (bool done = !ok; !done;) {
    ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) {
      ok = false;
      break;
    }
    int left = static_cast<int>(got);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
        // An exact look-up that finds nothing answers ENOENT.
        done = true;
        break;
      }
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      DiagEntry entry;
      entry.local.family = m->idiag_family;
      std::memcpy(entry.local.bytes.data(), m->id.idiag_src, m->idiag_family == AF_INET ? 4 : 16);
      entry.local_port = ntohs(m->id.idiag_sport);
      entry.uid = m->idiag_uid;
      entry.inode = m->idiag_inode;
      seen(entry);
      if (!dump) done = true;
    }
  }
  ::close(fd);
  return ok;
}

inet_diag_req_v2 request_for(int family) {
  inet_diag_req_v2 r{};
  r.sdiag_family = static_cast<uint8_t>(family);
  r.sdiag_protocol = IPPROTO_TCP;
  r.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  r.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  return r;
}

// The owners of the sockets listening where `server` would be accepted:
// its own address or a wildcard, in either family.
std::vector<uid_t> listener_uids(const Ip& server, uint16_t port) {
  std::vector<uid_t> uids;
  for (int family : {AF_INET, AF_INET6}) {
    auto r = request_for(family);
    r.idiag_states = 1u << TCP_LISTEN;
    ask_kernel(r, true, [&](const DiagEntry& e) {
      if (e.local_port != port) return;
      Ip local = unmapped(e.local);
      if (local == server || (all_zero(local) && (local.family == server.family || local.family == AF_INET6)))
        uids.push_back(e.uid);
    });
  }
  return uids;
}

std::string endpoint_text(std::string_view ip, uint16_t port) {
  if (ip.find(':') != std::string_view::npos && !ip.starts_with('[')) return fmt::format("[{}]:{}", ip, port);
  return fmt::format("{}:{}", ip, port);
}

}  // namespace

bool is_loopback_address(std::string_view text) {
  auto ip = parse_ip(text);
  if (!ip) return false;
  if (ip->family == AF_INET) return ip->bytes[0] == 127;
  static constexpr std::array<unsigned char, 16> kOne = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ip->bytes == kOne;
}

bool is_trusted_uid(uid_t uid) { return uid == ::geteuid() || uid == 0 || uid < uid_min(); }

std::optional<uid_t> tcp_server_uid(std::string_view server_ip, uint16_t server_port, std::string_view client_ip,
                                    uint16_t client_port) {
  auto server = parse_ip(server_ip);
  auto client = parse_ip(client_ip);
  if (!server || !client || server->family != client->family) return std::nullopt;
  // The socket whose own end is the server's and whose peer is ours.
  auto r = request_for(server->family);
  r.idiag_states = ~0u;
  r.id.idiag_sport = htons(server_port);
  r.id.idiag_dport = htons(client_port);
  std::memcpy(r.id.idiag_src, server->bytes.data(), sizeof r.id.idiag_src);
  std::memcpy(r.id.idiag_dst, client->bytes.data(), sizeof r.id.idiag_dst);
  std::optional<DiagEntry> found;
  ask_kernel(r, false, [&](const DiagEntry& e) { found = e; });
  if (!found) return std::nullopt;
  if (found->inode != 0) return found->uid;
  // Not accepted yet: some kernels give such a socket root's uid, and
  // whoever accepts it later reads what was queued. Its listener decides.
  auto listeners = listener_uids(*server, server_port);
  for (uid_t uid : listeners)
    if (!is_trusted_uid(uid)) return uid;
  return listeners.empty() ? found->uid : listeners.front();
}

std::optional<std::string> refuse_untrusted_loopback(std::string_view server_ip, uint16_t server_port,
                                                     std::string_view client_ip, uint16_t client_port) {
  if (!is_loopback_address(server_ip)) return std::nullopt;
  auto uid = tcp_server_uid(server_ip, server_port, client_ip, client_port);
  if (uid && is_trusted_uid(*uid)) return std::nullopt;
  const std::string where = endpoint_text(server_ip, server_port);
  {
    static std::mutex m;
    static std::set<std::string> logged;
    std::lock_guard lock(m);
    if (logged.insert(where).second) {
      if (uid) {
        LOG_WARN(kLog, "net: {} belongs to uid {}, another user of this machine: nothing is sent to it", where, *uid);
      } else {
        LOG_WARN(kLog, "net: the owner of {} could not be found: nothing is sent to it", where);
      }
    }
  }
  if (uid) return fmt::format("本机 {} 上应答的程序属于另一个用户（uid {}），没有向它发送任何内容", where, *uid);
  return fmt::format("无法确认本机 {} 上应答的程序属于谁，没有向它发送任何内容", where);
}

}  // namespace nelvo::net
