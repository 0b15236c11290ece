// The embedded pages in the real web engine under Xvfb, driven by XTest input
// against a scripted native side. Every window is saved as a PNG under the
// build tree's e2e-screens/ and checked to be not blank.
#include <cairo.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "base/crypto.hpp"
#include "program.hpp"
#include "scripted_pages.hpp"
#include "support/appearance_portal.hpp"
#include "x_client.hpp"

namespace nelvo {
namespace {
using shell::Json;
using testing::expect_screen;
using namespace std::chrono_literals;

// A small picture as Base64, as the capture commands answer it.
std::string picture(double r, double g, double b, int w = 160, int h = 90) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
  cairo_t* cr = cairo_create(s);
  cairo_set_source_rgb(cr, r, g, b);
  cairo_paint(cr);
  cairo_set_source_rgb(cr, 1 - r, 1 - g, 1 - b);
  cairo_rectangle(cr, w / 4.0, h / 4.0, w / 2.0, h / 2.0);
  cairo_fill(cr);
  cairo_destroy(cr);
  std::string bytes;
  cairo_surface_write_to_png_stream(
      s,
      [](void* out, const unsigned char* data, unsigned int length) {
        static_cast<std::string*>(out)->append(reinterpret_cast<const char*>(data), length);
        return CAIRO_STATUS_SUCCESS;
      },
      &bytes);
  cairo_surface_destroy(s);
  return base::crypto::base64_encode(bytes);
}

Json capture(int id) { return {{"id", id}, {"name", "capture-" + std::to_string(id) + ".jpg"}, {"jpegBase64", picture(0.2, 0.4, 0.7)}, {"width", 160}, {"height", 90}}; }

const std::string kDark = "matchMedia('(prefers-color-scheme: dark)').matches";
const std::string kIsDark = "document.documentElement.classList.contains('is-dark')";

// ---------------------------------------------------------------- page shell

// Every window follows the desktop's colour scheme through the appearance
// portal, here a scripted one on a private session bus (light at start).
class PageShellE2E : public testing::ScriptedPages {
 protected:
  void before_shell() override { portal = std::make_unique<testing::FakeAppearancePortal>(2); }
  void TearDown() override {
    ScriptedPages::TearDown();
    portal.reset();
  }
  std::unique_ptr<testing::FakeAppearancePortal> portal;
};

// The files mapped by the web processes this test process started.
std::set<std::string> web_process_files() {
  std::set<std::string> files;
  for (int pid : testing::children_named(getpid(), "WebKitWebProces")) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    for (std::string line; std::getline(maps, line);) {
      if (auto at = line.find('/'); at != std::string::npos) files.insert(line.substr(at));
    }
  }
  return files;
}

TEST_F(PageShellE2E, ViewsSplashAndUpdateChecker) {
  run({{"bar", 420, 320}, {"plain", 420, 320, "index.html"}, {"settings", 420, 320}, {"alert", 340, 100}}, [&] {
    for (const char* label : {"bar", "plain", "settings"}) {
      EXPECT_TRUE(wait_for(label, "document.querySelector('.ob-mode-switch')")) << label;
      EXPECT_TRUE(wait_for(label, "!document.getElementById('boot-splash')")) << label;
    }
    EXPECT_EQ(script("alert", "return document.documentElement.lang"), "en");
    // The update checker asks in the bar and in a window without a view, not elsewhere.
    ASSERT_TRUE(wait_for("plain", "true"));
    std::set<std::string> asking;
    for (const auto& c : calls_of("platform_request")) {
      if (c.args.value("action", "") == "updates") asking.insert(c.label);
    }
    EXPECT_EQ(asking, (std::set<std::string>{"bar", "plain"}));
    expect_screen(*shell, "bar", "page-shell-bar");
    // The pages' text comes from their own cut of the CJK face: the system's
    // collections (20 MB each, their glyphs scattered) are never mapped.
    for (const char* label : {"bar", "settings"}) {
      // Loaded, and the desktop's face behind them for text they do not hold.
      EXPECT_EQ(script(label, "return [document.documentElement.classList.contains('cjk-ready'), "
                              "...[...document.fonts].filter((f) => f.family.includes('Orlendo CJK'))"
                              ".map((f) => f.weight + ' ' + f.status).sort()]"),
                (Json{true, "100 500 loaded", "600 900 loaded"}))
          << label;
    }
    auto files = web_process_files();
    ASSERT_FALSE(files.empty());
    for (const auto& file : files) EXPECT_EQ(file.find("NotoSansCJK"), std::string::npos) << file;
  });
}

TEST_F(PageShellE2E, AccentChangesRethemeEveryWindow) {
  run({{"bar", 420, 320}, {"alert", 340, 100}, {"palette", 300, 228}}, [&] {
    const std::vector<std::string> labels = {"bar", "alert", "palette"};
    for (const auto& l : labels) ASSERT_TRUE(wait_for(l, "document.documentElement.style.getPropertyValue('--accent')"));
    emit_to("", "config:changed", testing::page_config("dark", "#C0FFEE"));
    for (const auto& l : labels) {
      EXPECT_TRUE(wait_for(l, "document.documentElement.style.getPropertyValue('--accent') === '#C0FFEE'")) << l;
      EXPECT_EQ(script(l, "return " + kIsDark), true) << l;
    }
    emit_to("", "config:changed", testing::page_config("light", "#12345"));
    for (const auto& l : labels) {
      EXPECT_TRUE(wait_for(l, "document.documentElement.style.getPropertyValue('--accent') === '#3a7294'")) << l;
      EXPECT_EQ(script(l, "return " + kIsDark), false) << l;
    }
    ASSERT_TRUE(wait_for("palette", "document.querySelector('.palette-empty')"));
    expect_screen(*shell, "palette", "page-shell-palette-light");
  });
}

