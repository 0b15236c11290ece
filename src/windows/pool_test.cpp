#include "windows/pool.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>

#include <system_error>
#include <thread>

#include "base/log.hpp"
#include "support/windows_fixture.hpp"
#include "sys/fake/fake_mouse_hook.hpp"
#include "lib/windows_service.hpp"

namespace nelvo::windows {
namespace {

using Json = nlohmann::json;
using Calls = std::vector<std::string>;

class PanelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    f.start_windows();
    f.open_gate();
    f.set_bar_rect({874, 508, 172, 64});
  }
  testing::WindowsFixture f;
};

using ChatPanel = PanelTest;

TEST_F(ChatPanel, OpensCentredAndClosesBackToTheBar) {
  ASSERT_EQ(f.app.invoke("window_set_chat_open", {{"open", true}}).value(), nullptr);
  auto g = f.geometry();
  EXPECT_TRUE(g.chat_open);
  EXPECT_TRUE(g.chat_centered);
  EXPECT_EQ(g.chat_extra, 248);
  EXPECT_EQ(f.bar()->min_size(), (shell::Size{600, 312}));
  EXPECT_EQ(f.bar()->max_size(), (shell::Size{600, 624}));
  f.settle();
  EXPECT_EQ(f.bar_window_rect(), (LogicalRect{660, 384, 600, 312}));

  // Opening again changes nothing.
  f.app.shell.clear_calls();
  ASSERT_TRUE(f.app.invoke("window_set_chat_open", {{"open", true}}));
  EXPECT_TRUE(f.app.shell.calls().empty());

  ASSERT_TRUE(f.app.invoke("window_toggle_all"));
  EXPECT_FALSE(f.geometry().chat_open);
  f.settle();
  EXPECT_EQ(f.bar_window_rect(), (LogicalRect{874, 508, 172, 64}));
  EXPECT_EQ(f.bar()->max_size(), (shell::Size{172, 64}));
}

TEST_F(ChatPanel, OpeningIsDroppedWhileTheGateIsClosedClosingIsNot) {
  base::log::Capture logs;
  f.app.set_gate(state::Gate::NeedsPermission);
  ASSERT_EQ(f.app.invoke("window_set_chat_open", {{"open", true}}).value(), nullptr);
  EXPECT_FALSE(f.geometry().chat_open);
  EXPECT_TRUE(logs.contains("windows::set_chat_open: open dropped while gate != Main"));
  f.app.set_gate(state::Gate::Main);
  ASSERT_TRUE(f.app.invoke("window_set_chat_open", {{"open", true}}));
  f.app.set_gate(state::Gate::NeedsPermission);
  ASSERT_TRUE(f.app.invoke("window_set_chat_open", {{"open", false}}));
  EXPECT_FALSE(f.geometry().chat_open);
  auto wrong = f.app.invoke("window_set_chat_open", {{"open", "yes"}});
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().starts_with("invalid args `open` for command `window_set_chat_open`: ")) << wrong.error();
}

TEST_F(ChatPanel, HeightChangesBelowOneUnitAreStoredButDoNotMove) {
  ASSERT_TRUE(f.app.invoke("window_set_chat_open", {{"open", true}}));
  f.settle();
  f.app.shell.clear_calls();
  ASSERT_TRUE(f.app.invoke("window_adjust_height", {{"height", 312.5}}));
  EXPECT_EQ(f.geometry().chat_extra, 248.5);
  EXPECT_FALSE(f.pool->moving->is_moving("bar"));
  ASSERT_TRUE(f.app.invoke("window_adjust_height", {{"height", 400}}));
  EXPECT_EQ(f.geometry().chat_extra, 336);
  f.settle();
  EXPECT_EQ(f.bar_window_rect(), (LogicalRect{660, 340, 600, 400}));
  // Beyond the panel's bounds the bounds hold.
  ASSERT_TRUE(f.app.invoke("window_adjust_height", {{"height", 5000}}));
  EXPECT_EQ(f.geometry().chat_extra, 560);

  base::log::Capture logs;
  {
    std::lock_guard lock(f.pool->mutex());
    adjust_height(*f.pool, std::numeric_limits<double>::infinity());
  }
  EXPECT_TRUE(logs.contains("windows::adjust_height: non-finite height inf"));
  EXPECT_EQ(f.geometry().chat_extra, 560);
}

