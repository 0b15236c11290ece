#include "shellenv.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "support/child.hpp"

namespace nelvo::shellenv {
namespace {

TEST(ShellEnv, WindowsFormTable) {
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {R"(C:\A;;C:\B;C:\A\;C:\C)", R"(C:\A;C:\B;C:\C)"},
      {R"("C:\semi;colon";C:\B)", R"("C:\semi;colon";C:\B)"},
      {R"(C:\A;C:/A;C:\\A\\;C:\a)", R"(C:\A;C:\a)"},
      {"", ""},
      {";;", ""},
      {R"(C:\"Program Files"\x;C:\B)", R"(C:\Program Files\x;C:\B)"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_windows_path(c.path), c.want) << c.path;
}

TEST(ShellEnv, UnixFormTable) {
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"/usr/bin::/bin:/usr/bin/:/opt/x", "/usr/bin:/bin:/opt/x"},
      {"/a//b:/a/b:/a/b/", "/a//b"},
      {"", ""},
      {":::", ""},
      // a backslash is an ordinary character on Linux
      {"/a\\b:/a/b", "/a\\b:/a/b"},
      {"relative:relative/", "relative"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_unix_path(c.path), c.want) << c.path;
}

TEST(ShellEnv, SplitJoinRoundTrip) {
  auto parts = split_windows_path(R"(a;"b;c";d)");
  ASSERT_EQ(parts, (std::vector<std::string>{"a", "b;c", "d"}));
  EXPECT_EQ(join_windows_path(parts), R"(a;"b;c";d)");
  EXPECT_EQ(split_unix_path("a::b"), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(join_unix_path({"a", "b"}), "a:b");
}

TEST(ShellEnv, InvalidUtf8IsReplaced) {
  EXPECT_EQ(clean_unix_path("/a\xff:/b"), "/a\xEF\xBF\xBD:/b");
}

TEST(ShellEnv, ComputedOnceAndShared) {
  nelvo::testing::ScopedEnv env("PATH", "/usr/bin::/bin:/usr/bin/");
  ShellEnvironment cell;
  EXPECT_FALSE(resolved_path_if_ready(cell));
  std::vector<std::thread> threads;
  std::vector<const std::string*> seen(8);
  for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = &resolved_path(cell); });
  for (auto& t : threads) t.join();
  for (auto* s : seen) EXPECT_EQ(s, seen[0]);
  EXPECT_EQ(*seen[0], "/usr/bin:/bin");
  setenv("PATH", "/changed", 1);
  EXPECT_EQ(resolved_path(cell), "/usr/bin:/bin");
  EXPECT_EQ(resolved_path_if_ready(cell), "/usr/bin:/bin");
}

TEST(ShellEnv, UnsetPathStaysEmpty) {
  nelvo::testing::ScopedEnv env("PATH", std::nullopt);
  ShellEnvironment cell;
  EXPECT_EQ(resolved_path(cell), "");
  setenv("PATH", "/bin", 1);
  EXPECT_EQ(resolved_path(cell), "");
}

}  // namespace
}  // namespace nelvo::shellenv