TEST_F(PageShellE2E, DesktopSchemeFlipsRethemeAutoWindowsOnly) {
  answer("config_get", testing::page_config("auto"));
  run({{"bar", 420, 320}, {"alert", 340, 100}}, [&] {
    for (const char* l : {"bar", "alert"}) ASSERT_TRUE(wait_for(l, "!(" + kDark + ")")) << l;
    portal->set_scheme(1);
    for (const char* l : {"bar", "alert"}) {
      EXPECT_TRUE(wait_for(l, kDark)) << l;
      EXPECT_TRUE(wait_for(l, kIsDark)) << l;
    }
    expect_screen(*shell, "bar", "page-shell-bar-dark");
    portal->set_scheme(2);
    for (const char* l : {"bar", "alert"}) EXPECT_TRUE(wait_for(l, "!(" + kIsDark + ")")) << l;
    // Under a fixed appearance a flip changes the query but not the page.
    emit_to("", "config:changed", testing::page_config("light"));
    ASSERT_TRUE(wait_for("bar", "true"));
    portal->set_scheme(1);
    for (const char* l : {"bar", "alert"}) {
      EXPECT_TRUE(wait_for(l, kDark)) << l;
      EXPECT_EQ(script(l, "return " + kIsDark), false) << l;
    }
    EXPECT_GE(portal->reads(), 1);
  });
}

// ---------------------------------------------------------------- small pages

class SmallPagesE2E : public testing::ScriptedPages {};

TEST_F(SmallPagesE2E, AlertDismissesOnceSixSecondsAfTheLastNotice) {
  run({{"alert", 340, 100}}, [&] {
    ASSERT_TRUE(wait_for("alert", "window.__ORLENDO__"));
    // As alert_show does: the notice is kept for a page still loading, then announced.
    answer("alert_current", Json{{"message", "第一条提醒"}});
    emit_to("alert", "alert:show", Json{{"message", "第一条提醒"}});
    ASSERT_TRUE(wait_for("alert", "document.body.textContent.includes('第一条提醒')"));
    std::this_thread::sleep_for(2s);  // the second notice comes later, as a user would see it
    auto second = std::chrono::steady_clock::now();
    emit_to("alert", "alert:show", Json{{"message", "网络连接失败，请检查代理设置后重试。这条消息很长，会被截成两行显示，完整内容在提示里。"}});
    ASSERT_TRUE(wait_for("alert", "document.body.textContent.includes('网络连接失败')"));
    expect_screen(*shell, "alert", "small-pages-alert");
    auto dismissal = next_call("alert_dismiss", 10s);
    ASSERT_TRUE(dismissal);
    EXPECT_GE(std::chrono::steady_clock::now() - second, 5900ms);
    EXPECT_FALSE(next_call("alert_dismiss", 1500ms)) << "one dismissal only";
    EXPECT_EQ(script("alert", "return document.querySelector('.alert-message').title.length > 20"), true);
  });
}

TEST_F(SmallPagesE2E, PaletteFollowsKeys) {
  answer("presets_list", Json::array({{{"id", "b:concise"}, {"name", "Concise"}, {"text", "Answer briefly."}},
                                      {{"id", "b:explain"}, {"name", "Explain"}, {"text", "Explain it."}},
                                      {{"id", "b:advocate"}, {"name", "Devil's advocate"}, {"text", "Argue."}}}));
  answer("presets_palette_select", Json(nullptr));
  answer("presets_palette_close", Json(nullptr));
  run({{"palette", 300, 228}}, [&] {
    ASSERT_TRUE(wait_for("palette", "document.querySelectorAll('.palette-item').length === 3"));
    // Keys forwarded by the window that owns the input.
    emit_to("palette", "palette:key", Json{{"key", "ArrowUp"}});
    ASSERT_TRUE(wait_for("palette", "document.querySelector('.is-selected').textContent.includes('Devil')"));
    emit_to("palette", "palette:key", Json{{"key", "Enter"}});
    auto picked = next_call("presets_palette_select");
    ASSERT_TRUE(picked);
    EXPECT_EQ(picked->args, (Json{{"id", "b:advocate"}}));
    // Keys typed into the palette window itself.
    emit_to("palette", "palette:open", Json{{"query", ""}});
    ASSERT_TRUE(wait_for("palette", "document.querySelector('[data-index=\"0\"]').classList.contains('is-selected')"));
    auto [x, y] = centre_of("palette", ".palette-head");
    ASSERT_TRUE(testing::click(x, y));
    ASSERT_TRUE(testing::press_keys({"Down"}));
    ASSERT_TRUE(wait_for("palette", "document.querySelector('.is-selected').textContent.includes('Explain')"));
    ASSERT_TRUE(testing::press_keys({"Return"}));
    picked = next_call("presets_palette_select");
    ASSERT_TRUE(picked);
    EXPECT_EQ(picked->args, (Json{{"id", "b:explain"}}));
    emit_to("palette", "palette:query", Json{{"query", "devil-s"}});
    ASSERT_TRUE(wait_for("palette", "document.querySelectorAll('.palette-item').length === 1"));
    expect_screen(*shell, "palette", "small-pages-palette");
    ASSERT_TRUE(testing::press_keys({"Escape"}));
    EXPECT_TRUE(next_call("presets_palette_close"));
  });
}

TEST_F(SmallPagesE2E, PickerStartsACaptureOfTheClickedTarget) {
  answer("capture_pick_list", Json::array({{{"id", "d:0"}, {"kind", "display"}, {"label", "Display 1"}},
                                           {{"id", "w:4242"}, {"kind", "window"}, {"label", "终端 — 编辑器"}, {"sub", "xterm"}}}));
  answer("capture_pick_select", Json(nullptr));
  run({{"picker", 760, 560}}, [&] {
    ASSERT_TRUE(wait_for("picker", "document.querySelectorAll('.picker-item').length === 2"));
    emit_to("picker", "picker:thumb", Json{{"id", "d:0"}, {"jpeg", picture(0.8, 0.3, 0.2, 480, 270)}});
    ASSERT_TRUE(wait_for("picker", "document.querySelectorAll('.picker-thumb img').length === 1"));
    expect_screen(*shell, "picker", "small-pages-picker");
    // A new opening starts without thumbnails.
    emit_to("picker", "picker:open", nullptr);
    ASSERT_TRUE(wait_for("picker", "document.querySelectorAll('.picker-thumb img').length === 0"));
    click_on("picker", ".picker-group:nth-of-type(2) .picker-item");
    auto picked = next_call("capture_pick_select");
    ASSERT_TRUE(picked);
    EXPECT_EQ(picked->args, (Json{{"id", "w:4242"}}));
  });
}