TEST_F(ChatPanel, ExpandingToTheSameWidthDoesNothing) {
  f.app.shell.clear_calls();
  ASSERT_TRUE(f.app.invoke("window_set_bar_expanded", {{"expanded", false}}));
  EXPECT_TRUE(f.app.shell.calls().empty()) << "no animation, no size limits";
  ASSERT_TRUE(f.app.invoke("window_set_bar_expanded", {{"expanded", true}}));
  EXPECT_EQ(f.geometry().bar_rect, (LogicalRect{660, 508, 600, 64}));
  f.settle();
  EXPECT_EQ(f.bar()->max_size(), (shell::Size{600, 64}));
}

TEST_F(ChatPanel, WithoutMonitorsTheFallbackWorkAreaServes) {
  f.app.shell.set_fail_monitors(true);
  std::lock_guard lock(f.pool->mutex());
  EXPECT_EQ(bar_work_area(*f.pool), (LogicalRect{0, 0, 1920, 1080}));
  EXPECT_EQ(primary_work_area(*f.pool), (LogicalRect{0, 0, 1920, 1080}));
}

// A worker must never hold the pool lock while it waits for the main thread:
// callers off the main thread hand the whole section over.
TEST_F(ChatPanel, OffMainCallersPostThePoolSection) {
  lib::AppWindowsService service(f.app.shell, f.app.managed, f.privacy,
                                 [] { return std::make_shared<sys::fake::FakeMouseHook>(); });
  f.app.shell.clear_calls();
  std::thread([&] {
    service.set_chat_open(true);
    service.dismiss_alert();
    // Nothing of the sections ran here, and the lock is free.
    std::unique_lock lock(f.pool->mutex(), std::try_to_lock);
    EXPECT_TRUE(lock.owns_lock());
    EXPECT_FALSE(f.pool->geometry.chat_open);
  }).join();
  EXPECT_TRUE(f.app.shell.calls().empty());
  EXPECT_GE(f.app.shell.drain(), 2u);
  EXPECT_TRUE(f.geometry().chat_open);
  // On the main thread the section runs at once.
  service.set_chat_open(false);
  EXPECT_FALSE(f.geometry().chat_open);
}

using AlertWindow = PanelTest;

TEST_F(AlertWindow, SlidesInBelowTheBarOrThePanel) {
  struct Case {
    LogicalRect bar;
    bool panel;
    double y;
  } cases[] = {
      {{660, 12, 600, 64}, false, 84},
      {{660, 12, 600, 64}, true, 332},
      // No room below: pushed up over the bar.
      {{660, 964, 600, 64}, false, 940},
  };
  for (const auto& c : cases) {
    f.set_bar_rect(c.bar);
    if (c.panel) {
      ASSERT_TRUE(f.app.invoke("window_set_chat_open", {{"open", true}}));
    }
    f.settle();
    f.app.shell.clear_calls();
    {
      std::lock_guard lock(f.pool->mutex());
      show_alert(*f.pool);
    }
    auto calls = f.app.shell.calls();
    // Placed 10 above its place, shown, then animated down.
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls[calls.size() - 3], "alert size 340x100");
    EXPECT_EQ(calls[calls.size() - 2], "alert position 790," + std::to_string(int(c.y) - 10));
    EXPECT_EQ(calls.back(), "alert show");
    f.settle();
    auto g = f.window("alert")->geometry().value();
    EXPECT_EQ(g, (shell::Rect{790, int(c.y), 340, 100})) << c.y;
    if (c.panel) {
      ASSERT_TRUE(f.app.invoke("window_set_chat_open", {{"open", false}}));
      f.settle();
    }
  }
}

