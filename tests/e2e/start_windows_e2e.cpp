// What a start shows, watched on a desktop of the test's own from the
// program's first moment: every X map of its windows, what their pages held
// then and what the screen showed. Signed out, signed in with a resume the
// service accepts, and with one it rejects, fails or never answers.
#include <gtest/gtest.h>

#include <filesystem>

#include "config/config.hpp"
#include "config/load.hpp"
#include "config/save.hpp"
#include "platform/session.hpp"
#include "program.hpp"
#include "support/app_fixture.hpp"
#include "support/hosted_service.hpp"
#include "x_client.hpp"

namespace nelvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using shell::Json;
using testing::Compositor;

constexpr const char* kBar = "Orlendo — 工作区";
constexpr const char* kSignIn = "Orlendo — 登录";
constexpr auto kWait = 20s;

// The program's environment inside a folder of its own, onboarded; with a
// stored session of `service` when given.
struct Start {
  explicit Start(Compositor compositor, testing::HostedService* service = nullptr) : x(compositor) {
    for (auto [name, value] : testing::isolated_env(root.path())) {
      env.push_back(std::make_unique<testing::ScopedEnv>(name, value));
    }
    config::Config record = config::default_config();
    record.app.onboarding_done = true;
    fs::create_directories(root / "data");
    saved = config::save(record, config::config_path(root / "data"));
    if (saved && service) saved = testing::store_signed_in_session(*service);
  }
  ~Start() { platform::replace_session({}); }
  testing::TempDir root;
  std::vector<std::unique_ptr<testing::ScopedEnv>> env;
  base::Result<void> saved;
  testing::XDesktop x;
};

// What the X server shows over the window, saved as the e2e screen `name`:
// more than a blank rectangle.
bool on_screen(testing::XClient& x, const std::string& title, const std::string& name) {
  auto at = x.geometry(title);
  std::string png = testing::screen_path(name);
  return at && x.save_screen(*at, png) && testing::png_colours(png) > 8;
}

// The maps seen so far, waiting for none.
std::vector<testing::MapSeen> seen_so_far(base::Receiver<testing::MapSeen>& maps) {
  std::vector<testing::MapSeen> out;
  while (auto m = maps.try_recv()) out.push_back(std::move(*m));
  return out;
}

std::string name_of(Compositor c) { return c == Compositor::None ? "Plain" : "Composited"; }

class StartWindowsE2E : public ::testing::TestWithParam<Compositor> {};

// Signed out, the sign-in window is the one window the start shows: it maps
// with its page mounted, and the page is on screen from its first frames.
TEST_P(StartWindowsE2E, SignedOutTheSignInWindowMapsWithItsPage) {
  Start start(GetParam());
  ASSERT_TRUE(start.x.ok()) << start.x.error();
  ASSERT_TRUE(start.saved) << start.saved.error();
  const bool plain = GetParam() == Compositor::None;
  testing::XClient x;
  std::optional<base::Receiver<testing::MapSeen>> maps;
  int code = testing::run_program(
      [&](shell::gtk::GtkShell&, const base::Result<void>& setup) {
        ASSERT_TRUE(setup) << setup.error();
        auto first = maps->recv_for(kWait);
        ASSERT_TRUE(first) << "nothing mapped";
        EXPECT_EQ(first->title, kSignIn);
        EXPECT_EQ(first->checked, true) << "mapped before its page had mounted its view";
        if (plain) {
          EXPECT_TRUE(on_screen(x, kSignIn, "sign-in-first-frames-" + name_of(GetParam())))
              << "two frames after the map the screen still shows no page";
        }
        EXPECT_TRUE(testing::eventually([&] { return on_screen(x, kSignIn, "sign-in-" + name_of(GetParam())); }, kWait));
        for (const auto& m : seen_so_far(*maps)) ADD_FAILURE() << m.title << " mapped too";
      },
      {}, "", {}, [&](shell::gtk::GtkShell&) { maps = testing::watch_every_map(testing::kMountedCheck, plain); });
  EXPECT_EQ(code, 0);
}