TEST_F(SmallPagesE2E, RegionDragsEitherWaySendTheSameRectangle) {
  answer("written_region_current",
         Json{{"id", 11}, {"name", "screen.jpg"}, {"jpegBase64", picture(0.1, 0.5, 0.3, 800, 600)}, {"width", 800}, {"height", 600}});
  answer("written_region_finish", Answer([](const shell::InvokeRequest&) -> base::Result<Json> {
           return base::err("截图区域太小，请重新选择");
         }));
  run({{"region", 800, 600}}, [&] {
    ASSERT_TRUE(wait_for("region", "document.querySelector('.ob-region-image')?.complete"));
    auto facts = testing::window_facts("region");
    ASSERT_TRUE(facts);
    int x0 = facts->x, y0 = facts->y;
    ASSERT_TRUE(testing::drag(x0 + 200, y0 + 150, x0 + 600, y0 + 450));
    auto forward = next_call("written_region_finish");
    ASSERT_TRUE(forward);
    ASSERT_TRUE(wait_for("region", "document.body.textContent.includes('截图区域太小')"));
    expect_screen(*shell, "region", "small-pages-region");
    ASSERT_TRUE(testing::drag(x0 + 600, y0 + 450, x0 + 200, y0 + 150));
    auto reversed = next_call("written_region_finish");
    ASSERT_TRUE(reversed);
    for (const char* k : {"x", "y", "width", "height"}) {
      EXPECT_NEAR(forward->args["rect"][k].get<double>(), reversed->args["rect"][k].get<double>(), 0.003) << k;
    }
    EXPECT_NEAR(forward->args["rect"]["x"].get<double>(), 0.25, 0.01);
    EXPECT_NEAR(forward->args["rect"]["width"].get<double>(), 0.5, 0.01);
    EXPECT_EQ(forward->args["id"], 11);
    // A click without movement sends nothing; a right click cancels.
    auto [cx, cy] = std::pair{x0 + 300, y0 + 300};
    ASSERT_TRUE(testing::click(cx, cy));
    ASSERT_TRUE(testing::click(cx, cy, 3));
    auto cancel = next_call("written_region_cancel");
    ASSERT_TRUE(cancel);
    EXPECT_EQ(cancel->args, (Json{{"id", 11}}));
    EXPECT_EQ(calls_of("written_region_finish").size(), 2u);
  });
}

TEST_F(SmallPagesE2E, UpdateDialogShowsInOneWindowAndOpensTheDownloadPage) {
  // Each window's claim, as (label, won) once it is answered.
  auto [tx, rx] = base::channel<std::pair<std::string, bool>>(8);
  auto claims = std::make_shared<base::Sender<std::pair<std::string, bool>>>(std::move(tx));
  std::atomic<bool> held{false};
  answer_later("platform_request", [&, claims](const shell::InvokeRequest& r, shell::Reply reply) {
    std::string action = r.args.value("action", "");
    if (action == "updates") {
      reply(Json{{"version", "2.1.0"}, {"notes", "更快的截图解答。"}, {"url", "https://orlendo.example/releases/2.1.0"}});
    } else if (action == "update_prompt_claim") {
      bool won = !held.exchange(true);
      reply(Json(won));
      (void)claims->try_send({r.label, won});
    } else {
      reply(Json(nullptr));
    }
  });
  answer("presets_list", Json::array());
  run({{"bar", 480, 360}, {"prefs", 480, 360}}, [&] {
    std::string shown = "document.querySelector('[role=dialog]') !== null";
    // Both windows ask; the refused one has its answer before it is looked at.
    std::string holder;
    std::set<std::string> asked;
    while (asked.size() < 2) {
      auto claim = rx.recv_for(kWait);
      ASSERT_TRUE(claim) << "claims so far: " << asked.size();
      asked.insert(claim->first);
      if (claim->second) holder = claim->first;
    }
    ASSERT_FALSE(holder.empty());
    ASSERT_TRUE(wait_for(holder, shown));
    std::string other = holder == "bar" ? "prefs" : "bar";
    EXPECT_EQ(script(other, "return " + shown), false);
    expect_screen(*shell, holder, "small-pages-update-dialog");
    click_on(holder, ".update-go");
    ASSERT_TRUE(wait_for(holder, "!(" + shown + ")"));
    EXPECT_EQ(opened_urls(), std::vector<std::string>{"https://orlendo.example/#download"});
  });
}

// ---------------------------------------------------------------- bar page

// The bar with a scripted ask pipeline: ask_send starts a run whose events the test sends.
class BarPageE2E : public testing::ScriptedPages {
 protected:
  void SetUp() override {
    ScriptedPages::SetUp();
    answer("written_capture_fullscreen", Answer([this](const shell::InvokeRequest&) -> base::Result<Json> {
             return capture(next_id++);
           }));
    answer("written_region_begin", Answer([this](const shell::InvokeRequest&) -> base::Result<Json> {
             region_id = next_id++;
             (void)shell->window("region")->show();
             emit_to("region", "written:region-open", nullptr);
             return region_id;
           }));
    // Each selection's picture differs, so a test can tell a fresh one from the last.
    answer("written_region_current", Answer([this](const shell::InvokeRequest&) -> base::Result<Json> {
             return Json{{"id", region_id}, {"name", "screen.jpg"},
                         {"jpegBase64", picture(0.9, 0.8, (region_id % 16) / 16.0, 800, 600)}, {"width", 800}, {"height", 600}};
           }));
    // The native side crops, hides the region window and hands the piece to the bar.
    answer("written_region_finish", Answer([this](const shell::InvokeRequest& r) -> base::Result<Json> {
             (void)shell->window("region")->hide();
             emit_to("bar", "written:capture", capture(r.args.value("id", 0)));
             return nullptr;
           }));
    answer("session_end_active", true);
    answer("ask_send", true);
    answer("ask_runs", Answer([this](const shell::InvokeRequest&) -> base::Result<Json> {
             std::lock_guard lock(runs_m);
             return runs;
           }));
    answer("ask_stop", Answer([this](const shell::InvokeRequest& r) -> base::Result<Json> {
             emit_to("bar", "ask:state", Json{{"state", "idle"}, {"session_id", r.args.value("sessionId", 0)}});
             return nullptr;
           }));
    // Grows the window as the native side would, so the card shows what it asked for.
    answer("window_adjust_height", Answer([this](const shell::InvokeRequest& r) -> base::Result<Json> {
             heights.push_back(r.args.value("height", 0.0));
             if (auto w = shell->window("bar")) (void)w->set_size(440, static_cast<int>(r.args.value("height", 0.0)));
             return nullptr;
           }));
  }