TEST_F(AlertWindow, ADismissalHidesOnceUnlessShownAgain) {
  auto alert = f.window("alert");
  auto hides = [&] {
    auto calls = f.app.shell.calls();
    return std::count(calls.begin(), calls.end(), "alert hide");
  };
  auto show = [&] {
    std::lock_guard lock(f.pool->mutex());
    show_alert(*f.pool);
  };
  show();
  f.settle();
  // Dismiss, then show within 230 ms: it stays.
  ASSERT_TRUE(f.app.invoke("alert_dismiss"));
  show();
  f.pool->wait_idle();
  EXPECT_EQ(hides(), 0);
  EXPECT_TRUE(alert->is_visible());
  // Dismissed twice: hidden once, after the second.
  ASSERT_TRUE(f.app.invoke("alert_dismiss"));
  ASSERT_TRUE(f.app.invoke("alert_dismiss"));
  f.pool->wait_idle();
  EXPECT_EQ(hides(), 1);
  EXPECT_FALSE(alert->is_visible());
  // A minimized (unreadable) alert is hidden at once.
  ASSERT_TRUE(alert->show());
  alert->set_state(std::nullopt, true);
  f.app.shell.clear_calls();
  ASSERT_TRUE(f.app.invoke("alert_dismiss"));
  EXPECT_EQ(hides(), 1);
}

// While it lives, no thread with the default stack can start: each asks for a
// stack larger than the address space, as when the system has none to give.
class ThreadsCannotStart {
 public:
  ThreadsCannotStart() {
    pthread_getattr_default_np(&saved_);
    pthread_attr_t huge;
    pthread_attr_init(&huge);
    pthread_attr_setstacksize(&huge, size_t{1} << 47);
    ok_ = pthread_setattr_default_np(&huge) == 0;
    pthread_attr_destroy(&huge);
  }
  ~ThreadsCannotStart() {
    pthread_setattr_default_np(&saved_);
    pthread_attr_destroy(&saved_);
  }
  bool ok() const { return ok_; }

 private:
  pthread_attr_t saved_;
  bool ok_ = false;
};

TEST_F(AlertWindow, AHideWhoseThreadCannotStartIsDroppedAndNotWaitedFor) {
  using namespace std::chrono_literals;
  auto alert = f.window("alert");
  {
    std::lock_guard lock(f.pool->mutex());
    show_alert(*f.pool);
  }
  f.settle();
  base::log::Capture logs;
  {
    ThreadsCannotStart no_threads;
    ASSERT_TRUE(no_threads.ok());
    ASSERT_THROW(std::thread([] {}).join(), std::system_error);
    EXPECT_NO_THROW(f.app.invoke("alert_dismiss"));
  }
  EXPECT_TRUE(logs.contains("delayed window work dropped: no thread could be started"));
  auto idle = base::spawn_blocking([&] { f.pool->wait_idle(); });
  ASSERT_TRUE(idle.join_for(10s)) << "the dropped hide is still counted";
  EXPECT_TRUE(alert->is_visible());
  // With threads again, a dismissal hides it.
  ASSERT_TRUE(f.app.invoke("alert_dismiss"));
  f.pool->wait_idle();
  EXPECT_FALSE(alert->is_visible());
}

TEST_F(AlertWindow, TheSlotFollowsShowAndDismiss) {
  EXPECT_EQ(f.app.invoke("alert_current").value(), nullptr);
  ASSERT_TRUE(f.app.invoke("alert_show", {{"message", "导出失败"}}));
  EXPECT_EQ(f.app.invoke("alert_current").value(), (Json{{"message", "导出失败"}}));
  ASSERT_TRUE(f.app.invoke("alert_dismiss"));
  EXPECT_EQ(f.app.invoke("alert_current").value(), nullptr);
}

class PrefsWindow : public ::testing::Test {
 protected:
  void SetUp() override { f.start_windows(); }
  // Runs the request's worker to its end and the hand-overs it posted.
  void settle() {
    f.pool->wait_idle();
    f.app.shell.drain();
  }
  Json prefs_mode() { return f.app.invoke("prefs_mode").value(); }
  testing::WindowsFixture f;
};