// Signed in with a resume the service accepts: the bar and nothing else.
// Where the screen composites the bar may map unseen ahead of its show.
TEST_P(StartWindowsE2E, SignedInAnAcceptedResumeShowsOnlyTheBar) {
  testing::HostedService service;
  Start start(GetParam(), &service);
  ASSERT_TRUE(start.x.ok()) << start.x.error();
  ASSERT_TRUE(start.saved) << start.saved.error();
  const bool plain = GetParam() == Compositor::None;
  testing::XClient x;
  // Without waiting for frames, every map reports, also one a hide undoes at once.
  std::optional<base::Receiver<testing::MapSeen>> maps, every;
  int code = testing::run_program(
      [&](shell::gtk::GtkShell&, const base::Result<void>& setup) {
        ASSERT_TRUE(setup) << setup.error();
        auto bar = maps->recv_for(kWait);
        ASSERT_TRUE(bar) << "the bar did not map";
        EXPECT_EQ(bar->title, kBar) << "the first window to map is not the bar";
        // Where the screen composites the bar maps unseen at set-up, so its drawing is up when it shows.
        EXPECT_EQ(bar->opacity == 0, !plain) << "opacity at the map " << bar->opacity;
        if (bar->opacity > 0) EXPECT_EQ(bar->checked, true) << "the bar mapped before its page had mounted its view";
        if (plain) {
          EXPECT_TRUE(on_screen(x, kBar, "bar-first-frames-" + name_of(GetParam())))
              << "two frames after the map the screen still shows no page";
        }
        ASSERT_TRUE(testing::eventually([&] { return x.viewable(kBar); }, kWait));
        EXPECT_TRUE(testing::eventually([&] { return on_screen(x, kBar, "bar-signed-in-" + name_of(GetParam())); }, kWait));
        for (const auto& m : seen_so_far(*maps)) ADD_FAILURE() << m.title << " mapped too";
        for (const auto& m : seen_so_far(*every)) EXPECT_EQ(m.title, kBar) << "mapped too";
      },
      {}, "", {}, [&](shell::gtk::GtkShell&) {
        maps = testing::watch_every_map(testing::kMountedCheck, plain);
        every = testing::watch_every_map(testing::kMountedCheck);
      });
  EXPECT_EQ(code, 0);
}

INSTANTIATE_TEST_SUITE_P(Desktops, StartWindowsE2E, ::testing::Values(Compositor::None, Compositor::Xcompmgr),
                         [](const auto& info) { return name_of(info.param); });

// Signed in with a resume the service does not accept: the sign-in window
// maps once the answer is in (or the request's limit has passed), its page
// showing the form and, for a failure, the failure and the way to try again.
struct FailedResume {
  const char* name;
  Compositor compositor;
  testing::ServiceReply reply;
  std::vector<std::string> texts;  // on the page once it shows
  std::chrono::seconds no_sooner;  // after the request, the map comes no sooner
};

class FailedResumeE2E : public ::testing::TestWithParam<FailedResume> {};

TEST_P(FailedResumeE2E, TheSignInWindowMapsWithItsFormAtTheAnswer) {
  testing::HostedService service;
  service.set("GET", "/v1/me", GetParam().reply);
  Start start(GetParam().compositor, &service);
  const bool plain = GetParam().compositor == Compositor::None;
  ASSERT_TRUE(start.x.ok()) << start.x.error();
  ASSERT_TRUE(start.saved) << start.saved.error();
  testing::XClient x;
  std::optional<base::Receiver<testing::MapSeen>> maps;
  int code = testing::run_program(
      [&](shell::gtk::GtkShell& shell, const base::Result<void>& setup) {
        ASSERT_TRUE(setup) << setup.error();
        auto map = maps->recv_for(kWait + 20s);
        ASSERT_TRUE(map) << "nothing mapped";
        // Where the screen composites, the bar mapped unseen first.
        if (!plain && map->title == kBar && map->opacity == 0) map = maps->recv_for(kWait + 20s);
        ASSERT_TRUE(map) << "nothing mapped";
        EXPECT_EQ(map->title, kSignIn);
        EXPECT_EQ(map->checked, true) << "mapped before its page had mounted its view";
        auto checks = service.requests_to("GET", "/v1/me");
        ASSERT_EQ(checks.size(), 1u) << "the window mapped before the resume was asked";
        EXPECT_GE(map->at - checks[0].at, GetParam().no_sooner) << "mapped before the answer";
        if (plain) EXPECT_TRUE(on_screen(x, kSignIn, std::string("sign-in-first-frames-") + GetParam().name));
        for (const auto& text : GetParam().texts) {
          EXPECT_TRUE(testing::page_wait(shell, "prefs", "document.body.textContent.includes(" + Json(text).dump() + ")"))
              << text;
        }
        EXPECT_TRUE(testing::page_wait(shell, "prefs", "document.querySelector('.account-form')"));
        EXPECT_TRUE(testing::eventually([&] { return on_screen(x, kSignIn, std::string("sign-in-") + GetParam().name); }, kWait));
        EXPECT_TRUE(testing::eventually([&] { return !x.viewable(kBar); }, kWait)) << "the bar stayed mapped";
        for (const auto& m : seen_so_far(*maps)) ADD_FAILURE() << m.title << " mapped too";
      },
      {}, "", {}, [&](shell::gtk::GtkShell&) { maps = testing::watch_every_map(testing::kMountedCheck, plain); });
  EXPECT_EQ(code, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, FailedResumeE2E,
    ::testing::Values(FailedResume{"Rejected", Compositor::None, testing::ServiceReply(401, "{\"message\":\"expired\"}"),
                                   {"欢迎回来"}, 0s},
                      FailedResume{"RejectedComposited", Compositor::Xcompmgr,
                                   testing::ServiceReply(401, "{\"message\":\"expired\"}"), {"欢迎回来"}, 0s},
                      FailedResume{"Failed", Compositor::None,
                                   testing::ServiceReply(500, "{\"message\":\"down\"}"),
                                   {"暂时无法验证账号，请稍后重试", "重新连接已有账号"},
                                   0s},
                      // The request's own limit is 20 s.
                      FailedResume{"Unanswered", Compositor::None, testing::ServiceReply::hanging(), {"重新连接已有账号"}, 19s}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nelvo
