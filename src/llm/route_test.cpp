#include "llm/route.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "llm/agents/provider.hpp"
#include "support/child.hpp"

namespace nelvo::llm {
namespace {

namespace fs = std::filesystem;

const std::string kStub = std::string(NELVO_SOURCE_DIR) + "/tests/support/bin/agent-stub";

struct Sources {
  std::vector<std::string> order, disabled;
  TextMap models, efforts, keys;
  CompatPrefs compat;
  AgentPrefs agents;
  std::optional<std::string> path;

  // Chained setters, so a table row names only what it sets.
  Sources&& with_order(std::vector<std::string> v) && { return set(order, std::move(v)); }
  Sources&& with_disabled(std::vector<std::string> v) && { return set(disabled, std::move(v)); }
  Sources&& with_models(TextMap v) && { return set(models, std::move(v)); }
  Sources&& with_keys(TextMap v) && { return set(keys, std::move(v)); }
  Sources&& with_compat(CompatPrefs v) && { return set(compat, std::move(v)); }

  std::vector<std::pair<std::string, std::string>> chain() const {
    RouteInputs in{order, disabled, models, efforts, compat, agents, keys, path, {}};
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& r : provider_routes(in)) {
      EXPECT_NE(r.provider, nullptr);
      out.emplace_back(r.provider_id, r.model);
    }
    return out;
  }

