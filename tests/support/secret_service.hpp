#pragma once
// A Secret Service on a private session bus: enough of the protocol for
// libsecret's password store and lookup (plain sessions, one collection).
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nelvo::testing {

class FakeSecretService {
 public:
  struct Item {
    std::map<std::string, std::string> attributes;
    std::string label;
    std::string secret;
  };

  // Starts a private bus (DBUS_SESSION_BUS_ADDRESS points at it while this lives).
  FakeSecretService();
  ~FakeSecretService();
  FakeSecretService(const FakeSecretService&) = delete;
  FakeSecretService& operator=(const FakeSecretService&) = delete;

  std::vector<Item> items() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace nelvo::testing
