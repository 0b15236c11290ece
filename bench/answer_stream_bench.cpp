// A 2000-line answer streamed into the bar page against the same chunks
// appended to a plain text node in that window: the longest frame while chunks
// arrive, and the ratio of the two. Three answers: plain, one with a regular
// expression's "[^" in every code block, and one whose first paragraph calls a
// footnote defined at the end. A single longest frame is a noisy sample, so
// each answer is measured kRuns times, each on a freshly loaded page and the
// answers in turn, and the medians are reported. Runs the real web engine;
// without a display it starts a private Xvfb.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>
#include <unistd.h>

#include <X11/Xlib.h>

#include "base/runtime.hpp"
#include "lib/context.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "support/child.hpp"

namespace {
using nelvo::shell::Json;
using namespace std::chrono_literals;

// Prose, lists, code and a table, repeated to `lines` lines; `code_line` goes
// into every code block, and `footnote` calls one in the first paragraph.
std::string long_answer(const std::string& code_line, bool footnote, int lines = 2000) {
  std::string out;
  int line = 0;
  for (int part = 0; line < lines; ++part) {
    std::string block = "## 第 " + std::to_string(part) + " 部分\n\n"
                        "这一段解释思路：先用哈希表记录每个数的下标，再逐个查找补数，时间复杂度为 O(n)" +
                        std::string(footnote && part == 0 ? "[^1]" : "") +
                        "。\n"
                        "Then we walk the list once and stop at the first pair that adds up.\n\n"
                        "- 第一步：读入数组\n- 第二步：建立索引\n  - 记录下标\n- 第三步：输出答案\n\n"
                        "```python\ndef two_sum(nums, target):\n" +
                        code_line +
                        "    seen = {}\n    for i, n in enumerate(nums):\n"
                        "        if target - n in seen:\n            return [seen[target - n], i]\n"
                        "        seen[n] = i\n```\n\n"
                        "| 输入 | 输出 |\n| --- | --- |\n| [2, 7, 11] | [0, 1] |\n| [3, 3] | [0, 1] |\n\n";
    for (char c : block) line += c == '\n';
    out += block;
  }
  if (footnote) out += "[^1]: 哈希表的平均查找时间为 O(1)，最坏情况下为 O(n)。\n";
  return out;
}

struct Answer {
  std::string name;
  std::string text;
};

std::vector<Answer> answers() {
  return {{"plain", long_answer("", false)},
          {"code_caret", long_answer("    s = re.sub(r\"[^a-z]\", \"\", s)\n", false)},
          {"footnote", long_answer("", true)}};
}

// Splits like a model's stream: a few words at a time.
std::vector<std::string> chunks_of(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t n = 48;
    while (at + n < text.size() && (static_cast<unsigned char>(text[at + n]) & 0xC0) == 0x80) ++n;
    out.push_back(text.substr(at, n));
    at += n;
  }
  return out;
}

// Records the longest gap between frames from `start` until the page sees `done`.
constexpr const char* kFrameProbe = R"js(
  window.__frames = { longest: 0, last: 0, running: true };
  const tick = (t) => {
    const f = window.__frames;
    if (f.last) f.longest = Math.max(f.longest, t - f.last);
    f.last = t;
    if (f.running) requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
  return true;
)js";

constexpr int kRuns = 5;

struct Run {
  double answer_ms = 0;
  double plain_ms = 0;
};

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t mid = v.size() / 2;
  return v.size() % 2 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