TEST_F(PrefsWindow, SignedOutEveryRequestShowsOnboarding) {
  EXPECT_EQ(prefs_mode(), (Json{{"mode", ""}, {"section", ""}}));
  ASSERT_TRUE(f.app.invoke("window_show_settings", {{"section", "voice"}}));
  settle();
  EXPECT_EQ(prefs_mode(), (Json{{"mode", "onboarding"}, {"section", "voice"}}));
  auto prefs = f.window("prefs");
  ASSERT_TRUE(prefs);
  EXPECT_TRUE(prefs->is_visible());
  EXPECT_TRUE(prefs->focused());
  EXPECT_EQ(prefs->title(), "Orlendo — 登录");
  EXPECT_FALSE(prefs->skip_taskbar()) << "onboarding is on the taskbar";
  EXPECT_TRUE(prefs->spec().decorations);
  EXPECT_EQ(prefs->spec().owner, "bar");
  EXPECT_TRUE(prefs->on_all_workspaces());
  auto mode = f.app.shell.events_named("prefs:mode");
  ASSERT_EQ(mode.size(), 1u);
  EXPECT_EQ(mode[0].label, "prefs");
  EXPECT_EQ(mode[0].payload, (Json{{"mode", "onboarding"}, {"section", "voice"}}));
}

TEST_F(PrefsWindow, TheSetUpRequestShowsTheWindowBeforeTheLoopRuns) {
  // On the main thread before the loop has run a job, as the set-up step asks.
  pool::show_prefs(f.app.shell, f.s.window_host, "onboarding", std::nullopt);
  auto prefs = f.window("prefs");
  ASSERT_TRUE(prefs) << "built on the calling thread, not left to a worker";
  EXPECT_TRUE(prefs->is_visible());
  EXPECT_EQ(prefs->title(), "Orlendo — 登录");
  EXPECT_EQ(prefs_mode(), (Json{{"mode", "onboarding"}, {"section", ""}}));
}

// While the start resumes its stored session, the set-up's request is
// applied but its reveal waits for the end, when it shows the window unless
// the resume has signed the account in; a newer request shows it at once, and
// the end adds no second reveal.
TEST(PrefsWindowAtStart, TheSetUpRequestsRevealWaitsForTheResume) {
  struct Case {
    const char* name;
    bool signed_in;   // by the time the resume ends
    bool newer;       // a request of the window before the end
    bool page_fails;  // the end is the page's failed load
    bool shown;
  } cases[] = {{"rejected", false, false, false, true},
               {"accepted", true, false, false, false},
               {"page failed", false, false, true, true},
               {"newer request", false, true, false, true}};
  for (const auto& c : cases) {
    testing::WindowsFixture f;
    f.start_windows();
    base::WorkGroup work;
    // A resume on its way until the work closes.
    f.s.start_resume.begin(f.app.shell, work, [](const base::CancellationToken& stop) -> start_resume::Answer {
      stop.wait();
      return base::err("closed");
    });
    pool::show_prefs(f.app.shell, f.s.window_host, "onboarding", std::nullopt);
    auto prefs = f.window("prefs");
    ASSERT_TRUE(prefs) << c.name;
    EXPECT_FALSE(prefs->is_visible()) << c.name << ": shown while the start resumes";
    EXPECT_EQ(prefs->title(), "Orlendo — 登录") << c.name;
    EXPECT_FALSE(prefs->skip_taskbar()) << c.name;
    EXPECT_EQ(f.app.shell.events_named("prefs:mode").size(), 1u) << c.name;
    EXPECT_EQ(f.app.invoke("prefs_mode").value(), (Json{{"mode", "onboarding"}, {"section", ""}})) << c.name;
    f.app.shell.drain();
    if (c.newer) {
      ASSERT_TRUE(f.app.invoke("window_show_onboarding"));
      f.pool->wait_idle();
      f.app.shell.drain();
      EXPECT_TRUE(prefs->is_visible()) << c.name << ": the newer request waited";
    }
    if (c.signed_in) f.open_gate();
    f.app.shell.clear_calls();
    if (c.page_fails) {
      prefs->deliver(shell::WindowEvent{shell::WindowEventKind::PageFailed, {}, false, false});
    } else {
      f.s.start_resume.end();
    }
    EXPECT_FALSE(f.s.start_resume.resuming()) << c.name;
    f.app.shell.drain();
    f.pool->wait_idle();
    EXPECT_EQ(prefs->is_visible(), c.shown) << c.name;
    auto calls = f.app.shell.calls();
    auto shows = std::count(calls.begin(), calls.end(), "prefs show");
    EXPECT_EQ(shows, c.shown && !c.newer ? 1 : 0) << c.name;
    EXPECT_TRUE(work.close(std::chrono::seconds(5))) << c.name;
  }
}

