#pragma once
// A fresh data directory, a per-user protection, a recording host and the
// loopback hosted service, with the process-wide session pointed at them.
#include <gtest/gtest.h>

#include "platform/account.hpp"
#include "platform/session.hpp"
#include "support/child.hpp"
#include "support/hosted_service.hpp"
#include "support/platform_host.hpp"
#include "sys/fake/fake_data_protection.hpp"

namespace nelvo::testing {

class PlatformFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    host.use_protection(protection);
    platform::replace_session({});
  }
  void TearDown() override { service.release_hangs(); }

  // The key the fixture's account gets against the fixture's address.
  std::string account_key() const { return *platform::derive_account_key(service.base(), HostedService::kAccountId); }
  platform::Session signed_in(std::string model = "model-b") const {
    platform::Session s;
    s.base_url = service.base();
    s.token = "old-token";
    s.model = std::move(model);
    s.account_key = account_key();
    return s;
  }
  // A new process with that protection: the session is read from the file again.
  void next_process(sys::DataProtection& p) {
    host.use_protection(p);
    platform::replace_session(platform::read_stored_session(host.session_backend()));
  }
  std::filesystem::path session_file() const { return std::filesystem::path(dir.path()) / platform::kSessionFile; }

  TempDir dir;
  ScopedEnv env{"ORLENDO_DATA_DIR", dir.path()};
  sys::fake::FakeDataProtection protection{"alice"};
  FakePlatformHost host;
  HostedService service;
};

}  // namespace nelvo::testing
