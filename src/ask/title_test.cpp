#include "ask/title.hpp"

#include <gtest/gtest.h>

namespace nelvo::ask {
namespace {

TEST(AskTitle, TitlesAreOneLineOfAtMostSixtyCharacters) {
  struct Case {
    std::string in;
    std::string fallback;
    std::string cleaned;
  };
  const std::string long_line = std::string(30, 'a') + "\n  " + std::string(40, 'b');
  for (const auto& c : std::vector<Case>{
           {long_line, std::string(30, 'a') + " " + std::string(29, 'b'), std::string(30, 'a') + " " + std::string(29, 'b')},
           {"日本語の質問", "日本語の質問", "日本語の質問"},
           {"\"Trip to Rome.\"\n", "\"Trip to Rome.\"", "Trip to Rome"},
           {"# **Plan**", "# **Plan**", "Plan"},
           {"bad \xFF byte", "bad \xEF\xBF\xBD byte", "bad \xEF\xBF\xBD byte"},
       }) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(fallback_title(c.in), c.fallback);
    EXPECT_EQ(clean_title(c.in), c.cleaned);
  }
}

}  // namespace
}  // namespace nelvo::ask