  // The run table as ask_runs answers it: a view mounted late restores from it.
  void set_run(int session, int run, const std::string& state, const std::string& response) {
    std::lock_guard lock(runs_m);
    runs = Json::array({{{"session_id", session}, {"run", run}, {"state", state}, {"question", "Q"},
                         {"response", response}, {"error", nullptr}, {"attachments", Json::array()},
                         {"pending_tools", Json::array()}}});
  }

  // Opens ask session `session`, as the pipeline does before its first event.
  void open_session(int session) {
    opened = session;
    answer("session_list", Json::array({{{"id", session}, {"kind", "ask"}, {"ended_at", nullptr}}}));
    answer("session_get", Json::array({{{"role", "user"}, {"content", "Q"}, {"ts", 1}}}));
  }

  // Starts a question with `act` and waits until the fresh answer view has
  // restored: it reads the opened session, then the run table, and hears the
  // run's events from then on. ask_send may come before, between or after.
  shell::InvokeRequest ask(const std::function<void()>& act) {
    act();
    std::optional<shell::InvokeRequest> sent;
    bool read = false, restored = false;
    while (!sent || !restored) {
      auto c = next_call([](const shell::InvokeRequest& r) {
        return r.command == "ask_send" || r.command == "session_get" || r.command == "ask_runs";
      });
      if (!c) break;
      if (c->command == "ask_send") {
        sent = c;
      } else if (c->command == "session_get") {
        read = read || c->args.value("id", 0) == opened;
      } else {
        restored = read;
      }
    }
    EXPECT_TRUE(sent);
    EXPECT_TRUE(restored) << "the answer view did not restore session " << opened;
    return sent ? *sent : shell::InvokeRequest{};
  }

  void stream(int session, int run, const std::vector<std::string>& chunks, bool finish = true) {
    set_run(session, run, "loading", "");
    emit_to("bar", "ask:state", Json{{"state", "loading"}, {"session_id", session}, {"run", run}, {"question", "Q"},
                                     {"attempt", 0}, {"regenerate", false}});
    emit_to("bar", "ask:state", Json{{"state", "streaming"}, {"session_id", session}, {"run", run}});
    std::string full;
    for (const auto& c : chunks) {
      full += c;
      set_run(session, run, "streaming", full);
      emit_to("bar", "ask:chunk", Json{{"text", c}, {"run", run}});
    }
    if (!finish) return;
    // The finished answer is stored with its question before the run ends.
    answer("session_get", Json::array({{{"role", "user"}, {"content", "Q"}, {"ts", 1}},
                                       {{"role", "assistant"}, {"content", full}, {"ts", 2}}}));
    set_run(session, run, "idle", full);
    emit_to("bar", "ask:done", Json{{"full", full}, {"run", run}, {"session_id", session}, {"provider", "p"},
                                    {"model", "m"}, {"usage", {{"input", 1}, {"output", 2}}}});
    emit_to("bar", "ask:state", Json{{"state", "idle"}, {"session_id", session}, {"run", run}});
  }

  int next_id = 1;
  int region_id = 0;
  int opened = 0;
  std::vector<double> heights;
  std::mutex runs_m;
  Json runs = Json::array();
};

const std::vector<testing::PageWindow> kBarWindows = {{"bar", 440, 360}, {"region", 800, 600}};

