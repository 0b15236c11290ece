#include "config/read.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace nelvo::config {
namespace {

struct ReadCase {
  const char* name;
  const char* toml;
  std::function<void(const Config&)> check;  // empty: the document is unreadable
};

void defaults_except_app(const Config& c) {
  Config d = default_config();
  d.app = c.app;
  EXPECT_EQ(c, d);
}

const ReadCase kCases[] = {
    {"empty document", "", [](const Config& c) { EXPECT_EQ(c, default_config()); }},
    {"only app appearance", "[app]\nappearance = \"dark\"\n",
     [](const Config& c) {
       EXPECT_EQ(c.app.appearance, "dark");
       EXPECT_FALSE(c.app.onboarding_done);
       EXPECT_EQ(c.app.main_language, "en");
       EXPECT_EQ(c.app.accent, "#3a7294");
       defaults_except_app(c);
     }},
    {"unknown table and key skipped", "[theme]\nx = 1\n[app]\nfont = 3\n",
     [](const Config& c) { EXPECT_EQ(c, default_config()); }},
    {"app as string", "app = \"dark\"\n", nullptr},
    {"app as array by position", "app = [true, \"dark\"]\n",
     [](const Config& c) {
       EXPECT_TRUE(c.app.onboarding_done);
       EXPECT_EQ(c.app.appearance, "dark");
       EXPECT_EQ(c.app.main_language, "en");
       EXPECT_EQ(c.app.accent, "#3a7294");
     }},
    {"array beyond the fields ignored", "mouse_bindings = [\"capture\", \"none\", 5, true]\n",
     [](const Config& c) { EXPECT_EQ(c.mouse_bindings.xbutton1, MouseBindingAction::Capture); }},
    {"array element of wrong type", "app = [1]\n", nullptr},
    {"date-time gives section defaults", "window = 1979-05-27T07:32:00Z\nrecording = 07:32:00\n",
     [](const Config& c) { EXPECT_EQ(c, default_config()); }},
    {"onboarding_done as integer", "[app]\nonboarding_done = 1\n", nullptr},
    {"onboarding_done as string", "[app]\nonboarding_done = \"true\"\n", nullptr},
    {"duplicate key", "[app]\naccent = \"#000000\"\naccent = \"#111111\"\n", nullptr},
    {"duplicate table", "[app]\n[app]\n", nullptr},
    {"syntax error", "[app\n", nullptr},
    {"fps 5 read as written", "[recording]\nfps = 5\n", [](const Config& c) { EXPECT_EQ(c.recording.fps, 5u); }},
    {"fps max u32", "[recording]\nfps = 4294967295\n",
     [](const Config& c) { EXPECT_EQ(c.recording.fps, 4294967295u); }},
    {"fps negative", "[recording]\nfps = -1\n", nullptr},
    {"fps above u32", "[recording]\nfps = 4294967296\n", nullptr},
    {"fps float", "[recording]\nfps = 4.0\n", nullptr},
    {"fps string", "[recording]\nfps = \"4\"\n", nullptr},
    {"recording defaults", "[recording]\nauto_screenshots = true\n",
     [](const Config& c) {
       EXPECT_TRUE(c.recording.listen_auto_answer);
       EXPECT_EQ(c.recording.fps, 4u);
     }},
    {"main_language read as written", "[app]\nmain_language = \"de\"\n",
     [](const Config& c) { EXPECT_EQ(c.app.main_language, "de"); }},
    {"hotkeys unknown removed, others default", "[hotkeys]\nmove_up = \"Alt+Up\"\nfoo = \"Ctrl+F\"\n",
     [](const Config& c) {
       auto want = default_hotkey_bindings();
       want["move_up"] = "Alt+Up";
       EXPECT_EQ(c.hotkeys, want);
     }},
    {"hotkeys toggle_lock fix", "[hotkeys]\ntoggle_lock = \"CmdOrCtrl+Shift+L\"\n",
     [](const Config& c) { EXPECT_EQ(c.hotkeys.at("toggle_lock"), "CmdOrCtrl+Shift+K"); }},
    {"hotkeys toggle_lock kept when microphone moved",
     "[hotkeys]\ntoggle_lock = \"CmdOrCtrl+Shift+L\"\nlisten_microphone = \"CmdOrCtrl+M\"\n",
     [](const Config& c) {
       EXPECT_EQ(c.hotkeys.at("toggle_lock"), "CmdOrCtrl+Shift+L");
       EXPECT_EQ(c.hotkeys.at("listen_microphone"), "CmdOrCtrl+M");
     }},
    {"hotkeys toggle_lock fix is case-sensitive", "[hotkeys]\ntoggle_lock = \"cmdorctrl+shift+l\"\n",
     [](const Config& c) { EXPECT_EQ(c.hotkeys.at("toggle_lock"), "cmdorctrl+shift+l"); }},
    {"hotkey as integer", "[hotkeys]\nmove_up = 5\n", nullptr},
    {"hotkey empty text kept", "[hotkeys]\nmove_up = \"\"\n",
     [](const Config& c) {
       EXPECT_EQ(c.hotkeys.at("move_up"), "");
       EXPECT_EQ(c.hotkeys.size(), 28u);
     }},
    {"hotkeys as array", "hotkeys = [\"a\"]\n", nullptr},
    {"hotkeys as date-time", "hotkeys = 1979-05-27\n",
     [](const Config& c) { EXPECT_EQ(c.hotkeys, default_hotkey_bindings()); }},
    {"xbutton capture", "[mouse_bindings]\nxbutton1 = \"capture\"\nxbutton2 = \"Capture\"\n",
     [](const Config& c) {
       EXPECT_EQ(c.mouse_bindings.xbutton1, MouseBindingAction::Capture);
       EXPECT_EQ(c.mouse_bindings.xbutton2, MouseBindingAction::None);
     }},
    {"xbutton unknown text", "[mouse_bindings]\nxbutton1 = \"screenshot\"\n",
     [](const Config& c) { EXPECT_EQ(c.mouse_bindings.xbutton1, MouseBindingAction::None); }},
    {"xbutton table form", "[mouse_bindings]\nxbutton1 = { capture = {} }\nxbutton2 = { zoom = [] }\n",
     [](const Config& c) {
       EXPECT_EQ(c.mouse_bindings.xbutton1, MouseBindingAction::Capture);
       EXPECT_EQ(c.mouse_bindings.xbutton2, MouseBindingAction::None);
     }},
    {"xbutton table with two keys", "[mouse_bindings]\nxbutton1 = { capture = {}, none = {} }\n", nullptr},
    {"xbutton table with a value", "[mouse_bindings]\nxbutton1 = { capture = 1 }\n", nullptr},
    {"xbutton boolean", "[mouse_bindings]\nxbutton1 = true\n", nullptr},
    {"providers order of one", "[providers]\norder = [\"codex\"]\n",
     [](const Config& c) { EXPECT_EQ(c.providers.order, std::vector<std::string>{"codex"}); }},
    {"providers empty order stays empty", "[providers]\norder = []\ndisabled = [\"ollama\"]\n",
     [](const Config& c) {
       EXPECT_TRUE(c.providers.order.empty());
       EXPECT_EQ(c.providers.disabled, std::vector<std::string>{"ollama"});
     }},
    {"order with a number", "[providers]\norder = [\"openai\", 3]\n", nullptr},
    {"legacy model keys read", "[models]\nllm_provider = \"anthropic\"\nllm_model = \"m\"\nvision = 1\n",
     [](const Config& c) {
       EXPECT_EQ(c.models.llm_provider, "anthropic");
       EXPECT_EQ(c.models.llm_model, "m");
       EXPECT_EQ(c.models.stt_model, "nova-2");
     }},
    {"window integers become floats", "[window]\nbar_x = 120\nopacity = 1\n",
     [](const Config& c) {
       EXPECT_EQ(c.window.bar_x, 120.0);
       EXPECT_EQ(c.window.bar_y, std::nullopt);
       EXPECT_EQ(c.window.opacity, 1.0);
     }},
    {"bar_locked as integer", "[window]\nbar_locked = 1\n", nullptr},
    {"opacity as string", "[window]\nopacity = \"1\"\n", nullptr},
    {"window as string", "window = \"x\"\n", nullptr},
    {"compat legacy fields", "[compat]\nbase_url = \"https://h\"\n",
     [](const Config& c) {
       EXPECT_EQ(c.compat.base_url, "https://h");
       EXPECT_EQ(c.compat.api_mode, "auto");
       EXPECT_TRUE(c.compat.profiles.empty());
     }},
    {"profile defaults and unknown key", "[[compat.profiles]]\nid = \"a\"\nextra = 1\n",
     [](const Config& c) {
       ASSERT_EQ(c.compat.profiles.size(), 1u);
       EXPECT_EQ(c.compat.profiles[0].id, "a");
       EXPECT_EQ(c.compat.profiles[0].api_mode, "auto");
     }},
    {"profile headers as array", "[[compat.profiles]]\nheaders = [\"a\"]\n", nullptr},
    {"profile models as string", "[[compat.profiles]]\nmodels = \"m\"\n", nullptr},
    {"profile as array by position", "[compat]\nprofiles = [[\"id1\", \"Name\"]]\n",
     [](const Config& c) {
       ASSERT_EQ(c.compat.profiles.size(), 1u);
       EXPECT_EQ(c.compat.profiles[0].name, "Name");
     }},
    {"profiles as one table", "[compat.profiles]\nid = \"a\"\n", nullptr},
    {"custom presets", "[prompts]\ncustom = [{ text = \"t\" }]\n",
     [](const Config& c) {
       ASSERT_EQ(c.prompts.custom.size(), 1u);
       EXPECT_EQ(c.prompts.custom[0], (Preset{"", "", "t"}));
     }},
    {"custom as a table", "[prompts.custom]\nid = \"u:a\"\n", nullptr},
    {"preset text number", "[[prompts.custom]]\ntext = 3\n", nullptr},
    {"screenshot as array", "[prompts]\nscreenshot = []\n", nullptr},
    {"vision models sorted", "[vision.models]\nopenai = \"a\"\ngemini = \"b\"\n",
     [](const Config& c) { EXPECT_EQ(c.vision.models.begin()->first, "gemini"); }},
    {"vision models as array", "[vision]\nmodels = []\n", nullptr},
    {"agents entries", "[agents.codex]\ncommand = \"x\"\n[agents.claude-code]\n[agents.pi]\nextra_args = [\"-v\"]\n",
     [](const Config& c) {
       ASSERT_EQ(c.agents.entries.size(), 3u);
       EXPECT_EQ(c.agents.entries.begin()->first, "claude-code");
       EXPECT_EQ(c.agents.entries.at("pi"), (AgentEntry{"", "", {"-v"}}));
     }},
    {"agents key as string", "[agents]\nworkdir = \"/w\"\ncodex = \"x\"\n", nullptr},
    {"mcp server", "[[mcp.servers]]\nname = \"s\"\ntimeout = 5\n[mcp.servers.env]\nB = \"2\"\nA = \"1\"\n",
     [](const Config& c) {
       ASSERT_EQ(c.mcp.servers.size(), 1u);
       EXPECT_EQ(c.mcp.servers[0].env.begin()->first, "A");
       EXPECT_TRUE(c.mcp.servers[0].command.empty());
     }},
    {"servers as table", "[mcp.servers]\nname = \"s\"\n", nullptr},
    {"env value number", "[[mcp.servers]]\nenv = { A = 1 }\n", nullptr},
    {"allowed element number", "[tools]\nallowed = [1]\n", nullptr},
    {"memory enabled as string", "[memory]\nenabled = \"yes\"\n", nullptr},
};

TEST(ConfigRead, SnippetsMapToFieldsOrUnreadable) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = parse_toml(c.toml);
    if (!c.check) {
      EXPECT_FALSE(got.has_value());
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error();
    c.check(*got);
  }
}

