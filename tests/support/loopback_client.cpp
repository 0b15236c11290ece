#include "support/loopback_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/text.hpp"

namespace nelvo::testing {
namespace {
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

sockaddr_in address(const std::string& ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

base::Result<void> fail(const char* step) { return base::err(std::string(step) + ": " + std::strerror(errno)); }
}  // namespace

std::string RawReply::message() const {
  auto j = json();
  if (j.is_object() && j.contains("message") && j["message"].is_string()) return j["message"];
  return body;
}

base::Result<RawReply> http_from(const std::string& source, uint16_t port, const std::string& method,
                                 const std::string& path, const std::string& body, const std::string& bearer,
                                 std::chrono::seconds timeout) {
  Fd s{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (s.fd < 0) return std::unexpected(fail("socket").error());
  // A bound wait: a server that never answers fails the test, it does not hang it.
  timeval limit{static_cast<time_t>(timeout.count()), 0};
  ::setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in from = address(source, 0);
  if (::bind(s.fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) return std::unexpected(fail("bind").error());
  sockaddr_in to = address("127.0.0.1", port);
  if (::connect(s.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return std::unexpected(fail("connect").error());
  std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nConnection: close\r\n";
  if (!bearer.empty()) request += "Authorization: Bearer " + bearer + "\r\n";
  if (!body.empty()) request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  request += "\r\n" + body;
  for (size_t at = 0; at < request.size();) {
    ssize_t n = ::send(s.fd, request.data() + at, request.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return std::unexpected(fail("send").error());
    at += static_cast<size_t>(n);
  }
  std::string in;
  char buffer[16384];
  for (;;) {
    ssize_t n = ::recv(s.fd, buffer, sizeof buffer, 0);
    if (n < 0) return std::unexpected(fail("recv").error());
    if (n == 0) break;
    in.append(buffer, static_cast<size_t>(n));
    // Enough once a whole Content-Length body is in (a kept connection stays open).
    auto end = in.find("\r\n\r\n");
    if (end == std::string::npos) continue;
    auto lower = base::text::ascii_lower(in.substr(0, end));
    auto length = lower.find("\r\ncontent-length:");
    if (length != std::string::npos && in.size() >= end + 4 + std::stoul(lower.substr(length + 17))) break;
  }
  auto end = in.find("\r\n\r\n");
  if (in.size() < 12 || end == std::string::npos) return base::err("no HTTP reply: " + in);
  RawReply r;
  r.status = std::stoi(in.substr(9, 3));
  for (const auto& line : base::text::lines(in.substr(0, end))) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    r.headers[base::text::ascii_lower(line.substr(0, colon))] = base::text::trim(line.substr(colon + 1));
  }
  r.body = in.substr(end + 4);
  if (auto it = r.headers.find("content-length"); it != r.headers.end()) r.body.resize(std::stoul(it->second));
  return r;
}

}  // namespace nelvo::testing