TEST_F(BarPageE2E, CapturesJoinTheStripAndTheAnswerStreamsAsTheBarGrows) {
  run(kBarWindows, [&] {
    ASSERT_TRUE(wait_for("bar", "[...document.querySelectorAll('button')].some((b) => b.textContent === '全屏截图' && !b.disabled)"));
    // The format field keeps its share of the row, and its select has room
    // for "LeetCode" inside its padding and the engine draws no arrow of its own.
    Json format = script("bar", R"(
      const select = document.querySelector('[aria-label="代码提交格式"]');
      const style = getComputedStyle(select);
      const probe = document.createElement('span');
      probe.style.cssText = 'position:absolute;white-space:pre;visibility:hidden';
      probe.style.fontFamily = style.fontFamily;
      probe.style.fontSize = style.fontSize;
      probe.style.fontWeight = style.fontWeight;
      probe.textContent = select.selectedOptions[0].textContent;
      select.parentElement.append(probe);
      const text = probe.getBoundingClientRect().width;
      probe.remove();
      const px = (v) => parseFloat(v) || 0;
      const room = select.getBoundingClientRect().width - px(style.paddingLeft) - px(style.paddingRight) -
                   px(style.borderLeftWidth) - px(style.borderRightWidth);
      const width = (s) => document.querySelector(s).getBoundingClientRect().width;
      return { shown: probe.textContent, appearance: style.appearance || style.webkitAppearance, text, room,
               share: width('.ob-format-field') / width('.ob-model-field') };
    )");
    EXPECT_EQ(format["shown"], "LeetCode");
    EXPECT_EQ(format["appearance"], "none") << format.dump();
    EXPECT_LE(format["text"].get<double>(), format["room"].get<double>()) << format.dump();
    EXPECT_NEAR(format["share"].get<double>(), 0.8 / 1.6, 0.02) << format.dump();
    click_on("bar", ".ob-input-actions button:nth-of-type(1)");
    ASSERT_TRUE(wait_for("bar", "document.querySelectorAll('.ob-capture').length === 1"));
    // A region selection, dragged for real in the region window, forward and reversed.
    for (bool reversed : {false, true}) {
      // The region page shows a picture from its start or the last selection;
      // a new selection starts over with a fresh one. Dragging over the old
      // one would be undone by that restart. The page may keep its image
      // element for the fresh picture, so the picture itself tells them apart.
      const std::string image = "document.querySelector('.ob-region-image')";
      ASSERT_TRUE(wait_for("region", image + "?.complete"));
      script("region", "window.__lastPicture = " + image + ".src; return 1");
      click_on("bar", ".ob-input-actions button:nth-of-type(2)");
      ASSERT_TRUE(wait_for("region", image + "?.complete && " + image + ".src !== window.__lastPicture"));
      auto f = testing::window_facts("region");
      ASSERT_TRUE(f);
      if (reversed) {
        ASSERT_TRUE(testing::drag(f->x + 500, f->y + 400, f->x + 100, f->y + 100));
      } else {
        ASSERT_TRUE(testing::drag(f->x + 100, f->y + 100, f->x + 500, f->y + 400));
      }
      ASSERT_TRUE(next_call("written_region_finish"));
      ASSERT_TRUE(wait_for("bar", "document.querySelectorAll('.ob-capture').length === " + std::string(reversed ? "3" : "2")))
          << script("bar", "return [document.querySelector('.ob-error')?.textContent, document.querySelectorAll('.ob-capture').length]").dump();
    }
    for (int n = 4; n <= 5; ++n) {
      click_on("bar", ".ob-input-actions button:nth-of-type(1)");
      ASSERT_TRUE(wait_for("bar", "document.querySelectorAll('.ob-capture').length === " + std::to_string(n)));
    }
    EXPECT_EQ(script("bar", "return document.querySelector('.ob-input-actions button').disabled"), true);
    emit_to("bar", "written:action", Json{{"action", "capture"}});
    EXPECT_TRUE(wait_for("bar", "document.querySelector('.ob-error')?.textContent.includes('最多累积 5 张截图')"));
    EXPECT_EQ(calls_of("written_capture_fullscreen").size(), 3u);
    expect_screen(*shell, "bar", "bar-page-five-captures");

    open_session(7);
    auto sent = std::optional(ask([&] { click_on("bar", ".ob-input-actions .tone-primary"); }));
    EXPECT_EQ(sent->args["attachments"].size(), 5u);
    EXPECT_EQ(sent->args["withScreen"], false);
    EXPECT_FALSE(sent->args.contains("presetId"));
    double before = heights.empty() ? 0 : heights.back();
    std::vector<std::string> chunks = {"## 解题思路\n\n", "用哈希表记录", "每个数的下标。\n\n", "```python\n",
                                       "def two_sum(nums, target):\n", "    seen = {}\n",
                                       "    for i, n in enumerate(nums):\n", "        if target - n in seen:\n",
                                       "            return [seen[target - n], i]\n", "        seen[n] = i\n", "```\n\n",
                                       "| 复杂度 | 值 |\n| --- | --- |\n| 时间 | O(n) |\n| 空间 | O(n) |\n"};
    stream(7, 1, chunks, false);
    ASSERT_TRUE(wait_for("bar", "document.body.textContent.includes('停止回答')"));
    ASSERT_TRUE(wait_for("bar", "document.querySelector('.answer-md pre') && document.querySelector('.answer-md table')"));
    // The picture once the bar has grown to show the whole answer (or to its cap).
    ASSERT_TRUE(wait_for("bar", "((s) => s.scrollHeight - s.clientHeight <= 4)(document.querySelector('[data-card-scroll]')) || "
                                "innerHeight >= Math.floor(0.6 * screen.availHeight)"));
    expect_screen(*shell, "bar", "bar-page-streaming");
    emit_to("bar", "ask:state", Json{{"state", "idle"}, {"session_id", 7}, {"run", 1}});
    ASSERT_TRUE(wait_for("bar", "document.body.textContent.includes('生成解答')"));
    ASSERT_FALSE(heights.empty());
    EXPECT_GT(heights.back(), before);
    for (size_t i = 1; i < heights.size(); ++i) EXPECT_GE(heights[i], heights[i - 1]) << "grow-only";
    EXPECT_EQ(script("bar", "return document.querySelectorAll('.ob-capture').length"), 0);
    expect_screen(*shell, "bar", "bar-page-answered");
  });
}

// ---------------------------------------------------------------- the card's shape

// The bar over a picture on the root window. Without a compositing manager
// the screen outside the bar's card is the picture itself, and the card's
// corners blend with its own colour; with one, the drawing is the
// compositor's: no shape, the picture shows through the transparent stage.
// On both, a click just outside the card reaches the window below.
class CardShapeE2E : public BarPageE2E, public ::testing::WithParamInterface<testing::Compositor> {
 protected:
  // Where the test's own window lies; the bar moves over it for the clicks,
  // away from where its pictures are checked.
  static constexpr testing::XRect kBelow{1200, 100, 600, 800};

  void before_shell() override {
    desktop = std::make_unique<testing::XDesktop>(GetParam());
    ASSERT_TRUE(desktop->ok()) << desktop->error();
    x = std::make_unique<testing::XClient>();
    ASSERT_TRUE(x->ok());
    ASSERT_TRUE(x->set_root_picture());
    // The window manager puts the dock across the middle of the screen, above
    // the bar's pictures: along the bottom it stays out of their way.
    ASSERT_TRUE(x->move("dock", 0, 1040));
    ASSERT_TRUE(x->open_window("below", kBelow));
  }
  void TearDown() override {
    BarPageE2E::TearDown();
    x.reset();
    desktop.reset();
  }

  struct Card {
    double x = 0, y = 0, width = 0, height = 0, radius = 0;
    // Distance of a point from the rounded rectangle's edge: below 0 inside.
    double distance(double px, double py) const {
      double r = std::min({radius, width / 2, height / 2});
      double qx = std::abs(px - (x + width / 2)) - (width / 2 - r), qy = std::abs(py - (y + height / 2)) - (height / 2 - r);
      return std::hypot(std::max(qx, 0.0), std::max(qy, 0.0)) + std::min(std::max(qx, qy), 0.0) - r;
    }
  };
  // The card as the screen shows it. The engine gives an element's box in its
  // own zoomed pixels where a box of known size says so.
  Card card() {
    Json c = script("bar", R"(
      const probe = document.createElement('div');
      probe.style.cssText = 'position:absolute;width:100px;height:1px;zoom:2';
      document.body.append(probe);
      const own = probe.getBoundingClientRect().width === 100;
      probe.remove();
      const el = document.querySelector('.ob-workspace');
      const r = el.getBoundingClientRect();
      const z = own ? parseFloat(getComputedStyle(el).zoom) || 1 : 1;
      const radius = (parseFloat(getComputedStyle(el).borderTopLeftRadius) || 0) * (parseFloat(getComputedStyle(el).zoom) || 1);
      return [r.left * z, r.top * z, r.width * z, r.height * z, radius];
    )");
    return Card{c[0].get<double>(), c[1].get<double>(), c[2].get<double>(), c[3].get<double>(), c[4].get<double>()};
  }

