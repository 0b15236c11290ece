#include "base/log.hpp"

#include <gtest/gtest.h>

namespace nelvo::base::log {
namespace {

TEST(Log, LineFormat) {
  struct Case {
    long long t;
    Level level;
    const char* target;
    const char* message;
    const char* want;
  } cases[] = {
      {0, Level::Info, "nelvo_lib::ask::pipeline", "ask: title generation timed out",
       "[1970-01-01T00:00:00Z INFO  nelvo_lib::ask::pipeline] ask: title generation timed out\n"},
      {1767225599, Level::Warn, "nelvo_lib", "w", "[2025-12-31T23:59:59Z WARN  nelvo_lib] w\n"},
      {86400, Level::Error, "x", "e", "[1970-01-02T00:00:00Z ERROR x] e\n"},
      {0, Level::Debug, "x", "first\nsecond", "[1970-01-01T00:00:00Z DEBUG x] first\n    second\n"},
      {0, Level::Trace, "x", "", "[1970-01-01T00:00:00Z TRACE x] \n"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_line(c.t, c.level, c.target, c.message), c.want);
}

TEST(Log, FilterTable) {
  struct Case {
    const char* spec;
    Level level;
    const char* target;
    bool enabled;
  } cases[] = {
      {"nelvo_lib=info", Level::Info, "nelvo_lib::ask::pipeline", true},
      {"nelvo_lib=info", Level::Debug, "nelvo_lib::ask", false},
      {"nelvo_lib=info", Level::Error, "hyper::client", false},
      {"warn", Level::Warn, "anything", true},
      {"warn", Level::Info, "anything", false},
      {"info,nelvo_lib::ask=off", Level::Error, "nelvo_lib::ask::pipeline", false},
      {"info,nelvo_lib::ask=off", Level::Info, "nelvo_lib::config", true},
      {"nelvo_lib=trace", Level::Trace, "nelvo_lib::x", true},
      {"nelvo_lib=DEBUG", Level::Debug, "nelvo_lib", true},
      {"nelvo_lib", Level::Trace, "nelvo_lib::x", true},
      {"", Level::Error, "nelvo_lib", false},
  };
  for (const auto& c : cases) {
    auto f = parse_filter(c.spec, nullptr);
    EXPECT_EQ(f.enabled(c.level, c.target), c.enabled) << c.spec << " " << c.target;
  }
}

TEST(Log, UnusableDirectivesWarnAndAreSkipped) {
  std::vector<std::string> warnings;
  auto f = parse_filter("nelvo_lib=loud,nelvo_lib::ask=debug,a=b=c", &warnings);
  EXPECT_EQ(warnings.size(), 2u);
  EXPECT_TRUE(f.enabled(Level::Debug, "nelvo_lib::ask"));
  EXPECT_FALSE(f.enabled(Level::Error, "nelvo_lib::config"));
}

TEST(Log, MessageRegex) {
  std::vector<std::string> warnings;
  auto f = parse_filter("info/timed out", &warnings);
  EXPECT_TRUE(warnings.empty());
  EXPECT_TRUE(f.matches_message("ask: title generation timed out"));
  EXPECT_FALSE(f.matches_message("ask: done"));
  parse_filter("info/(unclosed", &warnings);
  EXPECT_EQ(warnings.size(), 1u);
}

TEST(Log, CaptureSeesRecords) {
  Capture cap;
  LOG_WARN("nelvo_lib::test", "value {}", 42);
  ASSERT_EQ(cap.records().size(), 1u);
  EXPECT_EQ(cap.records()[0].level, Level::Warn);
  EXPECT_EQ(cap.records()[0].target, "nelvo_lib::test");
  EXPECT_TRUE(cap.contains("value 42"));
}

}  // namespace
}  // namespace nelvo::base::log
