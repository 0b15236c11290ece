#pragma once
// The program's own hosted client against the project's account service: a
// fresh data directory, a per-user protection, a recording host and the
// service on its socket at its own origin. Until the service answers
// GET /v1/models itself, a stand-in with an empty catalogue lets the
// program's sign-in finish (the service's own route wins once it has one).
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/account.hpp"
#include "platform/request.hpp"
#include "platform/requests.hpp"
#include "platform/session.hpp"
#include "support/account_service.hpp"
#include "support/child.hpp"
#include "support/platform_host.hpp"
#include "sys/fake/fake_data_protection.hpp"

namespace nelvo::testing {

inline void stand_in_catalogue(account::Router& router) {
  router.add({"GET", "/v1/models", 0, [](account::Exchange& ex) {
                const nlohmann::json none = nlohmann::json::array();
                ex.reply(account::json_reply(200, {{"data", none}, {"answer_models", {{"written", none}, {"interview", none}}}}));
              }});
}

inline AccountService::Options with_catalogue(AccountService::Options options, std::string origin) {
  options.extra_routes = stand_in_catalogue;
  options.origin = std::move(origin);
  return options;
}

class AccountClient : public ::testing::Test {
 protected:
  explicit AccountClient(AccountService::Options options = {})
      : service(with_catalogue(std::move(options), origin)) {}
  void SetUp() override {
    host.use_protection(protection);
    platform::replace_session({});
  }
  void TearDown() override { platform::replace_session({}); }

  // Registers through the sign-in page's calls, then signs in (a new account:
  // the program restarts); the session it stored.
  platform::Session sign_up(const std::string& email, const std::string& password) {
    auto registered = platform::platform_public("", "register", {{"email", email}, {"password", password}});
    EXPECT_TRUE(registered) << registered.error();
    auto answer = platform::platform_login(host, "", email, password);
    EXPECT_FALSE(answer.has_value()) << (answer && !*answer ? answer->error() : "answered");
    return platform::current_session();
  }
  // A page's platform_request with the current session.
  base::Result<nlohmann::json> act(const std::string& action, std::optional<nlohmann::json> payload = std::nullopt,
                                   std::optional<std::string> key = std::nullopt) {
    auto answer = platform::platform_request(host, prompts, "prefs", action, payload, key);
    if (!answer) return base::err("no answer");
    return std::move(*answer);
  }
  // One request of the program's wire code with `session`.
  base::Result<nlohmann::json> request(const std::string& method, const std::string& path, platform::Session session,
                                       std::optional<nlohmann::json> body = std::nullopt,
                                       std::optional<std::string> key = std::nullopt) {
    return platform::request_json({method, path, std::move(session), std::move(body), std::move(key), {}});
  }
  account::Service& svc() { return service.service(); }

  TempDir dir;
  ScopedEnv env{"ORLENDO_DATA_DIR", dir.path()};
  sys::fake::FakeDataProtection protection{"alice"};
  FakePlatformHost host;
  platform::UpdatePromptState prompts;
  // The sign-in page sends an empty address: the program's default, here the
  // fixture's origin. Set before the service's threads start and put back
  // after they end: a setenv beside a running getenv can crash it.
  std::string origin = AccountService::next_origin();
  ScopedEnv server{"ORLENDO_SERVER_URL", origin};
  AccountService service;
};

}  // namespace nelvo::testing