  // What the screen shows of the bar's window: no pixel outside the card but
  // the picture, the whole card drawn, and, where the screen does not
  // composite, no pixel along the card's rounded corners darker than its
  // border (a corner blended with black is). `shape`: whether the window
  // holds the card's shape (where the screen composites, only a window drawn
  // without WebKit's compositor does).
  void check(const std::string& name, bool composited, std::optional<bool> shape = std::nullopt) {
    const bool want_shape = shape.value_or(!composited);
    const std::string path = testing::screen_path("card-shape-" + name + (GetParam() == testing::Compositor::None ? "" : "-composited"));
    size_t outside = 0, dark = 0, pixels = 0;
    std::optional<bool> shaped;
    bool drawn = false;
    auto luma = [](uint32_t p) { return 0.299 * (p >> 16 & 0xff) + 0.587 * (p >> 8 & 0xff) + 0.114 * (p & 0xff); };
    bool clean = testing::eventually(
        [&] {
          auto rect = x->geometry("bar");
          if (!rect || !x->save_screen(*rect, path)) return false;
          Card c = card();
          testing::Pixels screen = testing::read_png(path);
          if (screen.width != rect->width || screen.height != rect->height) return false;
          shaped = x->bounding_shaped("bar");
          outside = dark = pixels = 0;
          size_t inside = 0, uncovered = 0;
          // The middle of the card's left border.
          double border = luma(screen.at(int(c.x), int(c.y + c.height / 2)));
          for (int py = 0; py < screen.height; ++py) {
            for (int px = 0; px < screen.width; ++px) {
              double d = c.distance(px + 0.5, py + 0.5);
              uint32_t p = screen.at(px, py);
              // Composited, the card's anti-aliased edge blends into the
              // picture up to a pixel out; a shape cuts it at half a pixel.
              if (d > (composited ? 1.0 : 0.5)) {
                ++pixels;
                outside += p != testing::root_picture_at(rect->x + px, rect->y + py);
                continue;
              }
              // The rim of each corner, where the card's edge curves.
              bool corner = (px + 0.5 < c.x + c.radius || px + 0.5 > c.x + c.width - c.radius) &&
                            (py + 0.5 < c.y + c.radius || py + 0.5 > c.y + c.height - c.radius);
              if (!composited && corner && d < -0.05 && d > -3) dark += luma(p) < border - 3;
              if (d < -1) {
                ++inside;
                uncovered += p == testing::root_picture_at(rect->x + px, rect->y + py);
              }
            }
          }
          // The whole card on screen: a compositing manager may show it a few frames late.
          drawn = inside > 0 && uncovered * 200 < inside;
          return drawn && pixels > 0 && outside == 0 && dark == 0 && shaped == want_shape;
        },
        15s);
    EXPECT_TRUE(clean) << name << ": " << path << ": " << outside << " of " << pixels
                       << " pixels outside the card are not the picture, " << dark
                       << " along its corners are darker than its border; shaped " << shaped.value_or(false) << ", card drawn " << drawn;
  }

  std::unique_ptr<testing::XDesktop> desktop;
  std::unique_ptr<testing::XClient> x;
};