TEST_F(PrefsWindow, TheNewestOfTwoRequestsWins) {
  f.open_gate();
  ASSERT_TRUE(f.app.invoke("window_show_settings"));
  ASSERT_TRUE(f.app.invoke("window_show_onboarding"));
  settle();
  EXPECT_EQ(prefs_mode()["mode"], "onboarding");
  ASSERT_TRUE(f.app.invoke("window_show_settings", {{"section", "privacy"}}));
  settle();
  EXPECT_EQ(prefs_mode(), (Json{{"mode", "settings"}, {"section", "privacy"}}));
  EXPECT_EQ(f.window("prefs")->title(), "Orlendo — 设置");
  EXPECT_TRUE(f.window("prefs")->skip_taskbar());
  // A hide keeps the mode it last showed.
  ASSERT_TRUE(f.app.invoke("window_hide_prefs"));
  settle();
  EXPECT_FALSE(f.window("prefs")->is_visible());
  EXPECT_EQ(prefs_mode()["mode"], "settings");
}

TEST_F(PrefsWindow, AHideBeforeAnyBuildOnlySynchronisesTheBar) {
  ASSERT_TRUE(f.app.invoke("window_hide_prefs"));
  settle();
  EXPECT_FALSE(f.app.shell.window("prefs"));
  EXPECT_EQ(prefs_mode(), (Json{{"mode", ""}, {"section", ""}}));
}

TEST_F(PrefsWindow, WithoutTheBarNothingIsBuilt) {
  base::log::Capture logs;
  ASSERT_TRUE(f.bar()->close());
  ASSERT_TRUE(f.app.invoke("window_show_onboarding"));
  settle();
  EXPECT_FALSE(f.app.shell.window("prefs"));
  EXPECT_TRUE(logs.contains("windows: prefs window failed to build: workspace window is not ready"));
}

TEST_F(PrefsWindow, ClosingHidesWhenSignedInAndExitsOtherwise) {
  ASSERT_TRUE(f.app.invoke("window_show_onboarding"));
  settle();
  auto prefs = f.window("prefs");
  EXPECT_TRUE(prefs->deliver(shell::WindowEvent{shell::WindowEventKind::CloseRequested, {}, false, false}));
  EXPECT_EQ(f.app.shell.exit_code(), 0);

  f.open_gate();
  f.app.services.clear_calls();
  EXPECT_TRUE(prefs->deliver(shell::WindowEvent{shell::WindowEventKind::CloseRequested, {}, false, false}));
  EXPECT_EQ(f.app.services.calls(), Calls{"windows::pool::request_prefs_window"});
}

TEST_F(PrefsWindow, ReturningToTheWorkspaceNeedsAnAccount) {
  f.s.workspace_hidden = true;
  auto refused = f.app.invoke("window_return_to_workspace");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Sign in before returning to the workspace.");
  EXPECT_TRUE(f.s.workspace_hidden.load());

  f.open_gate();
  ASSERT_EQ(f.app.invoke("window_return_to_workspace").value(), nullptr);
  EXPECT_FALSE(f.s.workspace_hidden.load());
  EXPECT_TRUE(f.bar()->is_visible());

  // A reveal that fails leaves the workspace hidden as it was.
  base::log::Capture logs;
  ASSERT_TRUE(f.bar()->hide());
  f.s.workspace_hidden = true;
  f.bar()->fail("show");
  auto failed = f.app.invoke("window_return_to_workspace");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "The workspace could not be restored. Settings remain open; try again.");
  EXPECT_TRUE(f.s.workspace_hidden.load());
  EXPECT_TRUE(logs.contains("returning to workspace failed: Could not show the window."));

  ASSERT_TRUE(f.bar()->close());
  auto gone = f.app.invoke("window_return_to_workspace");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "The assistant workspace is unavailable.");
}

}  // namespace
}  // namespace nelvo::windows
