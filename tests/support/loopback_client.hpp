#pragma once
// Plain HTTP/1.1 from a chosen loopback source address (127.0.0.2, ...) to
// a server listening on 127.0.0.1, so that one test can be several clients:
// the server sees each request's source as its peer.
#include <chrono>
#include <cstdint>
#include <string>

#include "base/result.hpp"
#include "support/raw_http.hpp"

namespace nelvo::testing {

// One request (Connection: close); a JSON body when `body` is not empty.
base::Result<RawReply> http_from(const std::string& source, uint16_t port, const std::string& method,
                                 const std::string& path, const std::string& body = "", const std::string& bearer = "",
                                 std::chrono::seconds timeout = std::chrono::seconds(120));

}  // namespace nelvo::testing
