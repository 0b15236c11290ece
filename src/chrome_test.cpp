#include "chrome.hpp"

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "dispatch.hpp"
#include "support/windows_fixture.hpp"

namespace nelvo::chrome {
namespace {

class TrayMenu : public ::testing::Test {
 protected:
  void SetUp() override {
    f.start_windows();
    f.app.shell.set_menu_handler(
        [this](std::string id) { dispatch::handle_menu_event(f.app.shell, f.app.managed.shared(), id); });
  }
  std::vector<shell::MenuItem> menu() {
    auto built = build_tray_menu(f.s);
    EXPECT_TRUE(built) << built.error();
    return built.value_or(std::vector<shell::MenuItem>{});
  }
  testing::WindowsFixture f;
};

TEST_F(TrayMenu, ShowsTheActionsWithTheirAcceleratorsAsWritten) {
  f.app.configure([](config::Config& c) {
    c.hotkeys["workspace_visibility"] = "ctrl + b";
    c.hotkeys["written_capture"] = "";
  });
  auto m = menu();
  struct Row {
    const char* id;
    const char* text;
    const char* accelerator;
  } rows[] = {
      {"menu.ask", "显示/隐藏工作区", "ctrl + b"},
      {"menu.capture", "全屏截图", ""},
      {"menu.region", "选区截图", "CmdOrCtrl+Shift+H"},
      {"menu.listen", "Listen", "CmdOrCtrl+Shift+L"},
      {"", "", ""},
      {"menu.position", "位置", ""},
      {"menu.lock", "锁定工作区位置", ""},
      {"", "", ""},
      {"menu.settings", "设置", "CmdOrCtrl+,"},
      {"menu.quit", "退出 Orlendo", ""},
  };
  ASSERT_EQ(m.size(), std::size(rows));
  for (size_t i = 0; i < m.size(); ++i) {
    EXPECT_EQ(m[i].id, rows[i].id) << i;
    EXPECT_EQ(m[i].text, rows[i].text) << i;
    EXPECT_EQ(m[i].accelerator, rows[i].accelerator) << i;
    EXPECT_EQ(m[i].separator, std::string(rows[i].id).empty()) << i;
    EXPECT_TRUE(m[i].enabled);
  }
  EXPECT_TRUE(m[6].checkable);
  EXPECT_FALSE(m[6].checked);
  std::vector<std::string> position;
  for (const auto& item : m[5].submenu) position.push_back(item.separator ? "-" : item.id);
  EXPECT_EQ(position, (std::vector<std::string>{"menu.pos.top", "menu.pos.bottom", "menu.pos.left", "menu.pos.right",
                                                "-", "menu.pos.center"}));
}

TEST_F(TrayMenu, ExactlyOnePositionIsCheckedAndTheLockFollowsTheFlag) {
  struct Case {
    windows::LogicalRect bar;
    const char* checked;
  } cases[] = {
      {{874, 488, 172, 64}, "menu.pos.bottom"},  // the middle of the work area
      {{874, 12, 172, 64}, "menu.pos.top"},
      {{12, 488, 172, 64}, "menu.pos.left"},
  };
  for (const auto& c : cases) {
    f.set_bar_rect(c.bar);
    std::vector<std::string> checked;
    auto m = menu();
    for (const auto& item : m[5].submenu) {
      if (item.checked) checked.push_back(item.id);
    }
    EXPECT_EQ(checked, std::vector<std::string>{c.checked});
  }
  f.app.configure([](config::Config& c) { c.window.bar_locked = true; });
  EXPECT_TRUE(menu()[6].checked);
  // The menu's lock item clears it; the next rebuild shows that.
  f.app.shell.click_menu("menu.lock");
  f.app.shell.drain();
  EXPECT_FALSE(f.app.shell.tray_menu()[6].checked);
}

TEST_F(TrayMenu, RefreshesOnTheMainThreadAndLogsFailures) {
  base::log::Capture logs;
  refresh_tray_menu(f.app.shell, f.s);
  EXPECT_TRUE(f.app.shell.tray_menu().empty()) << "handed over, not built here";
  f.app.shell.drain();
  EXPECT_EQ(f.app.shell.tray_menu().size(), 10u);

  f.app.shell.set_fail_tray(true);
  refresh_tray_menu(f.app.shell, f.s);
  f.app.shell.drain();
  EXPECT_TRUE(logs.contains("tray menu refresh failed: tray refused the menu"));

  f.app.shell.set_fail_posting(true);
  refresh_tray_menu(f.app.shell, f.s);
  EXPECT_TRUE(logs.contains("refresh_tray_menu: main-thread hop failed: main thread unavailable"));
}

TEST_F(TrayMenu, TheContextMenuPopsUpOverTheBar) {
  ASSERT_EQ(f.app.invoke("bar_context_menu").value(), nullptr);
  auto popups = f.app.shell.popups();
  ASSERT_EQ(popups.size(), 1u);
  EXPECT_EQ(popups[0].first, "bar");
  EXPECT_EQ(popups[0].second.size(), 10u);
  f.app.shell.set_fail_popup(true);
  auto refused = f.app.invoke("bar_context_menu");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "popup refused");
  ASSERT_TRUE(f.bar()->close());
  auto missing = f.app.invoke("bar_context_menu");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "bar window missing");
}

}  // namespace
}  // namespace nelvo::chrome