TEST(ConfigRead, ErrorsNameTheExpectedRecordAndKey) {
  const std::pair<const char*, const char*> cases[] = {
      {"app = \"dark\"", "struct AppPrefs"},          {"models = 1", "struct ModelPrefs"},
      {"providers = true", "struct ProviderPrefs"},   {"recording = 1.5", "struct RecordingPrefs"},
      {"mouse_bindings = 2", "struct MouseBindingPrefs"}, {"window = \"x\"", "struct WindowPrefs"},
      {"compat = 1", "struct CompatPrefs"},           {"compat = { profiles = [1] }", "struct CompatProfile"},
      {"vision = 1", "struct VisionPrefs"},           {"prompts = 1", "struct PromptPrefs"},
      {"prompts = { custom = [1] }", "struct Preset"}, {"memory = 1", "struct MemoryPrefs"},
      {"agents = 1", "struct AgentPrefs"},            {"agents = { codex = 1 }", "struct AgentEntry"},
      {"tools = 1", "struct ToolPrefs"},              {"mcp = 1", "struct McpPrefs"},
      {"mcp = { servers = [1] }", "struct McpServerPref"},
  };
  for (const auto& [toml, record] : cases) {
    auto got = parse_toml(toml);
    ASSERT_FALSE(got.has_value()) << toml;
    EXPECT_NE(got.error().find(record), std::string::npos) << got.error();
  }
  auto fps = parse_toml("[recording]\n\nfps = -1\n");
  ASSERT_FALSE(fps.has_value());
  EXPECT_EQ(fps.error(), "invalid value: integer `-1`, expected u32 for key `recording.fps` at line 3 column 7");
  auto text = parse_toml("[compat]\nprofiles = [{ headers = \"Bearer sk-secret\" }]\n");
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error(),
            "invalid type: a string, expected a map for key `compat.profiles[0].headers` at line 2 column 25");
  auto syntax = parse_toml("[app\n");
  ASSERT_FALSE(syntax.has_value());
  EXPECT_TRUE(syntax.error().starts_with("TOML parse error at line 1")) << syntax.error();
}

}  // namespace
}  // namespace nelvo::config
