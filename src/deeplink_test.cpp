#include "deeplink.hpp"

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "support/windows_fixture.hpp"

namespace nelvo::deeplink {
namespace {

TEST(DeepLink, DecodesTheQuestion) {
  struct Case {
    const char* url;
    std::optional<std::string> text;
  } cases[] = {
      {"orlendo://ask?text=hello", "hello"},
      {"ORLENDO://ASK?text=hello", "hello"},
      {"orlendo:ask?text=hi", "hi"},
      {"orlendo://ask?text=a+b%2Bc", "a b+c"},
      {"orlendo://ask?text=%E4%BD%A0%e5%a5%bd", "你好"},
      {"orlendo://ask?text=100%G1", "100%G1"},
      {"orlendo://ask?text=50%", "50%"},
      {"orlendo://ask?text=%4", "%4"},
      {"orlendo://ask?text=%FFok", "\xEF\xBF\xBDok"},
      {"orlendo://ask?x=1&text=first&text=second", "first"},
      {"orlendo://ask/some/path?text=pathed", "pathed"},
      {"orlendo://ask?TEXT=upper", std::nullopt},
      {"orlendo://ask?q=1#text=fragment", std::nullopt},
      {"orlendo://ask?text=kept#tail", "kept"},
      {"orlendo://ask?text=", std::nullopt},
      {"orlendo://ask?text", std::nullopt},
      {"orlendo://ask", std::nullopt},
      {"orlendo://other?text=x", std::nullopt},
      {"orlendo://?text=x", std::nullopt},
      {"https://ask?text=x", std::nullopt},
      {"no colon", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(question(c.url), c.text) << c.url;
}

class DeepLinkOpen : public ::testing::Test {
 protected:
  void SetUp() override { f.start_windows(); }
  void open(std::vector<std::string> urls) {
    handle_open_url(f.app.shell, f.s, urls);
    f.app.shell.drain();
  }
  testing::WindowsFixture f;
};

TEST_F(DeepLinkOpen, AsksWhileTheWorkspaceIsOpenInOrder) {
  f.open_gate();
  open({"orlendo://ask?text=one", "https://example.com", "orlendo://ask?text=two"});
  auto& sends = f.app.services.sends;
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_EQ(sends[0].text, "one");
  EXPECT_EQ(sends[1].text, "two");
  EXPECT_EQ(sends[0].with_screen, false);
  EXPECT_FALSE(sends[0].listen_id);
  EXPECT_FALSE(sends[0].preset_id);
  EXPECT_FALSE(sends[0].preset_lang);
  ASSERT_TRUE(sends[0].attachments);
  EXPECT_TRUE(sends[0].attachments->empty());
  EXPECT_FALSE(sends[0].regenerate);
  EXPECT_TRUE(f.bar()->focused());
}

TEST_F(DeepLinkOpen, GatedOffItOnlyBringsTheBarForwardAfterOnboarding) {
  base::log::Capture logs;
  open({"orlendo://ask?text=hi"});
  EXPECT_TRUE(f.app.services.sends.empty());
  EXPECT_TRUE(logs.contains("deeplink: ask gated off (gate = NeedsPermission)"));
  EXPECT_FALSE(f.bar()->focused()) << "not before onboarding";
  f.app.configure([](config::Config& c) { c.app.onboarding_done = true; });
  open({"orlendo://ask?TEXT=hi"});
  EXPECT_TRUE(f.bar()->focused());
  EXPECT_TRUE(f.app.services.sends.empty());
}

}  // namespace
}  // namespace nelvo::deeplink