TEST_P(CardShapeE2E, NothingButTheCardCoversTheDesktop) {
  const bool composited = GetParam() != testing::Compositor::None;
  run(kBarWindows, [&] {
    ASSERT_TRUE(wait_for("bar", "[...document.querySelectorAll('button')].some((b) => b.textContent === '全屏截图' && !b.disabled)"));
    // Above the test's own window, as the program keeps its bar.
    auto bar = shell->window("bar");
    ASSERT_TRUE(bar && bar->set_always_on_top(true));
    ASSERT_TRUE(wait_for("bar", "document.fonts.status === 'loaded'"));
    check("written", composited);
    // Zoomed, the card is larger than its box in its own pixels.
    emit_to("bar", "written:action", Json{{"action", "zoom-in"}});
    emit_to("bar", "written:action", Json{{"action", "zoom-in"}});
    ASSERT_TRUE(wait_for("bar", "document.querySelector('.ob-workspace').style.zoom === '1.2'"));
    check("zoomed", composited);
    emit_to("bar", "written:action", Json{{"action", "zoom-reset"}});
    ASSERT_TRUE(wait_for("bar", "document.querySelector('.ob-workspace').style.zoom === '1'"));
    click_on("bar", ".ob-mode-switch button:nth-of-type(2)");
    ASSERT_TRUE(wait_for("bar", "document.querySelector('.listen-panel')"));
    check("listen", composited);
    click_on("bar", ".ob-mode-switch button:nth-of-type(1)");
    ASSERT_TRUE(wait_for("bar", "!document.querySelector('.listen-panel')"));

    // A streamed answer grows the window and the card with it.
    click_on("bar", ".ob-input-actions button:nth-of-type(1)");
    ASSERT_TRUE(wait_for("bar", "document.querySelectorAll('.ob-capture').length === 1"));
    open_session(7);
    ask([&] { click_on("bar", ".ob-input-actions .tone-primary"); });
    std::vector<std::string> chunks;
    for (int i = 1; i <= 12; ++i) chunks.push_back("第 " + std::to_string(i) + " 步：用哈希表记录每个数的下标。\n\n");
    stream(7, 1, chunks);
    ASSERT_TRUE(wait_for("bar", "document.body.textContent.includes('生成解答') && document.body.textContent.includes('第 12 步')"));
    check("answered", composited);

    // An error band in a card shorter than its window: a window that grew
    // for an answer keeps its height while the card's content shrinks.
    answer("written_capture_fullscreen", Answer([](const shell::InvokeRequest&) -> base::Result<Json> {
             return base::err("截图失败：屏幕不可读");
           }));
    ASSERT_TRUE(bar->set_size(440, 900));
    click_on("bar", ".ob-mode-switch button:nth-of-type(2)");
    ASSERT_TRUE(wait_for("bar", "document.querySelector('.listen-panel')"));
    click_on("bar", ".ob-mode-switch button:nth-of-type(1)");
    ASSERT_TRUE(wait_for("bar", "!document.querySelector('.listen-panel')"));
    click_on("bar", ".ob-input-actions button:nth-of-type(1)");
    ASSERT_TRUE(wait_for("bar", "document.querySelector('.ob-error')?.textContent.includes('截图失败') && innerHeight === 900"));
    Card shorter = card();
    EXPECT_LT(shorter.y + shorter.height + 100, 900) << "the card leaves a band below it";
    check("error", composited);

    // Over the test's own window: a click just outside the card is that window's.
    ASSERT_TRUE(bar->set_position(kBelow.x + 50, kBelow.y + 50));
    ASSERT_TRUE(testing::eventually([&] { return x->geometry("bar").value_or(testing::XRect{}).x == kBelow.x + 50; }, kWait));
    auto rect = *x->geometry("bar");
    Card c = card();
    int inside_x = rect.x + int(c.x + c.width / 2), inside_y = rect.y + int(c.y + c.height / 2);
    script("bar", "window.__presses = 0; addEventListener('mousedown', () => window.__presses++, true); return 1");
    std::vector<std::pair<int, int>> outside = {{rect.x + int(c.x) - 2, inside_y}};
    if (rect.height > c.y + c.height + 4) outside.push_back({inside_x, rect.y + int(c.y + c.height) + 3});
    for (auto [px, py] : outside) {
      size_t before = x->pressed_buttons().size();
      ASSERT_TRUE(testing::click(px, py));
      EXPECT_TRUE(testing::eventually([&] { return x->pressed_buttons().size() == before + 1; }, kWait))
          << "a click at " << px << "," << py << " beside the card";
    }
    ASSERT_TRUE(testing::click(inside_x, inside_y));
    EXPECT_TRUE(wait_for("bar", "window.__presses === 1")) << "the card takes its own clicks";
    // Clicking through, the card lets them pass too.
    ASSERT_TRUE(bar->set_click_through(true));
    size_t before = x->pressed_buttons().size();
    ASSERT_TRUE(testing::click(inside_x, inside_y));
    EXPECT_TRUE(testing::eventually([&] { return x->pressed_buttons().size() == before + 1; }, kWait));
    ASSERT_TRUE(bar->set_click_through(false));
    ASSERT_TRUE(bar->set_position(0, 0));
    ASSERT_TRUE(testing::eventually([&] { return x->geometry("bar").value_or(testing::XRect{1}).x == 0; }, kWait));

    // The bar follows the desktop: built with the compositor, it takes the
    // card's shape when the compositing manager stops, and drops it when one
    // starts again; built without it, it keeps its shape when one starts.
    if (composited) {
      ASSERT_TRUE(desktop->set_compositing(false)) << desktop->error();
      check("compositor-stopped", false);
      ASSERT_TRUE(desktop->set_compositing(true)) << desktop->error();
      check("compositor-again", true);
    } else {
      ASSERT_TRUE(desktop->set_compositing(true)) << desktop->error();
      check("compositor-started", true, true);
    }
  });
}

INSTANTIATE_TEST_SUITE_P(Desktops, CardShapeE2E, ::testing::Values(testing::Compositor::None, testing::Compositor::Xcompmgr),
                         [](const auto& info) { return info.param == testing::Compositor::None ? "Plain" : "Xcompmgr"; });

TEST_F(BarPageE2E, StopBeforeTextAndRegenerateReplaces) {
  run(kBarWindows, [&] {
    ASSERT_TRUE(wait_for("bar", "document.querySelector('.ob-input-actions button') && !document.querySelector('.ob-input-actions button').disabled"));
    click_on("bar", ".ob-input-actions button:nth-of-type(1)");
    ASSERT_TRUE(wait_for("bar", "document.querySelectorAll('.ob-capture').length === 1"));
    open_session(3);
    ask([&] { click_on("bar", ".ob-input-actions .tone-primary"); });
    emit_to("bar", "ask:state", Json{{"state", "loading"}, {"session_id", 3}, {"run", 1}, {"question", "Q"}});
    ASSERT_TRUE(wait_for("bar", "document.body.textContent.includes('停止回答')"));
    click_on("bar", ".ob-input-actions .tone-primary");
    auto stop = next_call("ask_stop");
    ASSERT_TRUE(stop);
    EXPECT_EQ(stop->args, (Json{{"sessionId", 3}}));
    ASSERT_TRUE(wait_for("bar", "document.body.textContent.includes('生成解答') && !document.querySelector('.answer-md')"));

    // Regenerate sends the last screenshots again and its answer replaces the earlier one.
    open_session(4);
    auto again = ask([&] { emit_to("bar", "written:action", Json{{"action", "regenerate"}}); });
    EXPECT_EQ(again.args["attachments"].size(), 1u);
    stream(4, 2, {"第一版答案"});
    ASSERT_TRUE(wait_for("bar", "document.body.textContent.includes('第一版答案')"));
    open_session(5);
    ask([&] { emit_to("bar", "written:action", Json{{"action", "regenerate"}}); });
    stream(5, 3, {"第二版答案"});
    ASSERT_TRUE(wait_for("bar", "document.body.textContent.includes('第二版答案')"));
    EXPECT_EQ(script("bar", "return document.querySelectorAll('.answer').length"), 1);
    EXPECT_EQ(script("bar", "return document.body.textContent.includes('第一版答案')"), false);
  });
}

TEST_F(BarPageE2E, CopyPutsOnlyTheCodeOnTheClipboard) {
  run(kBarWindows, [&] {
    ASSERT_TRUE(wait_for("bar", "document.querySelector('.ob-input-actions button') && !document.querySelector('.ob-input-actions button').disabled"));
    click_on("bar", ".ob-input-actions button:nth-of-type(1)");
    ASSERT_TRUE(wait_for("bar", "document.querySelectorAll('.ob-capture').length === 1"));
    open_session(9);
    ask([&] { click_on("bar", ".ob-input-actions .tone-primary"); });
    stream(9, 1, {"```cpp\n", "int main() {\n  return 0;\n}\n", "```"});
    ASSERT_TRUE(wait_for("bar", "document.querySelector('.answer-md pre')"));
    click_on("bar", "[aria-label='复制答案']");
    ASSERT_TRUE(wait_for("bar", "document.querySelector('[aria-label=\"复制答案\"] svg.lucide-check')"));
    EXPECT_EQ(testing::read_clipboard(), "int main() {\n  return 0;\n}");
  });
}

