// How the operator's service.toml and the section's choices.toml make one set
// of settings, and what happens to a file that does not load.
#include "account/settings.hpp"

#include <gtest/gtest.h>

#include "account/choices.hpp"
#include "base/fs.hpp"
#include "support/child.hpp"

namespace nelvo::account {
namespace {

Environment env_of(std::map<std::string, std::string> values) {
  return [values](const char* name) -> std::optional<std::string> {
    if (auto it = values.find(name); it != values.end()) return it->second;
    return std::nullopt;
  };
}

struct Folder {
  testing::TempDir dir;
  void write(const char* name, const std::string& text, unsigned mode = 0600) {
    ASSERT_TRUE(base::write_atomic(dir / name, text, mode));
  }
};

std::vector<std::string> kinds_of(const Settings& s) {
  std::vector<std::string> out;
  for (const auto& u : s.upstreams) out.push_back(u.kind + (u.id.empty() ? "" : ":" + u.id));
  return out;
}

const std::string kChoices = R"([ollama]
base_url = "http://127.0.0.1:11500"

[[upstream]]
id = "compatible-1"
kind = "compatible"
base_url = "http://127.0.0.1:8000/v1"
models = ["local-model"]

[models]
vision = ["local-model"]

[speech]
recognizer = "deepgram"
language = "zh"
)";

TEST(AccountSettingsMerge, TheSectionsUpstreamsJoinTheAutomaticOnesAheadOfTheEnvironmentsKeys) {
  Folder f;
  f.write(kChoicesFile, kChoices);
  f.write("keys.toml", "chosen-compatible-1 = \"sk-section\"\nchosen-deepgram = \"dg-section\"\ndeepgram = \"dg-operator\"\n");
  auto s = load_settings(f.dir.path(), env_of({{"OPENAI_API_KEY", "sk-env"}}));
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(kinds_of(*s), (std::vector<std::string>{"ollama", "compatible:compatible-1", "openai"}));
  EXPECT_EQ(s->upstreams[0].base_url, "http://127.0.0.1:11500");
  EXPECT_EQ(s->upstreams[0].set_by, SetBy::Section);
  EXPECT_EQ(s->upstreams[1].key, "sk-section");
  EXPECT_EQ(s->upstreams[1].set_by, SetBy::Section);
  EXPECT_EQ(s->upstreams[2].set_by, SetBy::Environment);
  // The user's mark reaches every upstream's list of models that read images.
  for (const auto& u : s->upstreams) EXPECT_EQ(u.vision_models, std::vector<std::string>{"local-model"}) << u.kind;
  EXPECT_EQ(s->speech.recognizer, "deepgram");
  EXPECT_EQ(s->speech.language, "zh");
  // The section's key, not the operator's line of the same kind.
  EXPECT_EQ(s->speech.deepgram_key, "dg-section");
  EXPECT_EQ(s->speech.set_by, SetBy::Section);
  EXPECT_EQ(s->speech.whisper_dir, f.dir / "whisper");
}

TEST(AccountSettingsMerge, ServiceTomlWinsWhereBothNameASetting) {
  Folder f;
  f.write(kChoicesFile, kChoices);
  f.write("service.toml",
          "[[upstream]]\nkind = \"compatible\"\nbase_url = \"http://127.0.0.1:9000/v1\"\nmodels = [\"team\"]\n\n"
          "[speech]\nrecognizer = \"none\"\n",
          0644);
  auto s = load_settings(f.dir.path(), env_of({{"OPENAI_API_KEY", "sk-env"}}));
  ASSERT_TRUE(s) << s.error();
  // Named upstreams replace the automatic ones (no Ollama, no environment key); the section's still join them.
  EXPECT_EQ(kinds_of(*s), (std::vector<std::string>{"compatible", "compatible:compatible-1"}));
  EXPECT_TRUE(s->upstreams_named);
  EXPECT_EQ(s->upstreams[0].set_by, SetBy::ServiceToml);
  EXPECT_EQ(s->speech.recognizer, "none");
  EXPECT_EQ(s->speech.set_by, SetBy::ServiceToml);
}

TEST(AccountSettingsMerge, ABrokenFileIsLeftOutOnlyWhenAskedAndAlwaysNamed) {
  struct Case {
    const char* file;
    std::string text;
    unsigned mode;
    const char* reason;
  } cases[] = {
      {"service.toml", "[[upstream]]\nkind = \"mystery\"\n", 0644, "service.toml line 1: kind must be"},
      {"service.toml", "[prices\n", 0644, "service.toml line 1"},
      {"keys.toml", "openai = \"sk\"\n", 0644, "must belong to this user with mode 0600"},
      {kChoicesFile, "[speech]\nrecognizer = 3\n", 0600, "choices.toml line 2: recognizer must be a text"},
  };
  for (const auto& c : cases) {
    Folder f;
    f.write("service.toml", "[prices]\nsignup_credits = 7\n", 0644);
    f.write(kChoicesFile, kChoices);
    f.write(c.file, c.text, c.mode);

    auto strict = load_settings_from(f.dir.path(), env_of({}), false);
    EXPECT_FALSE(strict.settings) << c.file;
    ASSERT_EQ(strict.problems.size(), 1u) << c.file;
    EXPECT_EQ(strict.problems[0].file, c.file);
    EXPECT_NE(strict.problems[0].reason.find(c.reason), std::string::npos) << strict.problems[0].reason;

    auto lenient = load_settings_from(f.dir.path(), env_of({}), true);
    ASSERT_TRUE(lenient.settings) << c.file;
    EXPECT_EQ(lenient.problems, strict.problems);
    // The other files still count; the broken one counts for nothing.
    const bool toml_ok = std::string(c.file) != "service.toml";
    EXPECT_EQ(lenient.settings->prices.signup_credits, toml_ok ? 7 : 0) << c.file;
    const bool choices_ok = std::string(c.file) != kChoicesFile;
    EXPECT_EQ(lenient.settings->speech.recognizer, choices_ok ? "deepgram" : "pocketsphinx") << c.file;
  }
}

}  // namespace
}  // namespace nelvo::account
