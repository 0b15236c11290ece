#include "commands/permissions.hpp"

#include <gtest/gtest.h>

#include "platform/session.hpp"
#include "support/app_fixture.hpp"

namespace nelvo::commands::permissions {
namespace {

using nlohmann::json;
using sys::MicAccess;

class CommandsPermissions : public ::testing::Test {
 protected:
  void SetUp() override { s_ = &app_.manage(); }
  void TearDown() override { platform::replace_session({}); }
  testing::AppFixture app_;
  state::AppState* s_ = nullptr;
};

TEST_F(CommandsPermissions, StatusNeedsTheReadyFlagAndReportsTheMicrophone) {
  platform::replace_session(testing::hosted_session("tok"));
  app_.mic.access = MicAccess::Denied;
  EXPECT_EQ(app_.invoke("permissions_status").value(),
            (json{{"authenticated", false}, {"mic", "denied"}, {"onboarding_done", false}, {"screen", true}}));
  EXPECT_EQ(app_.invoke("permissions_status").value().dump(),
            R"({"authenticated":false,"mic":"denied","onboarding_done":false,"screen":true})");
  s_->account_ready = true;
  app_.configure([](config::Config& c) { c.app.onboarding_done = true; });
  app_.mic.access = MicAccess::Authorized;
  EXPECT_EQ(app_.invoke("permissions_status").value(),
            (json{{"authenticated", true}, {"mic", "authorized"}, {"onboarding_done", true}, {"screen", true}}));
  app_.mic.access = MicAccess::NotDetermined;
  EXPECT_EQ(app_.invoke("permissions_status").value()["mic"], "notDetermined");
}

TEST_F(CommandsPermissions, MicrophoneRequest) {
  struct Case {
    MicAccess access;
    bool grant;
    bool expected;
    int requests;
  } cases[] = {
      {MicAccess::Authorized, false, true, 0},
      {MicAccess::Denied, true, false, 0},
      {MicAccess::NotDetermined, true, true, 1},
      {MicAccess::NotDetermined, false, false, 1},
  };
  for (const auto& c : cases) {
    app_.mic.access = c.access;
    app_.mic.grant_on_request = c.grant;
    app_.mic.requests = 0;
    app_.services.clear_calls();
    EXPECT_EQ(app_.invoke("permissions_request_mic").value(), c.expected);
    EXPECT_EQ(app_.mic.requests.load(), c.requests);
    EXPECT_EQ(app_.services.called("listen::refresh_voice_status"), c.expected);
  }
}

TEST_F(CommandsPermissions, ScreenRequestGrantsAndReconciles) {
  platform::replace_session(testing::hosted_session("tok"));
  s_->account_ready = true;
  app_.configure([](config::Config& c) { c.app.onboarding_done = true; });
  EXPECT_EQ(app_.invoke("permissions_request_screen").value(), true);
  EXPECT_EQ(s_->read_gate(), state::Gate::NeedsPermission);
  app_.shell.drain();
  EXPECT_EQ(s_->read_gate(), state::Gate::Main);
  ASSERT_EQ(app_.shell.events_named("app:state").size(), 1u);
}

TEST_F(CommandsPermissions, SettingsPagesAndDevtools) {
  for (auto [section, page] : {std::pair{"Microphone", sys::SettingsPage::Microphone},
                               std::pair{"privacy-Microphone-x", sys::SettingsPage::Microphone},
                               std::pair{"microphone", sys::SettingsPage::Privacy},
                               std::pair{"", sys::SettingsPage::Privacy}}) {
    EXPECT_EQ(app_.invoke("permissions_open_prefs", {{"section", section}}).value(), nullptr);
    EXPECT_EQ(app_.settings.opened.back(), page) << section;
  }
  app_.settings.failure = "gnome-control-center is not installed";
  auto r = app_.invoke("permissions_open_prefs", {{"section", "x"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "gnome-control-center is not installed");
  EXPECT_FALSE(app_.invoke("permissions_open_prefs"));

  r = app_.invoke("open_devtools", json::object(), "ghost");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "current webview is not a WebviewWindow");
  ASSERT_TRUE(app_.shell.create_window(testing::window_spec("bar")));
  EXPECT_EQ(app_.invoke("open_devtools").value(), nullptr);
}

}  // namespace
}  // namespace nelvo::commands::permissions
