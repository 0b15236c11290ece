#include "config/normalize.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "config/read.hpp"

namespace nelvo::config {
namespace {

using Strings = std::vector<std::string>;

CompatProfile profile(std::string id, std::string api_mode = "chat", std::string model = "") {
  CompatProfile p;
  p.id = id;
  p.name = "Name " + id;
  p.base_url = "https://" + id + ".example/v1";
  p.api_mode = std::move(api_mode);
  p.model = std::move(model);
  return p;
}

Config normalized(Config c) {
  normalize(c);
  return c;
}

TEST(ConfigNormalize, ProviderListsAndModels) {
  Config c;
  c.providers.order = {};
  EXPECT_EQ(normalized(c).providers.order, provider_catalogue());

  c.providers.order = {"codex", "foo", "codex"};
  Strings want = {"codex"};
  for (const auto& id : provider_catalogue()) {
    if (id != "codex") want.push_back(id);
  }
  EXPECT_EQ(normalized(c).providers.order, want);

  // Recognised case-insensitively, deduplicated exactly.
  c.providers.order = {"OpenAI"};
  auto order = normalized(c).providers.order;
  EXPECT_EQ(order.size(), 13u);
  EXPECT_EQ(order[0], "OpenAI");
  EXPECT_EQ(order[1], "openai");

  c.providers.disabled = {"ollama", "x", "ollama", "Pi"};
  EXPECT_EQ(normalized(c).providers.disabled, (Strings{"ollama", "Pi"}));

  c.models.llm_provider = "";
  c.providers.models = {{"openai", ""}, {"nope", "m"}, {"gemini", "g"}};
  EXPECT_EQ(normalized(c).providers.models, (TextMap{{"gemini", "g"}}));
}

TEST(ConfigNormalize, LegacyModelSelection) {
  Config c;
  c.models.llm_provider = "anthropic";
  c.models.llm_model = "claude-x";
  auto n = normalized(c);
  EXPECT_EQ(n.providers.models.at("anthropic"), "claude-x");
  EXPECT_EQ(n.models.llm_provider, "anthropic");

  c.providers.models = {{"anthropic", "kept"}};
  EXPECT_EQ(normalized(c).providers.models.at("anthropic"), "kept");

  c.providers.models.clear();
  c.models.llm_model = "";
  EXPECT_TRUE(normalized(c).providers.models.empty());
}

TEST(ConfigNormalize, AgentsKeepOnlyCodingAgents) {
  Config c;
  c.agents.entries = {{"codex", {}}, {"openai", {}}, {"other", {}}, {"Claude-Code", {}}};
  auto n = normalized(c);
  ASSERT_EQ(n.agents.entries.size(), 2u);
  EXPECT_TRUE(n.agents.entries.contains("codex"));
  EXPECT_TRUE(n.agents.entries.contains("Claude-Code"));
}

TEST(ConfigNormalize, ProfilesLimitsAndDuplicates) {
  Config c;
  for (int i = 0; i < 40; ++i) c.compat.profiles.push_back(profile("p" + std::to_string(i)));
  auto n = normalized(c);
  ASSERT_EQ(n.compat.profiles.size(), 32u);
  EXPECT_EQ(n.compat.profiles.back().id, "p31");

  // Invalid ones do not count toward the limit.
  c.compat.profiles.clear();
  for (int i = 0; i < 3; ++i) c.compat.profiles.push_back(profile("bad id"));
  for (int i = 0; i < 32; ++i) c.compat.profiles.push_back(profile("p" + std::to_string(i)));
  EXPECT_EQ(normalized(c).compat.profiles.size(), 32u);

  // Only a profile that passed validation reserves its id.
  auto invalid = profile("same");
  invalid.base_url = "ftp://x";
  auto second = profile("same");
  second.name = "Second";
  auto third = profile("same");
  c.compat.profiles = {invalid, second, third};
  n = normalized(c);
  ASSERT_EQ(n.compat.profiles.size(), 1u);
  EXPECT_EQ(n.compat.profiles[0].name, "Second");

  // An unsupported protocol never drops a loaded profile.
  c.compat.profiles = {profile("a", "Chat")};
  n = normalized(c);
  ASSERT_EQ(n.compat.profiles.size(), 1u);
  EXPECT_EQ(n.compat.profiles[0].api_mode, "auto");
}

TEST(ConfigNormalize, LegacyConnectionMigration) {
  Config c;
  c.compat.base_url = "https://old.example/v1";
  c.compat.name = "  ";
  c.compat.api_mode = " responses ";
  auto n = normalized(c);
  ASSERT_EQ(n.compat.profiles.size(), 1u);
  const auto& legacy = n.compat.profiles[0];
  EXPECT_EQ(legacy.id, "legacy");
  EXPECT_EQ(legacy.name, "Custom endpoint");
  EXPECT_EQ(legacy.api_mode, "responses");
  EXPECT_EQ(legacy.model, "");
  EXPECT_EQ(n.compat.active_profile_id, "legacy");
  EXPECT_EQ(n.compat.name, "Custom endpoint");
  EXPECT_FALSE(n.providers.models.contains("compatible"));

  c.providers.models["compatible"] = "local-model";
  c.compat.profiles = {profile("bad id")};  // every profile invalid: still migrated
  n = normalized(c);
  ASSERT_EQ(n.compat.profiles.size(), 1u);
  EXPECT_EQ(n.compat.profiles[0].model, "local-model");
  EXPECT_EQ(n.providers.models.at("compatible"), "local-model");

  c.compat.base_url = "https://u:p@old.example";
  n = normalized(c);
  EXPECT_TRUE(n.compat.profiles.empty());
  EXPECT_EQ(n.compat.base_url, "https://u:p@old.example");  // kept as read
}

TEST(ConfigNormalize, ActiveConnectionChoice) {
  Config c;
  c.compat.profiles = {profile("one", "system_one", "m1"), profile("two", "chat", "m2"), profile("three")};
  c.compat.active_profile_id = "missing";
  auto n = normalized(c);
  EXPECT_EQ(n.compat.active_profile_id, "two");
  EXPECT_EQ(n.compat.base_url, "https://two.example/v1");
  EXPECT_EQ(n.compat.api_mode, "chat");
  EXPECT_EQ(n.providers.models.at("compatible"), "m2");

  c.compat.active_profile_id = "one";  // system_one cannot be active
  EXPECT_EQ(normalized(c).compat.active_profile_id, "two");

  c.compat.active_profile_id = "three";  // empty model removes the selection
  c.providers.models["compatible"] = "stale";
  n = normalized(c);
  EXPECT_EQ(n.compat.active_profile_id, "three");
  EXPECT_FALSE(n.providers.models.contains("compatible"));

  c.compat.profiles = {profile("a", "system_one"), profile("b", "system_one")};
  c.compat.name = "n";
  c.compat.base_url = "https://x";
  n = normalized(c);
  EXPECT_EQ(n.compat.profiles.size(), 2u);
  EXPECT_EQ(n.compat.active_profile_id, "");
  EXPECT_EQ(n.compat.name, "");
  EXPECT_EQ(n.compat.base_url, "");
  EXPECT_EQ(n.compat.api_mode, "auto");
  EXPECT_FALSE(n.providers.models.contains("compatible"));
}

TEST(ConfigNormalize, VisionAndMemory) {
  Config c;
  c.vision.provider = "anthropic";
  c.vision.models = {{"openai", "v"}, {"anthropic", "x"}, {"gemini", ""}};
  auto n = normalized(c);
  EXPECT_EQ(n.vision.provider, "");
  EXPECT_EQ(n.vision.models, (TextMap{{"openai", "v"}}));
  c.vision.provider = "Gemini";
  EXPECT_EQ(normalized(c).vision.provider, "Gemini");

  c.memory = {true, " openai ", " m "};
  n = normalized(c);
  EXPECT_EQ(n.memory, (MemoryPrefs{true, "openai", "m"}));
  c.memory = {true, "openai", " "};
  EXPECT_FALSE(normalized(c).memory.enabled);
  c.memory = {true, "nobody", "m"};
  EXPECT_EQ(normalized(c).memory, (MemoryPrefs{false, "", "m"}));
  c.memory = {true, "codex", "m"};
  EXPECT_TRUE(normalized(c).memory.enabled);
}

TEST(ConfigNormalize, PresetsLanguageRecordingWindow) {
  Config c;
  c.prompts.custom = {{" u:a ", " A ", " text "}, {"u:b", "B", "   "}, {"u:", "C", "t"}, {"u:a", "dup", "t"},
                      {"b:reply", "R", "t"},      {"u:c", "C", "t"}};
  c.recording.listen_active_prompt_id = "u:b";
  auto n = normalized(c);
  EXPECT_EQ(n.prompts.custom, (std::vector<Preset>{{"u:a", "A", "text"}, {"u:c", "C", "t"}}));
  EXPECT_EQ(n.recording.listen_active_prompt_id, "");
  c.recording.listen_active_prompt_id = "u:c";
  EXPECT_EQ(normalized(c).recording.listen_active_prompt_id, "u:c");

  for (const char* lang : {"EN", "de", " en", ""}) {
    c.app.main_language = lang;
    EXPECT_EQ(normalized(c).app.main_language, "en") << lang;
  }
  c.app.main_language = "ko";
  EXPECT_EQ(normalized(c).app.main_language, "ko");

  for (uint32_t fps : {0u, 3u, 16u}) {
    c.recording.fps = fps;
    EXPECT_EQ(normalized(c).recording.fps, 4u);
  }
  c.recording.fps = 8;
  EXPECT_EQ(normalized(c).recording.fps, 8u);

  std::string long_prompt = "  ";
  for (int i = 0; i < 20001; ++i) long_prompt += "\xE4\xB8\xAD";
  c.recording.listen_answer_prompt = long_prompt + " ";
  c.recording.summary_prompt = "\n sum \n";
  c.recording.listen_accurate = true;
  n = normalized(c);
  EXPECT_EQ(n.recording.listen_answer_prompt.size(), 20000u * 3);
  EXPECT_EQ(n.recording.summary_prompt, "sum");
  EXPECT_FALSE(n.recording.listen_auto_answer);

  const double inf = std::numeric_limits<double>::infinity();
  for (double bad : {std::nan(""), inf, -inf, 0.05, 1.7}) {
    c.window.opacity = bad;
    EXPECT_EQ(normalized(c).window.opacity, 1.0) << bad;
  }
  for (double good : {0.1, 1.0, 0.5}) {
    c.window.opacity = good;
    EXPECT_EQ(normalized(c).window.opacity, good);
  }
}

TEST(ConfigNormalize, ToolsAndMcp) {
  Config c;
  c.tools.disabled = {"window_list", "Window_List", "mcp:x:y", "window_list", ""};
  c.tools.allowed = {"mcp:", "mcp:srv:tool", "screen_read", "Bad", "mcp:srv:tool"};
  McpServerPref good{" files ", " run ", {}, {}};
  McpServerPref dup{"files", "other", {}, {}};
  McpServerPref upper{"Files", "x", {}, {}};
  McpServerPref space{"my server", "x", {}, {}};
  c.mcp.servers = {good, dup, upper, space};
  auto n = normalized(c);
  EXPECT_EQ(n.tools.disabled, Strings{"window_list"});
  EXPECT_EQ(n.tools.allowed, (Strings{"mcp:srv:tool", "screen_read"}));
  ASSERT_EQ(n.mcp.servers.size(), 1u);
  EXPECT_EQ(n.mcp.servers[0].name, "files");
  EXPECT_EQ(n.mcp.servers[0].command, "run");
}

TEST(ConfigNormalize, UntouchedFieldsStay) {
  auto read = parse_toml(R"([app]
appearance = "purple"
accent = "nope"
[models]
stt_provider = "x"
stt_model = ""
[providers.efforts]
whatever = "high"
[window]
bar_x = nan
bar_locked = true
[hotkeys]
move_up = ""
[prompts]
screenshot = "  keep  "
[agents]
workdir = " w "
[agents.codex]
command = " c "
)");
  ASSERT_TRUE(read.has_value()) << read.error();
  auto n = normalized(*read);
  EXPECT_EQ(n.app.appearance, "purple");
  EXPECT_EQ(n.app.accent, "nope");
  EXPECT_EQ(n.models.stt_provider, "x");
  EXPECT_EQ(n.models.stt_model, "");
  EXPECT_EQ(n.providers.efforts, (TextMap{{"whatever", "high"}}));
  EXPECT_TRUE(std::isnan(*n.window.bar_x));
  EXPECT_TRUE(n.window.bar_locked);
  EXPECT_EQ(n.hotkeys.at("move_up"), "");
  EXPECT_EQ(n.prompts.screenshot, "  keep  ");
  EXPECT_EQ(n.agents.workdir, " w ");
  EXPECT_EQ(n.agents.entries.at("codex").command, " c ");
}

TEST(ConfigNormalize, ValidatorMessages) {
  const std::pair<Preset, const char*> presets[] = {
      {{"bad id", "n", "t"}, "invalid preset id \"bad id\""},
      {{"u:\"q\\", "n", "t"}, "invalid preset id \"u:\\\"q\\\\\""},
      {{std::string(41, 'a'), "n", "t"}, nullptr},
      {{"u:a", "", "t"}, "invalid preset name \"\""},
      {{"u:a", "1234567890123456789012345", "t"}, "invalid preset name \"1234567890123456789012345\""},
      {{"u:a", "n", ""}, "preset text must be 1–2000 chars"},
      {{"b:concise", "n", "t"}, "preset id \"b:concise\" collides with a built-in"},
      {{"x:a", "n", "t"}, "custom preset id \"x:a\" must start with \"u:\""},
      {{"u:", "n", "t"}, "custom preset id \"u:\" has an empty suffix"},
      {{"u:ok", "中文名字", "t"}, ""},
  };
  for (const auto& [preset, message] : presets) {
    auto got = validate_preset(preset);
    if (message == nullptr) {
      EXPECT_EQ(got, "invalid preset id " + config::quoted(preset.id));
    } else if (*message == '\0') {
      EXPECT_EQ(got, std::nullopt);
    } else {
      EXPECT_EQ(got, std::string(message));
    }
  }
  EXPECT_EQ(config::quoted("a\nb\x01"), "\"a\\nb\\u{1}\"");
  // Every escape of both forms: a TOML basic string has no \0 and no \u{...}.
  EXPECT_EQ(config::quoted(std::string("\"\\\t\b\f\x01\x7f\0", 8), config::QuoteStyle::Message),
            "\"\\\"\\\\\\t\\u{8}\\u{c}\\u{1}\\u{7f}\\0\"");
  EXPECT_EQ(config::quoted(std::string("\"\\\t\b\f\x01\x7f\0", 8), config::QuoteStyle::Toml),
            "\"\\\"\\\\\\t\\b\\f\\u0001\\u007F\\u0000\"");

  const std::pair<McpServerPref, const char*> servers[] = {
      {{"Bad", "c", {}, {}}, "invalid mcp server name \"Bad\" — 1–32 chars of a-z, 0-9, '-'"},
      {{"ok", "", {}, {}}, "mcp server \"ok\" needs a non-empty command (≤256 chars)"},
      {{"ok", "c", Strings(65, "a"), {}}, "mcp server \"ok\" has too many/long args"},
      {{"ok", "c", {std::string(1025, 'a')}, {}}, "mcp server \"ok\" has too many/long args"},
      {{"ok", "c", {}, {{"", "v"}}}, "mcp server \"ok\" has too many/long env vars"},
      {{"ok", "c", {}, {{"K", std::string(1025, 'v')}}}, "mcp server \"ok\" has too many/long env vars"},
      {{"ok-2", "c", Strings(64, "a"), {{"K", "v"}}}, ""},
  };
  for (const auto& [server, message] : servers) {
    auto got = validate_mcp_server(server);
    if (*message == '\0') {
      EXPECT_EQ(got, std::nullopt);
    } else {
      EXPECT_EQ(got, std::string(message));
    }
  }
}

}  // namespace
}  // namespace nelvo::config
