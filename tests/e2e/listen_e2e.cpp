// The bar's listen panel in the real web engine under Xvfb, driven by the
// listening events a scripted native side sends: grouped turns, interim text
// replaced in place, a voice answer in its sections, a paused clock, and the
// Markdown export written through the real save dialog.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <set>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "program.hpp"
#include "scripted_pages.hpp"
#include "x_client.hpp"

namespace nelvo {
namespace {
using shell::Json;
using testing::expect_screen;
using namespace std::chrono_literals;

int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class ListenPanelE2E : public testing::ScriptedPages {
 protected:
  void SetUp() override {
    ScriptedPages::SetUp();
    answer("config_get", config());
    answer("listen_status", Answer([this](const shell::InvokeRequest&) -> base::Result<Json> { return status(); }));
    answer("listen_answer_status", Json{{"session_id", nullptr}, {"run", 0}, {"revision", 0}, {"state", "idle"},
                                        {"question", ""}, {"response", ""}, {"error", nullptr}, {"queued", false},
                                        {"image_count", 0}});
    answer("transcripts_for", Json::array());
    answer("summary_latest", Json(nullptr));
    // Each control publishes the state it made, as the listening side does.
    answer("listen_start", Answer([this](const shell::InvokeRequest&) -> base::Result<Json> {
             set({{"state", "listening"}, {"session_id", 5}, {"started_at", started}, {"paused_secs", 0}, {"paused_since", nullptr}});
             return status();
           }));
    answer("listen_pause", Answer([this](const shell::InvokeRequest&) -> base::Result<Json> {
             set({{"state", "paused"}, {"paused_since", started + 80}});
             return nullptr;
           }));
    answer("listen_resume", Answer([this](const shell::InvokeRequest&) -> base::Result<Json> {
             set({{"state", "listening"}, {"paused_since", nullptr}, {"paused_secs", 0}});
             return nullptr;
           }));
    answer("listen_microphone_stop", Answer([this](const shell::InvokeRequest&) -> base::Result<Json> {
             set({{"state", "idle"}, {"session_id", nullptr}, {"started_at", nullptr}, {"paused_since", nullptr},
                  {"paused_secs", 0}, {"mic", false}});
             return nullptr;
           }));
    answer("listen_answer_now", Json(nullptr));
  }

  virtual Json config() const {
    Json config = testing::page_config();
    config["models"] = {{"stt_provider", "volcengine"}, {"stt_model", "seed"}};
    config["recording"] = {{"listen_auto_answer", true}, {"listen_accurate", false}};
    return config;
  }

  Json status() {
    std::lock_guard lock(m);
    return state;
  }

  void set(const Json& change) {
    Json now;
    {
      std::lock_guard lock(m);
      for (const auto& [k, v] : change.items()) state[k] = v;
      now = state;
    }
    emit_to("bar", "listen:state", now);
  }

  void turn(const std::string& speaker, Json idx, const std::string& text, int64_t at, bool final) {
    emit_to("bar", "listen:turn", Json{{"session_id", 5}, {"speaker", speaker}, {"speaker_idx", idx}, {"text", text},
                                       {"ts", started + at}, {"final", final}, {"audio_start_ms", nullptr}});
  }

  std::mutex m;
  const int64_t started = now_seconds() - 40;
  Json state = {{"state", "idle"},     {"provider", "volcengine"}, {"session_id", nullptr}, {"audio_file", nullptr},
                {"turns", 0},          {"mic", true},              {"error", nullptr},      {"started_at", nullptr},
                {"paused_secs", 0},    {"paused_since", nullptr}};
};

// The button of the listen controls whose text is `text`.
std::string control(const std::string& text) {
  return "[...document.querySelectorAll('.listen-controls button')].find((b) => b.textContent === " + Json(text).dump() + ")";
}

TEST_F(ListenPanelE2E, TurnsAnswersPauseAndTheMarkdownExport) {
  testing::TempDir saves;
  testing::SaveDialogAnswer dialog{saves.path(), "", ""};
  // The native side's save: the system dialog on a worker, then the file.
  answer_later("save_text_file", [&](const shell::InvokeRequest& r, shell::Reply reply) {
    std::string name = r.args.value("suggestedName", ""), contents = r.args.value("contents", "");
    std::thread([this, name, contents, reply] {
      auto chosen = shell->save_dialog({"保存文字", "Markdown", {"md"}, name});
      if (!chosen) return reply(base::err(chosen.error()));
      if (!*chosen) return reply(Json(nullptr));
      std::ofstream(**chosen) << contents;
      reply(Json(**chosen));
    }).detach();
  });
  run({{"bar", 460, 800}}, [&] {
    ASSERT_TRUE(wait_for("bar", "document.querySelector('.ob-mode-switch')"));
    click_on("bar", ".ob-mode-switch button:nth-of-type(2)");
    ASSERT_TRUE(wait_for("bar", "document.querySelector('.listen-panel')"));
    ASSERT_TRUE(wait_for("bar", "document.querySelector('.listen-status').textContent === '未开始'"));
    auto [sx, sy] = centre_of("bar", ".listen-controls .tone-primary");
    ASSERT_TRUE(testing::click(sx, sy));
    ASSERT_TRUE(next_call("listen_start"));
    ASSERT_TRUE(wait_for("bar", "document.querySelector('.listen-status').textContent === '听音中'"));

    turn("them", 0, "我们今天", 1, false);
    turn("them", 0, "我们今天聊一下你的项目经历。", 2, true);
    turn("me", nullptr, "好的", 3, false);
    turn("them", 1, "你们为什么选 Rust？", 4, true);
    turn("me", nullptr, "好的，我先介绍一下背景。", 5, true);
    turn("them", 1, "还有性能", 6, false);
    click_on("bar", ".transcript-summary");
    ASSERT_TRUE(wait_for("bar", "document.querySelectorAll('.transcript-row').length === 4"))
        << script("bar", "return document.querySelector('.transcript')?.textContent");
    Json rows = script("bar", "return [...document.querySelectorAll('.transcript-row')].map((r) =>"
                              " [r.querySelector('.transcript-name').textContent, r.querySelector('.transcript-body').textContent])");
    EXPECT_EQ(rows, (Json::array({Json::array({"Speaker 1", "我们今天聊一下你的项目经历。"}),
                                   Json::array({"Speaker 2", "你们为什么选 Rust？"}),
                                   Json::array({"You", "好的，我先介绍一下背景。"}),
                                   Json::array({"Speaker 2", "还有性能"})})))
        << rows.dump();
    EXPECT_EQ(script("bar", "return document.querySelectorAll('.transcript-interim .transcript-caret').length"), 1);
    turn("them", 1, "还有性能方面的考虑吗？", 7, true);
    ASSERT_TRUE(wait_for("bar", "document.querySelectorAll('.transcript-interim').length === 0"));
    EXPECT_EQ(script("bar", "return document.querySelectorAll('.transcript-row')[3].textContent.includes('还有性能方面的考虑吗？')"), true);

    // A voice answer streams in and is shown in its sections.
    const std::string response =
        "我们选 Rust 主要是为了在不牺牲性能的前提下拿到内存安全。\n\n## 继续说\n- **性能**：热路径零成本抽象，延迟稳定。\n"
        "- **安全**：编译期消除数据竞争。\n## 需要确认\n你们更关心吞吐还是尾延迟？";
    auto answer_event = [&](int revision, const std::string& state, const std::string& text) {
      emit_to("bar", "listen:answer", Json{{"session_id", 5}, {"run", 1}, {"revision", revision}, {"state", state},
                                           {"question", "你们为什么选 Rust？还有性能方面的考虑吗？"}, {"response", text},
                                           {"provider", "platform"}, {"model", "model-i"}, {"error", nullptr},
                                           {"queued", false}, {"image_count", 0}});
    };
    answer_event(1, "streaming", response.substr(0, response.find("\n\n")));
    ASSERT_TRUE(wait_for("bar", "document.querySelector('.voice-status').textContent === '正在补充回答…'"));
    answer_event(2, "done", response);
    ASSERT_TRUE(wait_for("bar", "document.querySelector('.voice-clarification .answer-md')"));
    Json sections = script("bar", "return ['.voice-opening', '.voice-continuation', '.voice-clarification'].map((s) =>"
                                  " document.querySelector(s)?.textContent ?? '')");
    EXPECT_EQ(sections[0], "我们选 Rust 主要是为了在不牺牲性能的前提下拿到内存安全。");
    EXPECT_NE(sections[1].get<std::string>().find("性能：热路径零成本抽象"), std::string::npos) << sections.dump();
    EXPECT_NE(sections[2].get<std::string>().find("你们更关心吞吐还是尾延迟？"), std::string::npos) << sections.dump();
    EXPECT_EQ(script("bar", "return document.querySelector('.voice-status').textContent"), "回答已就绪");
    // Three speakers fit beside the counters: the last chip shows whole, unfaded.
    Json strip = script("bar", R"(
      const box = (e) => e.getBoundingClientRect();
      const chips = document.querySelector('.speaker-chips');
      const last = [...chips.querySelectorAll('.speaker-chip')].at(-1);
      const style = getComputedStyle(chips);
      return { last: last.textContent, right: box(last).right, strip: box(chips).right,
               tools: box(document.querySelector('.transcript-tools')).left,
               mask: style.maskImage || style.webkitMaskImage || 'none' };
    )");
    EXPECT_EQ(strip["last"], "You");
    EXPECT_LE(strip["right"].get<double>(), strip["strip"].get<double>()) << strip.dump();
    EXPECT_LE(strip["strip"].get<double>(), strip["tools"].get<double>()) << strip.dump();
    EXPECT_EQ(strip["mask"], "none") << strip.dump();
    expect_screen(*shell, "bar", "listen-panel-answer");

    // Paused, the clock shows the span up to the pause and stays there.
    ASSERT_TRUE(wait_for("bar", control("暂停")));
    script("bar", control("暂停") + ".click(); return 1");
    ASSERT_TRUE(wait_for("bar", "document.querySelector('.listen-status').textContent === '已暂停'"));
    const std::string clock = "[...document.querySelectorAll('.transcript-meta')].at(-1).textContent";
    ASSERT_TRUE(wait_for("bar", clock + " === '1:20'")) << script("bar", "return " + clock);
    EXPECT_EQ(script("bar", "await new Promise((r) => setTimeout(r, 1500)); return " + clock), "1:20");
    script("bar", control("恢复") + ".click(); return 1");
    ASSERT_TRUE(wait_for("bar", "document.querySelector('.listen-status').textContent === '听音中'"));

    // Ending keeps what was heard.
    script("bar", control("结束听音") + ".click(); return 1");
    ASSERT_TRUE(next_call("listen_microphone_stop"));
    ASSERT_TRUE(wait_for("bar", "document.querySelector('.listen-status').textContent === '未开始'"));
    EXPECT_EQ(script("bar", "return document.querySelectorAll('.transcript-row').length"), 4);
    EXPECT_EQ(script("bar", "return !!document.querySelector('.voice-opening')"), true);

    // "保存文字…" writes the Markdown document through the system dialog.
    testing::answer_next_save_dialog(*shell, dialog);
    click_on("bar", "[aria-label='导出转写']");
    ASSERT_TRUE(wait_for("bar", "document.querySelector('.transcript-menu')"));
    click_on("bar", ".transcript-menu button:nth-of-type(2)");
    ASSERT_TRUE(wait_for("bar", "document.querySelector('[aria-label=\"导出转写\"] svg.lucide-check')"));
    auto saved = calls_of("save_text_file");
    ASSERT_EQ(saved.size(), 1u);
    std::string name = saved[0].args.value("suggestedName", "");
    // nelvo-listen-yyyyMMdd-HHmm.md
    bool shaped = name.size() == 29 && name.rfind("nelvo-listen-", 0) == 0 && name.substr(21, 1) == "-" &&
                  name.substr(26) == ".md";
    EXPECT_TRUE(shaped) << name;
    EXPECT_EQ(dialog.proposed, name);
    EXPECT_EQ(dialog.filter, "Markdown");
    std::ifstream in(std::filesystem::path(saves.path()) / name);
    std::stringstream text;
    text << in.rdbuf();
    std::string md = text.str();
    EXPECT_EQ(md.rfind("# Listen session\n\n_volcengine seed_\n\n## Transcript\n\n- **[", 0), 0u) << md;
    EXPECT_NE(md.find("Speaker 2:** 还有性能方面的考虑吗？\n"), std::string::npos) << md;
    EXPECT_EQ(md.find("好的\n"), std::string::npos) << "interim text stays out";
    EXPECT_EQ(md.back(), '\n');
  });
}

int channel_gap(uint32_t a, uint32_t b) {
  int gap = 0;
  for (int shift : {0, 8, 16, 24}) gap = std::max(gap, std::abs(int((a >> shift) & 0xff) - int((b >> shift) & 0xff)));
  return gap;
}

// Pixels inside the card that differ by more than antialiasing does. Its
// rounded corners are left out: outside them the window's shape shows what
// lies behind it, which the page's own picture does not hold.
size_t differing(const testing::Pixels& a, const testing::Pixels& b, const Json& card) {
  const int left = card[0].get<int>(), top = card[1].get<int>(), right = card[2].get<int>(), bottom = card[3].get<int>(),
            r = card[4].get<int>();
  size_t n = 0;
  for (int y = top; y < bottom; ++y) {
    for (int x = left; x < right; ++x) {
      bool corner = (x < left + r || x >= right - r) && (y < top + r || y >= bottom - r);
      if (!corner) n += channel_gap(a.at(x, y), b.at(x, y)) > 2;
    }
  }
  return n;
}

// Pixels of the window that differ from the page where the page is one colour
// all around: what another mode left lands there, while the compositor's
// drawing and the snapshot's part only along edges.
size_t leftovers(const testing::Pixels& window, const testing::Pixels& page) {
  auto near = [](uint32_t a, uint32_t b) { return channel_gap(a, b) <= 2; };
  auto at = [](const testing::Pixels& p, int x, int y) { return p.argb[size_t(y) * p.width + x]; };
  size_t n = 0;
  for (int y = 1; y + 1 < page.height; ++y) {
    for (int x = 1; x + 1 < page.width; ++x) {
      uint32_t p = at(page, x, y);
      if (near(at(window, x, y), p)) continue;
      bool flat = true;
      for (int dy = -1; dy <= 1 && flat; ++dy) {
        for (int dx = -1; dx <= 1 && flat; ++dx) flat = near(at(page, x + dx, y + dy), p);
      }
      n += flat;
    }
  }
  return n;
}

// The bar on a desktop whose window manager does not composite (openbox),
// and on one where a compositing manager (xcompmgr) does. After a switch of
// modes nothing of the other mode shows: without the compositing manager the
// screen is the page as the engine draws it inside the card, and the desktop,
// one colour, below it; with it the window's own pixels are the page's,
// transparent below the card.
class BarModesE2E : public ListenPanelE2E {
 protected:
  void before_shell() override {
    desktop = std::make_unique<testing::XDesktop>(compositor());
    ASSERT_TRUE(desktop->ok()) << desktop->error();
  }
  virtual testing::Compositor compositor() const { return testing::Compositor::None; }
  virtual std::string desktop_name() const { return "bar-modes"; }
  virtual bool waits() const { return false; }
  void switch_modes_and_check();
  std::unique_ptr<testing::XDesktop> desktop;
};

class CompositedBarModesE2E : public BarModesE2E {
 protected:
  testing::Compositor compositor() const override { return testing::Compositor::Xcompmgr; }
  std::string desktop_name() const override { return "bar-modes-composited"; }
};

// The bar of a start without a session: built hidden, its page waiting
// until it shows, as after a sign-in that needs no restart.
class WaitingCompositedBarModesE2E : public CompositedBarModesE2E {
 protected:
  std::string desktop_name() const override { return "bar-modes-waited"; }
  bool waits() const override { return true; }
};

// The card without a background of its own: text straight on transparency,
// where every change of text turns pixels transparent.
class SeeThroughBarModesE2E : public CompositedBarModesE2E {
  std::string desktop_name() const override { return "bar-modes-see-through"; }
  Json config() const override {
    Json config = CompositedBarModesE2E::config();
    config["window"]["backgroundless"] = true;
    return config;
  }
};

void BarModesE2E::switch_modes_and_check() {
  const bool composited = compositor() != testing::Compositor::None;
  testing::XClient x;
  ASSERT_TRUE(x.ok());
  run({{"bar", 460, 800, "", waits()}}, [&] {
    if (waits()) ASSERT_TRUE(shell->window("bar")->show());
    ASSERT_TRUE(wait_for("bar", "document.body.textContent.includes('当前系统不支持窗口保护')"));
    auto check = [&](const std::string& mode) {
      auto rect = x.geometry("bar");
      ASSERT_TRUE(rect);
      // Nothing hovered, so the pictures differ only in what was drawn.
      x.move_pointer(rect->x + rect->width + 40, rect->y + 40);
      ASSERT_TRUE(wait_for("bar", "!document.querySelector(':hover') && document.fonts.status === 'loaded'"));
      (void)script("bar", "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return 1");
      // Named after the desktop, so the tests can run side by side.
      const std::string name = desktop_name() + "-" + mode;
      std::string on_screen = testing::screen_path(name), drawn = testing::screen_path(name + "-page");
      ASSERT_TRUE(shell->snapshot("bar", drawn, kWait));
      Json card = script("bar", "const el = document.querySelector('.ob-workspace'); const r = el.getBoundingClientRect();"
                                " return [Math.ceil(r.left), Math.ceil(r.top), Math.floor(r.right), Math.floor(r.bottom),"
                                " Math.ceil(parseFloat(getComputedStyle(el).borderTopLeftRadius) || 0)]");
      int card_bottom = card[3].get<int>();
      testing::Pixels page = testing::read_png(drawn);
      ASSERT_LT(card_bottom + 16, page.height) << mode;
      if (composited) {
        // The screen blends the card over what lies behind it; the window holds what was drawn.
        size_t left = 0, below = 0;
        bool clean = testing::eventually(
            [&] {
              if (!x.save_window("bar", on_screen)) return false;
              testing::Pixels window = testing::read_png(on_screen);
              if (window.width != page.width || window.height != page.height) return false;
              left = leftovers(window, page);
              below = 0;
              for (int y = card_bottom + 1; y < window.height; ++y) {
                for (int x0 = 0; x0 < window.width; ++x0) below += (window.argb[size_t(y) * window.width + x0] >> 24) != 0;
              }
              return left < 50 && below == 0;
            },
            10s);
        EXPECT_TRUE(clean) << mode << ": " << on_screen << " against " << drawn << ": " << left
                           << " pixels differ where the page is one colour, " << below
                           << " below the card are not transparent";
        return;
      }
      ASSERT_TRUE(x.save_screen(*rect, on_screen));
      testing::Pixels screen = testing::read_png(on_screen);
      ASSERT_EQ(screen.width, page.width) << mode;
      ASSERT_EQ(screen.height, page.height) << mode;
      std::set<uint32_t> below;
      for (int y = card_bottom + 17; y < screen.height; ++y) {
        for (int x0 = 0; x0 < screen.width; ++x0) below.insert(screen.at(x0, y));
      }
      EXPECT_EQ(below.size(), 1u) << mode << ": " << on_screen;
      // Text antialiasing may land a few pixels apart; another mode's leftovers are thousands.
      EXPECT_LT(differing(screen, page, card), 200u) << mode << ": " << on_screen << " against " << drawn;
    };
    check("answer");
    click_on("bar", ".ob-mode-switch button:nth-of-type(2)");
    ASSERT_TRUE(wait_for("bar", "document.querySelector('.listen-panel')"));
    check("listen");
    click_on("bar", ".ob-mode-switch button:nth-of-type(1)");
    ASSERT_TRUE(wait_for("bar", "!document.querySelector('.listen-panel')"));
    check("answer-again");
  });
}

TEST_F(BarModesE2E, ASwitchOfModesLeavesNothingOfTheOtherOnScreen) { switch_modes_and_check(); }

TEST_F(CompositedBarModesE2E, ASwitchOfModesLeavesNothingOfTheOtherOnScreen) { switch_modes_and_check(); }

TEST_F(SeeThroughBarModesE2E, ASwitchOfModesLeavesNothingOfTheOtherOnScreen) { switch_modes_and_check(); }

TEST_F(WaitingCompositedBarModesE2E, ASwitchOfModesLeavesNothingOfTheOtherOnScreen) { switch_modes_and_check(); }

}  // namespace
}  // namespace nelvo