 private:
  template <class T>
  Sources&& set(T& field, T value) {
    field = std::move(value);
    return std::move(*this);
  }
};

CompatPrefs with_base(std::string base_url) {
  CompatPrefs c;
  c.base_url = std::move(base_url);
  return c;
}

CompatPrefs with_profile(std::string base_url) {
  CompatPrefs c;
  c.base_url = base_url;
  CompatProfile p;
  p.id = "work";
  p.name = "Work";
  p.base_url = std::move(base_url);
  p.model = "m";
  c.profiles.push_back(p);
  c.active_profile_id = "work";
  return c;
}

// A connection whose chat protocol is the decision interface, which the factory refuses.
CompatPrefs decision_profile(std::string base_url) {
  CompatPrefs c = with_profile(std::move(base_url));
  c.profiles[0].api_mode = "system_one";
  return c;
}

TEST(LlmAgentsRoute, ChainTable) {
  using Chain = std::vector<std::pair<std::string, std::string>>;
  const std::string base = "http://127.0.0.1:9/v1";
  struct Case {
    const char* name;
    Sources s;
    Chain expected;
  } cases[] = {
      {"default model", Sources().with_order({"openai"}).with_keys({{"openai", "k"}}), {{"openai", "gpt-4o"}}},
      {"id as written, key by canonical id",
       Sources().with_order({"OpenAI"}).with_models({{"OpenAI", "gpt-4.1"}, {"openai", "unused"}}).with_keys(
           {{"openai", "k"}}),
       {{"OpenAI", "gpt-4.1"}}},
      {"no key", Sources().with_order({"anthropic", "gemini", "openrouter"}), {}},
      {"empty key counts as a key", Sources().with_order({"gemini"}).with_keys({{"gemini", ""}}),
       {{"gemini", "gemini-2.5-pro"}}},
      {"ollama needs a model, not a key", Sources().with_order({"ollama"}).with_models({{"ollama", "llama3"}}),
       {{"ollama", "llama3"}}},
      {"ollama without model", Sources().with_order({"ollama"}), {}},
      {"compatible without base url",
       Sources().with_order({"compatible"}).with_models({{"compatible", "m"}}).with_keys({{"compatible", "k"}}), {}},
      {"compatible without key",
       Sources().with_order({"compatible"}).with_models({{"compatible", "m"}}).with_compat(with_base(base)),
       {{"compatible", "m"}}},
      {"compatible only",
       Sources()
           .with_order({"compatible", "openai"})
           .with_models({{"compatible", "m"}})
           .with_keys({{"openai", "k"}})
           .with_compat(with_profile(base)),
       {{"compatible", "m"}}},
      {"compatible second",
       Sources()
           .with_order({"openai", "compatible"})
           .with_models({{"compatible", "m"}})
           .with_keys({{"openai", "k"}})
           .with_compat(with_profile(base)),
       {{"openai", "gpt-4o"}, {"compatible", "m"}}},
      {"compatible first but disabled",
       Sources()
           .with_order({"compatible", "openai"})
           .with_disabled({"compatible"})
           .with_models({{"compatible", "m"}})
           .with_keys({{"openai", "k"}})
           .with_compat(with_profile(base)),
       {{"openai", "gpt-4o"}}},
      {"disabled compares exactly",
       Sources()
           .with_order({"openai", "anthropic"})
           .with_disabled({"OpenAI", "anthropic"})
           .with_keys({{"openai", "k"}, {"anthropic", "k"}}),
       {{"openai", "gpt-4o"}}},
      {"unparsable ids", Sources().with_order({" openai", "", "gpt"}).with_keys({{"openai", "k"}}), {}},
      {"factory failure is skipped",
       Sources()
           .with_order({"openai", "compatible"})
           .with_models({{"compatible", "m"}})
           .with_keys({{"openai", "k"}})
           .with_compat(decision_profile(base)),
       {{"openai", "gpt-4o"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.s.chain(), c.expected) << c.name;
}

TEST(LlmAgentsRoute, AgentRoutes) {
  testing::TempDir bin, elsewhere;
  fs::create_symlink(kStub, bin / "claude");
  fs::create_symlink(kStub, elsewhere / "my-pi");
  Sources s;
  s.order = {"codex", "claude-code", "pi", "openai"};
  s.models = {{"pi", "pm"}};
  s.efforts = {{"claude-code", "high"}, {"CLAUDE-CODE", "unused"}};
  s.keys = {{"openai", "k"}};
  s.agents.workdir = "/shared";
  s.agents.entries["claude-code"] = {"", "", {"--x"}};
  s.agents.entries["pi"] = {(elsewhere / "my-pi").string(), "/pi-work", {}};
  s.path = bin.path();
  // codex is not installed: left out; claude keeps its empty model.
  EXPECT_EQ(s.chain(), (std::vector<std::pair<std::string, std::string>>{
                           {"claude-code", ""}, {"pi", "pm"}, {"openai", "gpt-4o"}}));

  RouteInputs in{s.order, s.disabled, s.models, s.efforts, s.compat, s.agents, s.keys, s.path, {}};
  auto routes = provider_routes(in);
  auto* claude = dynamic_cast<agents::AgentCliProvider*>(routes[0].provider.get());
  ASSERT_NE(claude, nullptr);
  const agents::AgentProgram& a = claude->agent();
  EXPECT_EQ(a.program, (bin / "claude").string());
  EXPECT_EQ(a.effort, "high");
  EXPECT_EQ(a.entry.extra_args, (std::vector<std::string>{"--x"}));
  EXPECT_EQ(a.workdir, "/shared");
  EXPECT_EQ(a.path_override, bin.path());
  EXPECT_EQ(a.spec->program, "claude");
  auto* pi = dynamic_cast<agents::AgentCliProvider*>(routes[1].provider.get());
  ASSERT_NE(pi, nullptr);
  EXPECT_EQ(pi->agent().program, (elsewhere / "my-pi").string());
  EXPECT_EQ(pi->agent().workdir, "/pi-work");

  // A program in the current directory or a relative PATH entry is never picked up.
  testing::TempDir here;
  fs::create_directory(here / "rel");
  fs::create_symlink(kStub, here / "codex");
  fs::create_symlink(kStub, here / "rel" / "codex");
  const fs::path old = fs::current_path();
  fs::current_path(here.path());
  s.order = {"codex"};
  s.path = "rel::.";
  EXPECT_TRUE(s.chain().empty());
  fs::current_path(old);
}

}  // namespace
}  // namespace nelvo::llm