// A press on a toolbar button is a click; only a press that is dragged moves the window.
TEST_F(BarPageE2E, ToolbarButtonsClickAndTheToolbarDrags) {
  run(kBarWindows, [&] {
    ASSERT_TRUE(wait_for("bar", "document.querySelector('.ob-mode-switch')"));
    auto before = testing::window_facts("bar");
    ASSERT_TRUE(before);
    for (const char* mode : {"2", "1", "2"}) {
      click_on("bar", std::string(".ob-mode-switch button:nth-of-type(") + mode + ")");
      ASSERT_TRUE(wait_for("bar", std::string("document.querySelector('.ob-mode-switch button:nth-of-type(") + mode +
                                      ")').classList.contains('is-active')"))
          << "click " << mode;
    }
    auto after_clicks = testing::window_facts("bar");
    ASSERT_TRUE(after_clicks);
    EXPECT_EQ(after_clicks->x, before->x);
    EXPECT_EQ(after_clicks->y, before->y);
    // A user's drag: the window follows while the button is held.
    auto [x, y] = centre_of("bar", ".ob-drag-space");
    ASSERT_TRUE(testing::pointer_down(x, y));
    bool moved = false;
    for (int step = 1; step <= 100 && !moved; ++step) {
      ASSERT_TRUE(testing::pointer_move(x + 5 * step, y + 2 * step));
      (void)wait_for("bar", "true");
      auto now = testing::window_facts("bar");
      moved = now && now->x > before->x + 10;
    }
    ASSERT_TRUE(testing::pointer_up());
    EXPECT_TRUE(moved) << "the toolbar drags its window";
  });
}

// ---------------------------------------------------------------- answer view

class AnswerViewE2E : public BarPageE2E {};

TEST_F(AnswerViewE2E, HostileAnswersShowOnlyMarkdownAndOpenOnlyWebLinks) {
  std::atomic<int> requests{0};
  httplib::Server server;
  server.Get(".*", [&](const httplib::Request&, httplib::Response& res) {
    requests++;
    res.set_content("x", "text/plain");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  std::string origin = "http://127.0.0.1:" + std::to_string(port);
  std::string answer =
      "## 结果\n\n"
      "raw <img src=\"" + origin + "/raw.png\" onerror=\"window.__pwned=1\"> tag\n\n"
      "<script>window.__pwned=2</script>\n\n"
      "<svg onload=\"window.__pwned=3\"><script>window.__pwned=4</script></svg>\n\n"
      "<iframe src=\"" + origin + "/frame\"></iframe>\n\n"
      "[js](javascript:window.__pwned=5) [JS](JaVaScRiPt:window.__pwned=6) [ent](&#106;avascript:window.__pwned=7) "
      "[vb](vbscript:x) [data](data:text/html,<b>x</b>) [file](file:///etc/passwd) [mail](mailto:a@example.com) "
      "[ref1][r1] [ref2][r2] [web](" + origin + "/page)\n\n"
      "![remote](" + origin + "/remote.png) ![data](data:image/png;base64," + picture(1, 0, 0, 4, 4) + ") ![r][img]\n\n"
      "[r1]: javascript:window.__pwned=8\n[r2]: data:text/html;base64,PHNjcmlwdD4=\n[img]: " + origin + "/ref.png\n";
  run(kBarWindows, [&] {
    ASSERT_TRUE(wait_for("bar", "document.querySelector('.ob-input-actions button') && !document.querySelector('.ob-input-actions button').disabled"));
    click_on("bar", ".ob-input-actions button:nth-of-type(1)");
    ASSERT_TRUE(wait_for("bar", "document.querySelectorAll('.ob-capture').length === 1"));
    open_session(2);
    ask([&] { click_on("bar", ".ob-input-actions .tone-primary"); });
    std::vector<std::string> chunks;
    for (size_t i = 0; i < answer.size(); i += 40) chunks.push_back(answer.substr(i, 40));
    stream(2, 1, chunks);
    ASSERT_TRUE(wait_for("bar", "document.querySelectorAll('.answer-md a').length === 10"));
    Json facts = script("bar", R"js(
      const md = document.querySelector('.answer-md');
      const bad = [...md.querySelectorAll('*')].filter((e) => !['H2','P','A','EM','STRONG','CODE','PRE','BR'].includes(e.tagName));
      const handlers = [...md.querySelectorAll('*')].flatMap((e) => e.getAttributeNames().filter((n) => /^on/i.test(n)));
      return { bad: bad.map((e) => e.tagName), handlers, pwned: window.__pwned ?? null,
               hrefs: [...md.querySelectorAll('a')].map((a) => a.getAttribute('href')),
               text: md.textContent.includes('<script>') && md.textContent.includes('<img') };
    )js");
    EXPECT_EQ(facts["bad"], Json::array());
    EXPECT_EQ(facts["handlers"], Json::array());
    EXPECT_EQ(facts["pwned"], nullptr);
    EXPECT_EQ(facts["text"], true);
    expect_screen(*shell, "bar", "answer-view-hostile");
    // Every link is clicked; only the web link reaches the system opener.
    script("bar", "window.__clicks = 0; document.addEventListener('click', () => window.__clicks++, true); return 1");
    int links = script("bar", "return document.querySelectorAll('.answer-md a').length").get<int>();
    for (int i = 1; i <= links; ++i) {
      click_on("bar", ".answer-md p:nth-of-type(3) a:nth-of-type(" + std::to_string(i) + ")");
      ASSERT_TRUE(wait_for("bar", "window.__clicks === " + std::to_string(i))) << "click " << i;
    }
    // A second address would have been logged by the time the web link (clicked last) was.
    EXPECT_EQ(opened_urls(), std::vector<std::string>{origin + "/page"});
    EXPECT_EQ(script("bar", "return location.protocol"), "nelvo:");
    EXPECT_EQ(script("bar", "return window.__pwned ?? null"), nullptr);
  });
  EXPECT_EQ(requests.load(), 0) << "the answer made the page fetch something";
  server.stop();
  serving.join();
}

}  // namespace
}  // namespace nelvo
