#include "listen/echo.hpp"

#include <gtest/gtest.h>

namespace nelvo::listen {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

stt::TranscriptSegment said(uint8_t source, std::string text, bool final = true) {
  return {std::nullopt, std::move(text), std::nullopt, source, final};
}

TEST(EchoSuppression, NormalisingKeepsLettersAndDigitsLowerCased) {
  EXPECT_EQ(normalize_for_echo("Hello, World! 123"), "helloworld123");
  EXPECT_EQ(normalize_for_echo("你好，世界。"), "你好世界");
  // Full lower-casing: one character may become two; other numerics are kept.
  EXPECT_EQ(normalize_for_echo("İ½-ÄB"), "i\xCC\x87\xC2\xBD\xC3\xA4" "b");
  EXPECT_EQ(normalize_for_echo(" \t!?"), "");
}

TEST(EchoSuppression, OverlapIsHowMuchOfTheFirstIsInTheSecond) {
  EXPECT_DOUBLE_EQ(bigram_overlap("shipitonfriday", "weshouldshipitonfriday"), 1.0);
  EXPECT_DOUBLE_EQ(bigram_overlap("weshouldshipitonfriday", "shipitonfriday"), 13.0 / 21.0);
  EXPECT_DOUBLE_EQ(bigram_overlap("a", "a"), 0.0);
  EXPECT_DOUBLE_EQ(bigram_overlap("", "abc"), 0.0);
  // Each pair of the second text matches once.
  EXPECT_DOUBLE_EQ(bigram_overlap("aaaa", "aa"), 1.0 / 3.0);
}

TEST(EchoSuppression, MicrophoneTextsAgainstTheOtherPartysFinals) {
  const auto t0 = Clock::now();
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, bool>> system;  // text, final; all heard at t0
    std::string mic;
    Clock::duration later;
    bool echo;
  } cases[] = {
      {"one final, 10 s ago", {{"We should ship it on Friday.", true}}, "ship it on Friday", 10s, true},
      {"pruned after 16 s", {{"We should ship it on Friday.", true}}, "ship it on Friday", 16s, false},
      {"exactly 15 s stays", {{"We should ship it on Friday.", true}}, "ship it on Friday", 15s, true},
      {"five characters never", {{"okay okay okay", true}}, "okay!", 1s, false},
      {"across two finals",
       {{"We should ship it", true}, {"on Friday afternoon", true}},
       "ship it on Friday",
       2s,
       true},
      {"interims never enter", {{"We should ship it on Friday.", false}}, "ship it on Friday", 1s, false},
      {"empty history", {}, "ship it on Friday", 1s, false},
      {"different words", {{"the budget review is tomorrow", true}}, "I will send the slides", 1s, false},
  };
  for (const auto& c : cases) {
    EchoHistory h;
    for (const auto& [text, final] : c.system) EXPECT_FALSE(echo_step(h, said(1, text, final), t0)) << c.name;
    EXPECT_EQ(echo_step(h, said(0, c.mic), t0 + c.later), c.echo) << c.name;
  }
}

TEST(EchoSuppression, PairTextIsTheJunctionOfNeighbours) {
  // Against each entry alone the overlap is 5/13 and 7/13; only the junction holds "to".
  EXPECT_LT(bigram_overlap("shipitonfriday", "weshouldshipit"), 0.65);
  EXPECT_LT(bigram_overlap("shipitonfriday", "onfridayafternoon"), 0.65);
  EXPECT_DOUBLE_EQ(bigram_overlap("shipitonfriday", "weshouldshipitonfridayaftern"), 1.0);
}

TEST(EchoSuppression, EntriesLeaveByAgeOnlyAndAFutureEntryIsNew) {
  const auto t0 = Clock::now();
  EchoHistory h;
  echo_step(h, said(1, "first thing said"), t0);
  echo_step(h, said(1, "!!!"), t0 + 1s);  // nothing to remember
  EXPECT_EQ(h.entries.size(), 1u);
  // A microphone text prunes what is over 15 s old, then compares.
  echo_step(h, said(0, "something else entirely"), t0 + 15s + 1ms);
  EXPECT_TRUE(h.entries.empty());
  echo_step(h, said(1, "later words here"), t0 + 30s);
  EXPECT_TRUE(echo_step(h, said(0, "later words here"), t0 + 20s));  // an earlier instant counts as no time
}

}  // namespace
}  // namespace nelvo::listen
