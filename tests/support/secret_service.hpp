#pragma once
// A Secret Service on a private session bus: enough of the protocol for
// libsecret's password store and lookup (plain sessions, one collection that
// may be locked).
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace nelvo::testing {

class FakeSecretService {
 public:
  struct Item {
    std::map<std::string, std::string> attributes;
    std::string label;
    std::string secret;
  };

  // Starts a private bus (DBUS_SESSION_BUS_ADDRESS points at it while this
  // lives) with the service on it, or without (`with_service` false).
  explicit FakeSecretService(bool with_service = true);
  ~FakeSecretService();
  FakeSecretService(const FakeSecretService&) = delete;
  FakeSecretService& operator=(const FakeSecretService&) = delete;

  std::vector<Item> items() const;
  // A locked collection: searches report its items as locked, every unlock
  // prompt is dismissed, and reading or adding items is refused.
  void set_locked(bool locked);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace nelvo::testing
