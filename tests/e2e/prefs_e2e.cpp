// The preferences page in the real web engine under Xvfb against a scripted
// native side: sections at the requested place, the window display settings
// reaching the bar window, and hotkeys recorded from real key chords.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "base/runtime.hpp"
#include "program.hpp"
#include "scripted_pages.hpp"
#include "x_client.hpp"

namespace nelvo {
namespace {
using shell::Json;
using testing::expect_screen;
using namespace std::chrono_literals;

constexpr const char* kSettingsTitle = "Orlendo — 设置";

// A native side for the preferences page: the configuration is kept here,
// changed by config_set and announced to every window as the program does.
class PrefsPages : public testing::ScriptedPages {
 protected:
  void SetUp() override {
    ScriptedPages::SetUp();
    config = testing::page_config();
    config["recording"] = {{"listen_auto_answer", true}, {"listen_accurate", false}, {"listen_answer_prompt", ""},
                           {"listen_active_prompt_id", ""}};
    config["prompts"] = {{"screenshot", ""}, {"custom", Json::array()}};
    config["models"] = {{"stt_provider", "volcengine"}, {"stt_model", "volc.seedasr.sauc.duration"}};
    config["hotkeys"] = {{"recover_interaction", "Ctrl+Alt+Shift+R"}, {"move_up", "CmdOrCtrl+Up"}, {"written_capture", ""}};
    config["mouse_bindings"] = {{"xbutton1", "none"}, {"xbutton2", "none"}};
    answer("prefs_mode", Answer([this](const shell::InvokeRequest&) -> base::Result<Json> {
             std::lock_guard lock(m);
             return mode;
           }));
    answer("config_get", Answer([this](const shell::InvokeRequest&) -> base::Result<Json> {
             std::lock_guard lock(m);
             return config;
           }));
    answer("config_set", Answer([this](const shell::InvokeRequest& r) -> base::Result<Json> {
             Json next;
             {
               std::lock_guard lock(m);
               std::string key = r.args.value("key", "");
               Json* at = &config;
               for (size_t start = 0, dot; ; start = dot + 1) {
                 dot = key.find('.', start);
                 at = &(*at)[key.substr(start, dot == std::string::npos ? std::string::npos : dot - start)];
                 if (dot == std::string::npos) break;
               }
               *at = r.args.contains("value") ? r.args.at("value") : Json();
               next = config;
             }
             if (on_config_set) {
               if (auto refused = on_config_set(r); !refused) return base::err(refused.error());
             }
             emit_to("", "config:changed", next);
             return next;
           }));
    answer("keystore_status", Json{{"keys", Json::array()}});
    answer("model_get_selected", Json{{"provider", "platform"}, {"model", "model-a"}});
    answer("platform_status", Json{{"base_url", "https://api.orlendo.com"}, {"logged_in", true}, {"model", "model-a"},
                                   {"answer_models", {{"interview", "model-i"}}}});
    answer("platform_resume", Json{{"logged_in", false}});
    answer("platform_request", Answer([](const shell::InvokeRequest& r) -> base::Result<Json> {
             std::string action = r.args.value("action", "");
             if (action == "models") {
               return Json{{"answer_models", {{"written", Json::array({{{"id", "model-a"}, {"name", "Model A"}, {"credits", 2}}})},
                                              {"interview", Json::array({{{"id", "model-i"}, {"name", "面试模型"}, {"credits", 3}}})}}},
                           {"speech_enabled", true},
                           {"speech", {{"block_seconds", 30}, {"credits", 2}}}};
             }
             if (action == "wallet") return Json{{"available", 1200}, {"held", 30}};
             if (action == "packages") {
               return Json{{"items", Json::array({{{"id", "p1"}, {"version", 1}, {"name", "入门包"}, {"amount_minor", 990}, {"credits", 1000}},
                                                  {{"id", "p2"}, {"version", 1}, {"name", "进阶包"}, {"amount_minor", 4900}, {"credits", 6000}}})}};
             }
             if (action == "ledger") {
               return Json{{"items", Json::array({{{"id", "l1"}, {"kind", "question"}, {"balance_delta", -3}},
                                                  {{"id", "l2"}, {"kind", "recharge"}, {"balance_delta", 1000}}})}};
             }
             if (action == "me") return Json{{"email", "a@example.com"}};
             return nullptr;
           }));
    answer("desktop_privacy_status", Answer([this](const shell::InvokeRequest&) -> base::Result<Json> { return privacy(); }));
    answer("mouse_bindings_status", Json{{"supported", true}, {"active", false}, {"recording", false}, {"session", 0}, {"button", nullptr}});
    answer("hotkey_capture_start", Json(nullptr));
    answer("hotkey_capture_cancel", Json(nullptr));
    answer("window_return_to_workspace", Json(nullptr));
  }

