#include <gtest/gtest.h>

#include "listen/answer.hpp"
#include "listen/mod.hpp"

namespace nelvo::listen::answer {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(AutoAnswer, NormalisationAndFillers) {
  struct Case {
    std::string text;
    std::string norm;
    bool filler;
  } cases[] = {
      {"Can you hear me?", "canyouhearme", true},
      {"OK.", "ok", true},
      {"Thank you!", "thankyou", true},
      {"ok ok", "okok", false},
      {"你好", "你好", true},
      {"你好吗", "你好吗", false},
      {"嗯嗯", "嗯嗯", true},
      {"嗯嗯嗯", "嗯嗯嗯", false},
      {"\u3000好的，\u00a0", "好的", true},
      {"", "", true},
      {"？！。，", "", true},
      {"A、B", "a、b", false},  // other punctuation stays
      {"STRASSE İ", "strassei\u0307", false},  // full lower-case mapping
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_text(c.text), c.norm) << c.text;
    EXPECT_EQ(is_filler(c.text), c.filler) << c.text;
  }
}

// A runtime whose answer threads are not started: a question that starts a
// run leaves it "loading"; the test reads the question and frees the record.
struct Trigger {
  std::shared_ptr<ListenRuntime> rt = std::make_shared<ListenRuntime>();
  Clock::time_point t0 = Clock::now();
  std::vector<std::string> sent;

  Trigger() {
    rt->answer = std::make_shared<SharedAnswer>();
    rt->accurate = accurate::new_state();
    rt->session_id = 1;
    reset_answer(rt->answer->record, 1);
    set_thread_starter([](std::move_only_function<void()>) -> base::Result<void> { return {}; });
  }
  ~Trigger() { set_thread_starter({}); }

  bool turn(double seconds, const std::string& text) {
    auto at = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    bool fired = maybe_auto_answer_at(*rt, text, at);
    std::lock_guard lock(rt->answer->m);
    if (fired) {
      sent.push_back(rt->answer->record.answer.question);
      rt->answer->record.running = false;
    }
    return fired;
  }
};

TEST(AutoAnswer, TriggerEdges) {
  struct Turn {
    double at;
    std::string text;
  };
  struct Case {
    std::string name;
    std::vector<Turn> turns;
    std::vector<std::string> sent;
  } cases[] = {
      {"question", {{0, "你好吗"}}, {"你好吗"}},
      {"filler alone", {{0, "嗯"}}, {}},
      {"filler keeps the held instant", {{0, "是吗"}, {15, "嗯"}, {21, "怎么说"}}, {"怎么说"}},
      {"short then more", {{0, "是吗"}, {5, "怎么说"}}, {"是吗 怎么说"}},
      {"chinese connector", {{0, "我们先看预算然后"}}, {}},
      {"connector before a full-width comma", {{0, "因为，"}}, {}},
      {"english connector", {{0, "What about the budget and"}}, {}},
      {"because with a question mark", {{0, "Is it late because?"}}, {}},
      {"because with a full-width comma", {{0, "Is it late because，"}}, {"Is it late because，"}},
      {"two acknowledgements", {{0, "好的"}, {1, "谢谢"}}, {}},
      {"held exactly 20 s", {{0, "是吗"}, {20, "怎么说"}}, {"是吗 怎么说"}},
      {"held past 20 s", {{0, "是吗"}, {20.000000001, "怎么说"}}, {"怎么说"}},
      {"same text held twice", {{0, "and"}, {1, "and"}}, {}},
      {"repeat within 8 s", {{0, "How big is it?"}, {7.9, "How big is it?"}}, {"How big is it?"}},
      {"repeat at 8 s", {{0, "How big is it?"}, {8, "how big is it"}}, {"How big is it?", "how big is it"}},
  };
  for (const auto& c : cases) {
    Trigger t;
    for (const auto& turn : c.turns) t.turn(turn.at, turn.text);
    EXPECT_EQ(t.sent, c.sent) << c.name;
  }
}

TEST(AutoAnswer, OffInAccurateModeAndAfterTheSessionEnds) {
  struct Case {
    std::string name;
    std::function<void(ListenRuntime&)> set;
  } cases[] = {
      {"auto answer off", [](ListenRuntime& rt) { rt.config.recording.listen_auto_answer = false; }},
      {"accurate", [](ListenRuntime& rt) { rt.config.recording.listen_accurate = true; }},
      {"stopped", [](ListenRuntime& rt) { rt.stop->store(true); }},
      {"ended", [](ListenRuntime& rt) { rt.ended->store(true); }},
  };
  for (const auto& c : cases) {
    Trigger t;
    c.set(*t.rt);
    const auto before = t.rt->answer->record.answer;
    EXPECT_FALSE(t.turn(0, "What is the budget?")) << c.name;
    EXPECT_EQ(t.rt->answer->record.answer, before) << c.name;
  }
  // The live setting is read on every turn through the settings source.
  Trigger t;
  bool on = false;
  t.rt->settings_source = [&] {
    SettingsSnapshot s;
    s.config.recording.listen_auto_answer = on;
    return s;
  };
  EXPECT_FALSE(t.turn(0, "What is the budget?"));
  on = true;
  EXPECT_TRUE(t.turn(1, "What is the budget?"));
}

}  // namespace
}  // namespace nelvo::listen::answer
