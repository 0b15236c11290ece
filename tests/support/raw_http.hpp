#pragma once
// HTTP/1.1 over a plain socket, byte by byte as a test wants it: a head with
// no body behind it, a body that trickles, requests one after another on one
// connection, from a chosen loopback source address. Every wait has a limit
// and reports what it saw.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace nelvo::testing {

struct RawReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
  }
  nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
  std::string message() const;  // the body's "message", or the body
};

class RawClient {
 public:
  // TCP to 127.0.0.1:port from `source` (any 127.x.y.z, or "::1" to ::1).
  static RawClient tcp(uint16_t port, const std::string& source = "127.0.0.1");
  static RawClient unix_socket(const std::filesystem::path& path);
  // A socket connected by the caller.
  static RawClient adopt(int fd) { return RawClient(fd); }
  RawClient(RawClient&& o) noexcept;
  RawClient& operator=(RawClient&& o) noexcept;
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  // Writes all of it; false once the server closed or reset.
  bool send(std::string_view bytes);
  // Writes what the socket takes without waiting; the bytes written.
  size_t send_some(std::string_view bytes);
  // The next reply (a Content-Length or chunked body); nothing when the
  // connection ended first or `limit` passed.
  std::optional<RawReply> read_reply(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Whether the server ended the connection (end of file or reset) within
  // `limit`, reading away whatever else came.
  bool closed_within(std::chrono::milliseconds limit);
  // Whether bytes are waiting to be read.
  bool readable_within(std::chrono::milliseconds limit);
  int fd() const { return fd_; }
  void close();

 private:
  explicit RawClient(int fd) : fd_(fd) {}
  // Reads more into buffer_; false at the end or the deadline.
  bool fill(std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
  std::string buffer_;
};

// "METHOD target HTTP/1.1" with a Host, the extra header lines (each ending
// in "\r\n") and a Content-Length of `declared` (none when negative).
std::string request_head(std::string_view method, std::string_view target, long long declared = -1,
                         std::string_view extra_headers = "");

}  // namespace nelvo::testing
