#pragma once
// The account service as a team host runs it (not personal: limits per
// client, registration closed unless its settings say otherwise), listening
// on 127.0.0.1 over plain TCP; requests come from the loopback source
// address each test chooses.
#include <stdexcept>
#include <string>

#include "support/account_service.hpp"
#include "support/loopback_client.hpp"

namespace nelvo::testing {

class TeamHost {
 public:
  explicit TeamHost(std::string service_toml = "", std::string keys_toml = "")
      : service_({.service_toml = std::move(service_toml), .keys_toml = std::move(keys_toml), .personal = false}) {
    auto port = service_.service().listen_tcp("127.0.0.1", 0, std::nullopt);
    if (!port) throw std::runtime_error("team host: " + port.error());
    port_ = *port;
  }

  RawReply send(const std::string& from, const std::string& method, const std::string& path,
                const nlohmann::json& body = nullptr, const std::string& token = "") {
    auto r = http_from(from, port_, method, path, body.is_null() ? "" : body.dump(), token);
    if (!r) throw std::runtime_error("team host request: " + r.error());
    return *r;
  }
  RawReply post(const std::string& from, const std::string& path, const nlohmann::json& body) {
    return send(from, "POST", path, body);
  }
  // Waits for the work the requests handed off (rows, mail, days of use).
  void settle() { context().chores->wait_idle(); }
  const account::ServiceContext& context() { return service_.service().context(); }
  AccountService& service() { return service_; }
  uint16_t port() const { return port_; }

 private:
  AccountService service_;
  uint16_t port_ = 0;
};

}  // namespace nelvo::testing
