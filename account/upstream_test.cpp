// The upstreams the service is given: by itself (a local Ollama, the usual
// environment keys) or named in service.toml with their keys in keys.toml.
#include "account/upstream.hpp"

#include <gtest/gtest.h>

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

struct Files {
  testing::TempDir dir;
  void write(const char* name, const std::string& text, unsigned mode = 0600) {
    ASSERT_TRUE(base::write_atomic(dir / name, text, mode));
  }
  base::Result<Settings> load(const Environment& env = env_of({})) { return load_settings(dir.path(), env); }
};

TEST(AccountUpstream, WithNoSettingALocalOllamaAndEachEnvironmentKey) {
  Files files;
  auto s = files.load(env_of({{"ANTHROPIC_API_KEY", "sk-ant"}, {"OPENROUTER_API_KEY", "sk-or"}, {"UNRELATED", "x"}}));
  ASSERT_TRUE(s) << s.error();
  std::vector<std::pair<std::string, std::optional<std::string>>> got;
  for (const auto& u : s->upstreams) {
    EXPECT_TRUE(u.automatic) << u.kind;
    EXPECT_TRUE(u.base_url.empty()) << u.kind;
    got.emplace_back(u.kind, u.key);
  }
  const decltype(got) want = {{"ollama", std::nullopt}, {"anthropic", "sk-ant"}, {"openrouter", "sk-or"}};
  EXPECT_EQ(got, want);
  // A hosted kind offers its built-in models at once; Ollama is asked first.
  EXPECT_TRUE(configured_listing(s->upstreams[0]).ids.empty());
  EXPECT_FALSE(configured_listing(s->upstreams[1]).ids.empty());

  // A key in keys.toml stands in for the environment's.
  files.write("keys.toml", "gemini = \"from-file\"\n");
  s = files.load(env_of({{"GEMINI_API_KEY", "from-env"}}));
  ASSERT_TRUE(s) << s.error();
  ASSERT_EQ(s->upstreams.size(), 2u);
  EXPECT_EQ(s->upstreams[1].key, "from-file");
}

TEST(AccountUpstream, NamedUpstreamsWithTheirKeys) {
  Files files;
  files.write("service.toml", R"([[upstream]]
kind = "compatible"
base_url = "http://127.0.0.1:8000/v1"
models = ["text-model", "eye-model"]
vision_models = ["eye-model"]

[[upstream]]
kind = "openai"
key_name = "team-openai"

[[upstream]]
kind = "anthropic"
)",
              0644);
  files.write("keys.toml", "compatible = \"sk-local\"\nteam-openai = \"sk-team\"\n");
  auto s = files.load(env_of({{"OPENAI_API_KEY", "sk-env-openai"}, {"ANTHROPIC_API_KEY", "sk-env-ant"}}));
  ASSERT_TRUE(s) << s.error();
  ASSERT_EQ(s->upstreams.size(), 3u);
  const auto& local = s->upstreams[0];
  EXPECT_FALSE(local.automatic);
  EXPECT_EQ(local.key, "sk-local");
  auto listing = configured_listing(local);
  EXPECT_EQ(listing.ids, (std::vector<std::string>{"text-model", "eye-model"}));
  EXPECT_EQ(listing.vision, (std::set<std::string>{"eye-model"}));
  // A key named for the upstream comes only from the file.
  EXPECT_EQ(s->upstreams[1].key, "sk-team");
  EXPECT_EQ(s->upstreams[2].key, "sk-env-ant");
  // Named upstreams replace the automatic ones: no Ollama of its own.
  for (const auto& u : s->upstreams) EXPECT_NE(u.kind, "ollama");
}

TEST(AccountUpstream, SettingsThatCannotBeUsedAreRefusedByPlace) {
  struct Case {
    const char* name;
    std::string service;
    std::string keys;
    unsigned keys_mode;
    std::string error;
  } cases[] = {
      {"unknown kind", "[[upstream]]\nkind = \"mystery\"\n", "", 0600,
       "service.toml line 1: kind must be openai, anthropic, gemini, openrouter, ollama or compatible"},
      {"compatible without an address", "[[upstream]]\nkind = \"compatible\"\n", "", 0600,
       "service.toml line 1: a compatible upstream needs base_url"},
      {"models not a list", "[[upstream]]\nkind = \"ollama\"\nmodels = \"llama3\"\n", "", 0600,
       "service.toml line 3: models must be a list of texts"},
      {"upstream as one table", "[upstream]\nkind = \"ollama\"\n", "", 0600,
       "upstream must be a list of tables ([[upstream]])"},
      {"a key that is no text", "", "openai = 5\n", 0600, "keys.toml line 1: openai must be a text"},
      {"keys others may read", "", "openai = \"sk\"\n", 0644, "must belong to this user with mode 0600"},
  };
  for (const auto& c : cases) {
    Files files;
    if (!c.service.empty()) files.write("service.toml", c.service, 0644);
    if (!c.keys.empty()) files.write("keys.toml", c.keys, c.keys_mode);
    auto s = files.load();
    ASSERT_FALSE(s) << c.name;
    EXPECT_NE(s.error().find(c.error), std::string::npos) << c.name << ": " << s.error();
    // The key itself never shows in the refusal.
    EXPECT_EQ(s.error().find("\"sk\""), std::string::npos) << c.name;
  }
}

}  // namespace
}  // namespace nelvo::account
