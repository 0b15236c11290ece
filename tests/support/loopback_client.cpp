#include "support/loopback_client.hpp"

namespace nelvo::testing {

base::Result<RawReply> http_from(const std::string& source, uint16_t port, const std::string& method,
                                 const std::string& path, const std::string& body, const std::string& bearer,
                                 std::chrono::seconds timeout) {
  auto client = RawClient::tcp(port, source);
  if (!client.connected()) return base::err("no connection from " + source + " to port " + std::to_string(port));
  std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nConnection: close\r\n";
  if (!bearer.empty()) request += "Authorization: Bearer " + bearer + "\r\n";
  if (!body.empty()) request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  request += "\r\n" + body;
  if (!client.send(request)) return base::err("the request could not be sent");
  // A bound wait: a server that never answers fails the test, it does not hang it.
  auto reply = client.read_reply(timeout);
  if (!reply) return base::err("no HTTP reply");
  return std::move(*reply);
}

}  // namespace nelvo::testing