// kRuns runs of every answer, indexed [answer][run].
std::vector<std::vector<Run>> measure(const std::vector<Answer>& answers) {
  std::vector<std::vector<Run>> result(answers.size());
  auto built = nelvo::shell::gtk::GtkShell::create({});
  if (!built) {
    std::fprintf(stderr, "answer_stream_bench: %s\n", built.error().c_str());
    return result;
  }
  auto& shell = **built;
  shell.set_context(std::make_shared<nelvo::shell::Context>(
      nelvo::lib::context::build_context(nelvo::lib::context::embedded_assets())));
  shell.set_invoke_handler([](nelvo::shell::InvokeRequest req, nelvo::shell::Reply reply) {
    const std::string& c = req.command;
    if (c == "config_get") {
      reply(Json{{"app", {{"onboarding_done", true}}}, {"compat", {{"active_profile_id", "p"}}}});
    } else if (c == "permissions_status") {
      reply(Json{{"screen", true}, {"authenticated", true}});
    } else if (c == "session_list") {
      reply(Json::array({{{"id", 1}, {"kind", "ask"}, {"ended_at", nullptr}}}));
    } else if (c == "session_get" || c == "ask_runs" || c == "connection_list") {
      reply(Json::array());
    } else {
      reply(Json(nullptr));
    }
  });
  shell.set_setup([&]() -> nelvo::base::Result<void> {
    nelvo::shell::WindowSpec spec;
    spec.label = "bar";
    spec.title = "bar";
    spec.url = "index.html?view=bar";
    spec.width = 440;
    spec.height = 900;
    auto made = shell.create_window(spec);
    if (!made) return nelvo::base::err(made.error());
    return {};
  });
  auto script = [&](const std::string& body) {
    auto r = shell.run_script("bar", body, 60s);
    return r ? *r : Json();
  };
  auto longest_while = [&](const std::vector<std::string>& chunks,
                           const std::function<void(const std::string&)>& send) {
    script(kFrameProbe);
    for (const auto& c : chunks) {
      send(c);
      std::this_thread::sleep_for(2ms);  // the stream's pace, about 25 chunks a frame
    }
    // The last chunk has been drawn once the page answers after two frames.
    Json f = script("await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));"
                    " window.__frames.running = false; return window.__frames.longest");
    return f.is_number() ? f.get<double>() : 0.0;
  };
  auto until = [&](const std::string& condition) {
    for (int i = 0; i < 400 && script("return " + condition) != true; ++i) std::this_thread::sleep_for(10ms);
  };
  auto reload = [&] {
    script("window.__measured = true; setTimeout(() => location.reload(), 0); return true");
    until("!window.__measured && !!document.querySelector('.answer-view')");
  };
  std::thread driver([&] {
    until("!!document.querySelector('.answer-view')");
    // A shorter answer first, unmeasured, so that the first measured answer does
    // not meet a cold script engine.
    (void)shell.emit_to("bar", "ask:state",
                        Json{{"state", "loading"}, {"session_id", 1}, {"run", 1}, {"question", "Q"}});
    (void)longest_while(chunks_of(long_answer("", false, 400)), [&](const std::string& c) {
      (void)shell.emit_to("bar", "ask:chunk", Json{{"text", c}, {"run", 1}});
    });
    int run = 1;
    for (int round = 0; round < kRuns; ++round) {
      for (size_t a = 0; a < answers.size(); ++a) {
        // Each run gets a freshly loaded page.
        reload();
        auto chunks = chunks_of(answers[a].text);
        script("const n = document.createElement('pre'); n.id = 'plain'; n.style.cssText = 'position:fixed;inset:0;"
               "overflow:auto;margin:0;white-space:pre-wrap;font:14px/1.8 sans-serif;background:#fff';"
               " const t = document.createTextNode(''); n.appendChild(t); document.body.appendChild(n);"
               " window.__ORLENDO__.listen('bench:plain', (p) => { t.data += p.text; }); return true");
        Run r;
        r.plain_ms = longest_while(
            chunks, [&](const std::string& c) { (void)shell.emit_to("bar", "bench:plain", Json{{"text", c}}); });
        script("document.getElementById('plain').remove(); return true");
        ++run;
        (void)shell.emit_to("bar", "ask:state",
                            Json{{"state", "loading"}, {"session_id", 1}, {"run", run}, {"question", "Q"}});
        (void)shell.emit_to("bar", "ask:state", Json{{"state", "streaming"}, {"session_id", 1}, {"run", run}});
        r.answer_ms = longest_while(chunks, [&](const std::string& c) {
          (void)shell.emit_to("bar", "ask:chunk", Json{{"text", c}, {"run", run}});
        });
        result[a].push_back(r);
      }
    }
    shell.exit(0);
  });
  shell.run(nullptr);
  driver.join();
  return result;
}

void BM_AnswerStreamLongestFrame(benchmark::State& state) {
  std::unique_ptr<nelvo::testing::Child> xvfb;
  if (!std::getenv("DISPLAY")) {
    std::string display = ":" + std::to_string(90 + getpid() % 100);
    xvfb = std::make_unique<nelvo::testing::Child>(
        std::vector<std::string>{"/usr/bin/Xvfb", display, "-screen", "0", "1920x1080x24", "-nolisten", "tcp"});
    setenv("DISPLAY", display.c_str(), 1);
    // Ready once it takes a connection.
    for (int i = 0; i < 400; ++i) {
      if (Display* dpy = XOpenDisplay(display.c_str())) {
        XCloseDisplay(dpy);
        break;
      }
      std::this_thread::sleep_for(25ms);
    }
  }
  setenv("NO_AT_BRIDGE", "1", 1);
  auto list = answers();
  std::vector<std::vector<Run>> runs;
  for (auto _ : state) runs = measure(list);
  for (size_t a = 0; a < list.size(); ++a) {
    std::vector<double> answer_ms, plain_ms;
    std::string samples;
    for (const Run& r : runs[a]) {
      answer_ms.push_back(r.answer_ms);
      plain_ms.push_back(r.plain_ms);
      samples += " " + std::to_string(static_cast<int>(r.answer_ms)) + "/" + std::to_string(static_cast<int>(r.plain_ms));
    }
    const double ours = median(answer_ms), plain = median(plain_ms);
    const double ratio = plain > 0 ? ours / plain : 0;
    state.counters[list[a].name + "_median_longest_frame_ms"] = ours;
    state.counters[list[a].name + "_plain_median_longest_frame_ms"] = plain;
    state.counters[list[a].name + "_ratio"] = ratio;
    std::printf("answer stream, %s: longest frame %.1f ms, plain text node %.1f ms, ratio %.2f (goal <= 1.5);"
                " medians of %zu runs (answer/plain ms):%s\n",
                list[a].name.c_str(), ours, plain, ratio, runs[a].size(), samples.c_str());
  }
  if (xvfb) xvfb->terminate();
}
BENCHMARK(BM_AnswerStreamLongestFrame)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