  Json privacy() {
    return {{"capture_supported", false}, {"capture_requested", false}, {"capture_required", false},
            {"capture_verified", false},  {"capture_active", false},    {"capture_checked_windows", 0},
            {"capture_failed_windows", 0}, {"click_through_supported", true}, {"click_through", click_through.load()}};
  }

  void request(const std::string& m_, const std::string& section) {
    {
      std::lock_guard lock(m);
      mode = {{"mode", m_}, {"section", section}};
    }
    emit_to("prefs", "prefs:mode", Json{{"mode", m_}, {"section", section}});
  }

  // Clicks in the preferences window, which the page has titled.
  void click_prefs(const std::string& selector, const std::string& title = kSettingsTitle) {
    testing::page_click(*shell, "prefs", selector, title);
  }

  // Waits until the page has asked config_get `times` times in all.
  bool loaded(size_t times) {
    return testing::eventually([&] { return calls_of("config_get").size() >= times; }, kWait);
  }

  std::string active_section() { return script("prefs", "return document.querySelector('[aria-current=page]')?.textContent ?? ''"); }

  std::mutex m;
  Json config;
  Json mode = {{"mode", "settings"}, {"section", ""}};
  std::atomic<bool> click_through{false};
  std::function<base::Result<void>(const shell::InvokeRequest&)> on_config_set;
};

const testing::PageWindow kPrefs = {"prefs", 760, 620};

class PrefsPageE2E : public PrefsPages {};

TEST_F(PrefsPageE2E, OpensAtTheRequestedSectionAndFollowsNewRequests) {
  {
    std::lock_guard lock(m);
    mode = {{"mode", "settings"}, {"section", "bar"}};
  }
  run({kPrefs}, [&] {
    ASSERT_TRUE(wait_for("prefs", "document.querySelector('[aria-current=page]')"));
    EXPECT_EQ(active_section(), "窗口显示");
    ASSERT_TRUE(wait_for("prefs", "document.body.textContent.includes('透明度与背景')"));
    EXPECT_TRUE(testing::window_facts(kSettingsTitle)) << "the page titles its window";
    // Our scheme is a secure origin: the account section's purchase keys need both.
    EXPECT_EQ(script("prefs", "sessionStorage.setItem('k', 'v'); return [isSecureContext, typeof crypto.randomUUID,"
                              " sessionStorage.getItem('k'), /^[0-9a-f-]{36}$/.test(crypto.randomUUID())]"),
              (Json::array({true, "function", "v", true})));
    expect_screen(*shell, "prefs", "prefs-settings-privacy");

    // Every section draws from the configuration it was given.
    const std::vector<std::pair<std::string, std::string>> sections = {
        {"账号与积分", "可用积分"}, {"截图识别", "解答要求"}, {"快捷键", "全局操作"}, {"语音识别", "每 30 秒声音消耗 2 积分"}};
    for (const auto& [nav, shows] : sections) {
      click_prefs("nav button.prefs-nav:nth-of-type(" +
                  std::to_string(nav == "账号与积分" ? 1 : nav == "语音识别" ? 2 : nav == "截图识别" ? 3 : 5) + ")");
      ASSERT_TRUE(wait_for("prefs", "document.querySelector('.prefs-content').textContent.includes(" + Json(shows).dump() + ")"))
          << nav;
      EXPECT_EQ(active_section(), nav);
    }
    ASSERT_TRUE(wait_for("prefs", "document.body.textContent.includes('面试模型')"));
    expect_screen(*shell, "prefs", "prefs-settings-voice");

    // The same text again keeps the user's choice; a new one moves and reloads.
    click_prefs("nav button.prefs-nav:nth-of-type(1)");
    ASSERT_TRUE(wait_for("prefs", "document.querySelector('[aria-current=page]').textContent === '账号与积分'"));
    ASSERT_TRUE(wait_for("prefs", "document.body.textContent.includes('入门包 · ¥9.90 / 1000 积分')"));
    expect_screen(*shell, "prefs", "prefs-settings-account");
    size_t loads = calls_of("config_get").size();
    // Each request reloads; one that comes while the last one's load is still
    // asking prefs_mode replaces that load, so the next one waits for it.
    request("settings", "bar");
    ASSERT_TRUE(loaded(loads + 1));
    EXPECT_EQ(active_section(), "账号与积分");
    request("settings", "hotkeys");
    ASSERT_TRUE(wait_for("prefs", "document.querySelector('[aria-current=page]').textContent === '快捷键'"));
    EXPECT_TRUE(loaded(loads + 2));
    expect_screen(*shell, "prefs", "prefs-settings-hotkeys");

    // Onboarding switches to the account screen without loading the settings.
    loads = calls_of("config_get").size();
    request("onboarding", "");
    ASSERT_TRUE(wait_for("prefs", "document.body.textContent.includes('欢迎回来')"));
    EXPECT_TRUE(wait_for("prefs", "true"));
    EXPECT_EQ(calls_of("config_get").size(), loads);
    EXPECT_TRUE(testing::eventually([] { return testing::window_facts("Orlendo — 登录").has_value(); }, kWait))
        << "the page titles its window for signing in";
    expect_screen(*shell, "prefs", "prefs-onboarding");
  });
}

TEST_F(PrefsPageE2E, AFailedLoadOffersRetry) {
  std::atomic<bool> fail{true};
  answer("model_get_selected", Answer([&](const shell::InvokeRequest&) -> base::Result<Json> {
           if (fail) return base::err("没有可用的模型");
           return Json{{"provider", "platform"}, {"model", "m"}};
         }));
  run({kPrefs}, [&] {
    ASSERT_TRUE(wait_for("prefs", "document.body.textContent.includes('Failed to load')"));
    EXPECT_EQ(script("prefs", "return document.body.textContent.includes('没有可用的模型')"), false);
    expect_screen(*shell, "prefs", "prefs-load-failed");
    fail = false;
    testing::page_click(*shell, "prefs", ".prefs-failed button", kSettingsTitle);
    ASSERT_TRUE(wait_for("prefs", "document.body.textContent.includes('返回工作区')"));
    EXPECT_EQ(calls_of("prefs_mode").size(), 2u);
    click_prefs(".prefs-return");
    EXPECT_TRUE(next_call("window_return_to_workspace"));
  });
}

class SettingsE2E : public PrefsPages {};

TEST_F(SettingsE2E, OpacityAndClickThroughReachTheBar) {
  {
    std::lock_guard lock(m);
    mode = {{"mode", "settings"}, {"section", "privacy"}};
  }
  // The native side applies click-through to the bar window and announces it.
  answer("desktop_privacy_set", Answer([this](const shell::InvokeRequest& r) -> base::Result<Json> {
           bool on = r.args.value("clickThrough", false);
           if (auto done = shell->window("bar")->set_click_through(on); !done) return base::err(done.error());
           click_through = on;
           emit_to("", "desktop:privacy-changed", privacy());
           return privacy();
         }));
  run({{"bar", 440, 360}, kPrefs}, [&] {
    ASSERT_TRUE(wait_for("prefs", "document.querySelector('#window-transparency')"));
    ASSERT_TRUE(wait_for("bar", "document.querySelector('.ob-workspace')"));
    EXPECT_EQ(script("prefs", "return document.querySelector('[aria-label=\"共享时隐藏助手\"]').disabled"), true);
    // The slider moves with the keyboard; nothing is written until it is applied.
    click_prefs("#window-transparency");
    ASSERT_TRUE(wait_for("prefs", "document.activeElement?.id === 'window-transparency'"));
    ASSERT_TRUE(testing::press_keys({"End"}));
    ASSERT_TRUE(wait_for("prefs", "document.body.textContent.includes('透明度：90%')"));
    EXPECT_TRUE(calls_of("config_set").empty());
    click_prefs(".prefs-box .tone-primary");
    auto set = next_call("config_set");
    ASSERT_TRUE(set);
    EXPECT_EQ(set->args, (Json{{"key", "window.opacity"}, {"value", 0.1}}));
    EXPECT_TRUE(wait_for("bar", "getComputedStyle(document.querySelector('.ob-workspace')).opacity === '0.1'"));

    auto shape = [] { return testing::window_facts("bar").value_or(testing::XWindowFacts{}).input_rectangles; };
    EXPECT_GT(shape(), 0);
    click_prefs("[aria-label=\"鼠标点击穿过窗口\"]");
    auto on = next_call("desktop_privacy_set");
    ASSERT_TRUE(on);
    EXPECT_EQ(on->args, (Json{{"captureProtection", false}, {"clickThrough", true}}));
    ASSERT_TRUE(wait_for("prefs", "document.querySelector('[aria-label=\"鼠标点击穿过窗口\"]').getAttribute('aria-checked') === 'true'"));
    EXPECT_EQ(shape(), 0) << "clicks fall through the bar";
    expect_screen(*shell, "prefs", "settings-window-display");
    click_prefs("[aria-label=\"鼠标点击穿过窗口\"]");
    ASSERT_TRUE(next_call("desktop_privacy_set"));
    ASSERT_TRUE(wait_for("prefs", "document.querySelector('[aria-label=\"鼠标点击穿过窗口\"]').getAttribute('aria-checked') === 'false'"));
    EXPECT_GT(shape(), 0);
  });
}

class HotkeySettingsE2E : public PrefsPages {};

TEST_F(HotkeySettingsE2E, ChordsFromTheKeyboardAreRecordedSavedAndFire) {
  {
    std::lock_guard lock(m);
    mode = {{"mode", "settings"}, {"section", "hotkeys"}};
  }
  // The native side registers the global shortcuts again after a hotkey change.
  auto [tx, rx] = base::channel<std::string>(8);
  auto fired = std::make_shared<base::Sender<std::string>>(std::move(tx));
  on_config_set = [this, fired](const shell::InvokeRequest& r) -> base::Result<void> {
    std::string key = r.args.value("key", ""), value = r.args.value("value", "");
    if (key.rfind("hotkeys.", 0) != 0 || value.empty()) return {};
    return shell->register_shortcut(value, [fired, key](shell::ShortcutState state) {
      if (state == shell::ShortcutState::Pressed) (void)fired->try_send(key);
    });
  };
  run({kPrefs}, [&] {
    const std::string row = "button[data-action=\"written_capture\"]";
    ASSERT_TRUE(wait_for("prefs", "document.querySelector(" + Json(row).dump() + ")"));
    click_prefs(row);
    ASSERT_TRUE(next_call("hotkey_capture_start"));
    const std::string line = "document.querySelector('.hotkey-line')?.textContent";
    const std::string candidate = "document.querySelector('.hotkey-row.is-recording [role=group]').getAttribute('aria-label')";
    ASSERT_TRUE(wait_for("prefs", line + " === '请按下新的快捷键组合。'"));
    // Counts the key-downs that reach the page, so a test knows a key arrived.
    script("prefs", "window.__keys = []; window.addEventListener('keydown', (e) => window.__keys.push(e.key), true); return 1");

    ASSERT_TRUE(testing::press_keys({"Super_L"}));
    ASSERT_TRUE(wait_for("prefs", "window.__keys.length === 1"));
    EXPECT_EQ(script("prefs", "return [" + line + ", " + candidate + "]"), (Json::array({"请按下新的快捷键组合。", "未设置"})))
        << "Super alone records nothing and shows no hint";
    ASSERT_TRUE(testing::press_keys({"r"}));
    ASSERT_TRUE(wait_for("prefs", line + ".startsWith('请同时按 ')"));
    EXPECT_EQ(script("prefs", "return " + line), "请同时按 Ctrl、Alt、Shift、Win 等修饰键。");
    ASSERT_TRUE(testing::press_keys({"Super_L", "k"}));
    ASSERT_TRUE(wait_for("prefs", candidate + " === 'Cmd+K'")) << script("prefs", "return [window.__keys, " + candidate + "]").dump();
    ASSERT_TRUE(testing::press_keys({"Control_L", "Alt_L", "Shift_L", "r"}));
    ASSERT_TRUE(wait_for("prefs", line + " === '与「恢复鼠标交互」重复；可继续修改后再保存。'"));
    ASSERT_TRUE(testing::press_keys({"Control_L", "Alt_L", "Shift_L", "k"}));
    ASSERT_TRUE(wait_for("prefs", candidate + " === 'Ctrl+Alt+Shift+K'")) << script("prefs", "return " + candidate);
    expect_screen(*shell, "prefs", "hotkeys-recording");

    click_prefs(".hotkey-row.is-recording .tone-primary");
    auto saved = next_call("config_set");
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->args, (Json{{"key", "hotkeys.written_capture"}, {"value", "Ctrl+Alt+Shift+K"}}));
    ASSERT_TRUE(wait_for("prefs", "!document.querySelector('.hotkey-row.is-recording')"));
    ASSERT_TRUE(testing::press_keys({"Control_L", "Alt_L", "Shift_L", "k"}));
    EXPECT_EQ(rx.recv_for(10s), "hotkeys.written_capture") << "the saved chord fires its action";

    // Escape ends a recording and resumes the global shortcuts.
    click_prefs("button[data-action=\"move_up\"]");
    ASSERT_TRUE(next_call("hotkey_capture_start"));
    ASSERT_TRUE(wait_for("prefs", "document.querySelector('.hotkey-row.is-recording')"));
    ASSERT_TRUE(testing::press_keys({"Escape"}));
    EXPECT_TRUE(next_call("hotkey_capture_cancel"));
    EXPECT_TRUE(wait_for("prefs", "!document.querySelector('.hotkey-row.is-recording')"));
  });
}

TEST_F(HotkeySettingsE2E, SideButtonsAreRecognisedBoundAndTested) {
  {
    std::lock_guard lock(m);
    mode = {{"mode", "settings"}, {"section", "hotkeys"}};
  }
  std::atomic<bool> recording{false};
  auto side_status = [&recording] {
    return Json{{"supported", true}, {"active", true}, {"recording", recording.load()}, {"session", 1}, {"button", nullptr}};
  };
  answer("mouse_bindings_status", Answer([&](const shell::InvokeRequest&) -> base::Result<Json> { return side_status(); }));
  answer("mouse_bindings_record", Answer([&](const shell::InvokeRequest&) -> base::Result<Json> {
           recording = true;
           return side_status();
         }));
  answer("mouse_bindings_test", Json(nullptr));
  run({kPrefs}, [&] {
    ASSERT_TRUE(wait_for("prefs", "[...document.querySelectorAll('button')].some((b) => b.textContent === '录制 / 识别侧键' && !b.disabled)"));
    click_prefs("[aria-label='鼠标侧键'] .prefs-buttons button");
    ASSERT_TRUE(next_call("mouse_bindings_record"));
    ASSERT_TRUE(wait_for("prefs", "document.body.textContent.includes('请按下侧键（10 秒内）…')"));
    // The window set sends the first side button pressed during the recording.
    emit_to("prefs", "mouse-binding:recorded", Json{{"session", 1}, {"button", "xbutton2"}});
    recording = false;
    ASSERT_TRUE(wait_for("prefs", "document.body.textContent.includes('已识别 XBUTTON2 · 侧键 2，请在下方选择动作。')"));
    script("prefs", "const s = document.getElementById('mouse-action-xbutton2'); s.value = 'capture';"
                    " s.dispatchEvent(new Event('change', {bubbles: true})); return 1");
    auto bound = next_call("config_set");
    ASSERT_TRUE(bound);
    EXPECT_EQ(bound->args, (Json{{"key", "mouse_bindings.xbutton2"}, {"value", "capture"}}));
    ASSERT_TRUE(wait_for("prefs", "document.body.textContent.includes('XBUTTON2 · 侧键 2已绑定全屏截图。')"));
    click_prefs(".side-button-row.is-recognised button");
    auto tested = next_call("mouse_bindings_test");
    ASSERT_TRUE(tested);
    EXPECT_EQ(tested->args, (Json{{"button", "xbutton2"}}));
    ASSERT_TRUE(wait_for("prefs", "document.body.textContent.includes('已执行 XBUTTON2 · 侧键 2 当前绑定的全屏截图。')"));
    expect_screen(*shell, "prefs", "hotkeys-side-buttons");
  });
}

}  // namespace
}  // namespace nelvo
