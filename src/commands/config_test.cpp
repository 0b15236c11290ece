#include "commands/config.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "base/log.hpp"
#include "config/json.hpp"
#include "config/save.hpp"
#include "platform/session.hpp"
#include "support/config_fixture.hpp"

namespace nelvo::commands::config {
namespace {

using nlohmann::json;
namespace cfg = nelvo::config;

class ConfigSet : public ::testing::Test {
 protected:
  testing::ConfigFixture f;
};

struct Accepted {
  const char* key;
  json value;
  std::function<void(const Config&)> check;
  std::function<void(Config&)> before = nullptr;
};

TEST_F(ConfigSet, AcceptedValuesReachTheFileTheRecordAndThePages) {
  const cfg::Preset custom{"u:a", "Mine", "Do it"};
  const Accepted cases[] = {
      {"app.onboarding_done", true, [](const Config& c) { EXPECT_TRUE(c.app.onboarding_done); }},
      {"app.appearance", "dark", [](const Config& c) { EXPECT_EQ(c.app.appearance, "dark"); }},
      {"app.main_language", " ja ", [](const Config& c) { EXPECT_EQ(c.app.main_language, "ja"); }},
      {"app.accent", "#ABCDEF", [](const Config& c) { EXPECT_EQ(c.app.accent, "#ABCDEF"); }},
      {"app.accent", "", [](const Config& c) { EXPECT_EQ(c.app.accent, "#3a7294"); },
       [](Config& c) { c.app.accent = "#000000"; }},
      {"window.bar_x", -12, [](const Config& c) { EXPECT_EQ(c.window.bar_x, -12.0); }},
      {"window.bar_y", 3.5, [](const Config& c) { EXPECT_EQ(c.window.bar_y, 3.5); }},
      {"window.bar_x", nullptr, [](const Config& c) { EXPECT_FALSE(c.window.bar_x); },
       [](Config& c) { c.window.bar_x = 5; }},
      {"window.opacity", 1, [](const Config& c) { EXPECT_EQ(c.window.opacity, 1.0); },
       [](Config& c) { c.window.opacity = 0.5; }},
      {"window.opacity", 0.1, [](const Config& c) { EXPECT_EQ(c.window.opacity, 0.1); }},
      {"window.bar_locked", true, [](const Config& c) { EXPECT_TRUE(c.window.bar_locked); }},
      {"window.backgroundless", true, [](const Config& c) { EXPECT_TRUE(c.window.backgroundless); }},
      {"recording.auto_screenshots", true, [](const Config& c) { EXPECT_TRUE(c.recording.auto_screenshots); }},
      {"recording.fps", 8, [](const Config& c) { EXPECT_EQ(c.recording.fps, 8u); }},
      {"recording.summary_prompt", "  sum  ", [](const Config& c) { EXPECT_EQ(c.recording.summary_prompt, "sum"); }},
      {"recording.listen_auto_answer", true,
       [](const Config& c) { EXPECT_TRUE(c.recording.listen_auto_answer && !c.recording.listen_accurate); },
       [](Config& c) { c.recording.listen_accurate = true, c.recording.listen_auto_answer = false; }},
      {"recording.listen_mode", "accurate",
       [](const Config& c) { EXPECT_TRUE(!c.recording.listen_auto_answer && c.recording.listen_accurate); }},
      {"recording.listen_mode", "realtime",
       [](const Config& c) { EXPECT_TRUE(!c.recording.listen_auto_answer && !c.recording.listen_accurate); }},
      {"recording.interview_instructions", " x ",
       [](const Config& c) {
         EXPECT_EQ(c.recording.listen_answer_prompt, "x");
         EXPECT_EQ(c.recording.listen_active_prompt_id, "");
       },
       [&](Config& c) { c.prompts.custom = {custom}, c.recording.listen_active_prompt_id = "u:a"; }},
      {"recording.listen_active_prompt_id", " u:a ",
       [](const Config& c) { EXPECT_EQ(c.recording.listen_active_prompt_id, "u:a"); },
       [&](Config& c) { c.prompts.custom = {custom}; }},
      {"recording.listen_active_prompt_id", "", [](const Config& c) { EXPECT_EQ(c.recording.listen_active_prompt_id, ""); },
       [&](Config& c) { c.prompts.custom = {custom}, c.recording.listen_active_prompt_id = "u:a"; }},
      {"mouse_bindings.xbutton2", "capture",
       [](const Config& c) { EXPECT_EQ(c.mouse_bindings.xbutton2, cfg::MouseBindingAction::Capture); }},
      {"compat.name", "", [](const Config& c) { EXPECT_EQ(c.compat.name, "Custom endpoint"); }},
      {"compat.name", std::string(160, 'n'), [](const Config& c) { EXPECT_EQ(c.compat.name.size(), 160u); }},
      {"compat.api_mode", " chat ", [](const Config& c) { EXPECT_EQ(c.compat.api_mode, "chat"); }},
      {"compat.base_url", "", [](const Config& c) { EXPECT_EQ(c.compat.base_url, ""); }},
      {"vision.provider", " Gemini ", [](const Config& c) { EXPECT_EQ(c.vision.provider, "Gemini"); }},
      {"vision.provider", "", [](const Config& c) { EXPECT_EQ(c.vision.provider, ""); }},
      {"vision.models.Gemini", "", [](const Config& c) { EXPECT_FALSE(c.vision.models.contains("Gemini")); },
       [](Config& c) { c.vision.models["Gemini"] = "g"; }},
      {"vision.models.openai", " gpt ", [](const Config& c) { EXPECT_EQ(c.vision.models.at("openai"), "gpt"); }},
      {"memory.model", "", [](const Config& c) { EXPECT_EQ(c.memory.model, ""); }},
      {"memory.provider", " openai ", [](const Config& c) { EXPECT_EQ(c.memory.provider, "openai"); }},
      {"memory.enabled", true, [](const Config& c) { EXPECT_TRUE(c.memory.enabled); },
       [](Config& c) { c.memory.provider = "openai", c.memory.model = "m"; }},
      {"prompts.screenshot", "  " + std::string(20000, 's') + "  ",
       [](const Config& c) { EXPECT_EQ(c.prompts.screenshot.size(), 20000u); }},
      {"prompts.custom", json::array({json::array({" u:b ", " B ", " text "})}),
       [](const Config& c) {
         ASSERT_EQ(c.prompts.custom.size(), 1u);
         EXPECT_EQ(c.prompts.custom[0], (cfg::Preset{"u:b", "B", "text"}));
         EXPECT_EQ(c.recording.listen_active_prompt_id, "");  // u:a is gone, so is the choice
       },
       [&](Config& c) { c.prompts.custom = {custom}, c.recording.listen_active_prompt_id = "u:a"; }},
      {"agents.workdir", " /w ", [](const Config& c) { EXPECT_EQ(c.agents.workdir, "/w"); }},
      {"agents.codex.command", "  /opt/codex  ", [](const Config& c) { EXPECT_EQ(c.agents.entries.at("codex").command, "/opt/codex"); }},
      {"agents.Codex.workdir", "/x", [](const Config& c) { EXPECT_EQ(c.agents.entries.at("Codex").workdir, "/x"); }},
      {"agents.codex.extra_args", json::array({" --a ", "b"}),
       [](const Config& c) { EXPECT_EQ(c.agents.entries.at("codex").extra_args, (std::vector<std::string>{" --a ", "b"})); }},
      {"mcp.servers", json::array({{{"name", " fs "}, {"command", " npx "}, {"args", {"-y"}}}}),
       [](const Config& c) {
         ASSERT_EQ(c.mcp.servers.size(), 1u);
         EXPECT_EQ(c.mcp.servers[0].name, "fs");
         EXPECT_EQ(c.mcp.servers[0].command, "npx");
       }},
      {"mcp.servers", json::array(), [](const Config& c) { EXPECT_TRUE(c.mcp.servers.empty()); },
       [](Config& c) { c.mcp.servers = {{"fs", "npx", {}, {}}}; }},
      {"models.stt_provider", "whisper",
       [](const Config& c) {
         EXPECT_EQ(c.models.stt_provider, "whisper");
         EXPECT_EQ(c.models.stt_model, "ggml-base.bin");
       },
       [](Config& c) { c.models.stt_model = "ggml-base.bin"; }},
      {"models.stt_provider", "deepgram",
       [](const Config& c) { EXPECT_EQ(c.models.stt_model, "nova-2"); },
       [](Config& c) { c.models.stt_provider = "volcengine", c.models.stt_model = "volc.seedasr.sauc.concurrent"; }},
      {"models.stt_provider", "volcengine",
       [](const Config& c) { EXPECT_EQ(c.models.stt_model, "volc.seedasr.sauc.duration"); }},
      {"models.stt_provider", "sherpa", [](const Config& c) { EXPECT_EQ(c.models.stt_model, "sense-voice"); }},
      {"models.stt_model", " Base ", [](const Config& c) { EXPECT_EQ(c.models.stt_model, "base"); },
       [](Config& c) { c.models.stt_provider = "whisper"; }},
      {"models.stt_model", "ggml-small.bin", [](const Config& c) { EXPECT_EQ(c.models.stt_model, "small"); },
       [](Config& c) { c.models.stt_provider = "whisper"; }},
      {"models.stt_model", " nova-3 ", [](const Config& c) { EXPECT_EQ(c.models.stt_model, "nova-3"); }},
      // The Sherpa catalogue's id matching: the stored value is the catalogue id.
      {"models.stt_model", " Sense_Voice ", [](const Config& c) { EXPECT_EQ(c.models.stt_model, "sense-voice"); },
       [](Config& c) { c.models.stt_provider = "sherpa"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = " + c.value.dump().substr(0, 60));
    Config start;
    if (c.before) c.before(start);
    f.set_live(start);
    size_t events = f.changed_events();
    auto reply = f.set(c.key, c.value);
    ASSERT_TRUE(reply) << reply.error();
    Config now = f.live();
    c.check(now);
    EXPECT_EQ(*reply, json::parse(*cfg::to_json_string(now)));
    EXPECT_EQ(f.file(), cfg::to_toml(now));
    EXPECT_EQ(f.changed_events(), events + 1);
  }
}

struct Refused {
  const char* key;
  json value;
  const char* error;
  std::function<void(Config&)> before = nullptr;
};

TEST_F(ConfigSet, RefusalsChangeNothing) {
  const Refused cases[] = {
      {"window.capture_protection", false, "unknown or read-only config key \"window.capture_protection\""},
      {"models.llm_provider", "openai", "unknown or read-only config key \"models.llm_provider\""},
      {"providers.order", json::array(), "unknown or read-only config key \"providers.order\""},
      {"App.appearance", "dark", "unknown or read-only config key \"App.appearance\""},
      {"agents.codex.model", "x", "unknown or read-only config key \"agents.codex.model\""},
      {"prompts.other", "x", "unknown or read-only config key \"prompts.other\""},
      {"app.onboarding_done", 1, "app.onboarding_done must be a bool"},
      {"app.appearance", 1, "app.appearance must be a string"},
      {"app.appearance", " dark", "unknown appearance \" dark\""},
      {"app.main_language", "ZH", "unknown language \"ZH\""},
      {"app.main_language", false, "app.main_language must be a string"},
      {"app.accent", "#abcdeg", "app.accent must be a #rrggbb color"},
      {"app.accent", "abcdef1", "app.accent must be a #rrggbb color"},
      {"app.accent", "#abc", "app.accent must be a #rrggbb color"},
      {"app.accent", 7, "app.accent must be a string"},
      {"window.bar_x", "1", "window position must be a number or null"},
      {"window.opacity", "1", "window.opacity must be a number"},
      {"window.opacity", 0.09, "window.opacity must be between 0.1 and 1.0"},
      {"window.opacity", 1.01, "window.opacity must be between 0.1 and 1.0"},
      {"window.bar_locked", "yes", "window.bar_locked must be a bool"},
      {"window.backgroundless", 0, "window.backgroundless must be a bool"},
      {"recording.auto_screenshots", nullptr, "recording.auto_screenshots must be a bool"},
      {"recording.fps", 4.0, "recording.fps must be a number"},
      {"recording.fps", -4, "recording.fps must be a number"},
      {"recording.fps", 3, "unknown fps 3"},
      {"recording.summary_prompt", 1, "recording.summary_prompt must be a string"},
      {"recording.listen_auto_answer", "t", "recording.listen_auto_answer must be a bool"},
      {"recording.listen_mode", "Auto", "请选择自动监听、手动实时或手动准确"},
      {"recording.listen_mode", 1, "recording.listen_mode must be a string"},
      {"recording.listen_answer_prompt", " " + std::string(20000, 'a'), "语音回答提示词不能超过20000个字符"},
      {"recording.interview_instructions", 5, "recording.listen_answer_prompt must be a string"},
      {"recording.listen_active_prompt_id", "b:concise", "领域不存在，请重新选择。"},
      {"recording.listen_active_prompt_id", 1, "领域标识必须是字符串"},
      {"mouse_bindings.xbutton1", "Capture", "侧键动作只支持不绑定或全屏截图。"},
      {"mouse_bindings.xbutton1", true, "侧键动作只支持不绑定或全屏截图。"},
      {"models.stt_provider", "Whisper", "unknown STT provider \"Whisper\""},
      {"models.stt_provider", 1, "models.stt_provider must be a string"},
      {"models.stt_model", "", "STT model must not be empty"},
      {"models.stt_model", "large", "unknown Whisper model \"large\"", [](Config& c) { c.models.stt_provider = "whisper"; }},
      {"models.stt_model", "x", "unknown Sherpa model \"x\"", [](Config& c) { c.models.stt_provider = "sherpa"; }},
      {"models.stt_model", "x", "请选择豆包流式语音识别2.0的小时或并发资源",
       [](Config& c) { c.models.stt_provider = "volcengine"; }},
      {"compat.name", std::string(161, 'n'), "供应商名称长度须为 1–160 个 UTF-8 字节。"},
      {"compat.name", 1, "compat.name must be a string"},
      {"compat.base_url", "ftp://host/v1", "compat.base_url must be an http(s):// URL"},
      {"compat.base_url", 1, "compat.base_url must be a string"},
      {"compat.api_mode", " Chat ", "unknown compatible API mode \"Chat\""},
      {"vision.provider", "anthropic", "unknown vision provider \"anthropic\""},
      {"vision.provider", 1, "vision.provider must be a string"},
      {"vision.models.", "m", "unknown vision provider \"\""},
      {"vision.models.ollama", "m", "unknown vision provider \"ollama\""},
      {"vision.models.openai", 1, "vision.models.* must be a string"},
      {"memory.enabled", "1", "memory.enabled expects a boolean"},
      {"memory.enabled", true, "memory.provider and memory.model must be set before enabling memory",
       [](Config& c) { c.memory.provider = "openai"; }},
      {"memory.provider", " codex ", "memory provider \"codex\" is an agent CLI — agent CLIs can't serve memory hooks"},
      {"memory.provider", "nope", "unknown memory provider \"nope\""},
      {"memory.provider", "", "memory.provider must be set while memory is enabled",
       [](Config& c) { c.memory = {true, "openai", "m"}; }},
      {"memory.model", "", "memory.model must be set while memory is enabled",
       [](Config& c) { c.memory = {true, "openai", "m"}; }},
      {"memory.model", std::string(129, 'm'), "memory.model must be 128 characters or fewer"},
      {"memory.model", 1, "memory.model expects a string"},
      {"prompts.screenshot", std::string(20001, 's'), "截图识别要求最多20000字"},
      {"prompts.screenshot", 1, "截图识别要求无效"},
      {"prompts.custom", json::array({{{"id", "u:a"}, {"name", "A"}, {"text", "t"}},
                                       {{"id", " u:a "}, {"name", "B"}, {"text", "t"}}}),
       "duplicate preset id \"u:a\""},
      {"prompts.custom", json::array({{{"id", "b:concise"}, {"name", "A"}, {"text", "t"}}}),
       "preset id \"b:concise\" collides with a built-in"},
      {"agents.workdir", 1, "agents.workdir must be a string"},
      {"agents.claude.command", "c", "unknown agent id \"claude\""},
      {"agents.codex.command", 1, "agents.codex.command must be a string"},
      {"agents.codex.extra_args", "--a", "agents.codex.extra_args must be an array of strings"},
      {"agents.codex.extra_args", json::array({"--a", 1}), "agents.codex.extra_args entries must be strings"},
      {"mcp.servers", json::array({{{"name", "Bad Name"}, {"command", "x"}}}),
       "invalid mcp server name \"Bad Name\" — 1–32 chars of a-z, 0-9, '-'"},
      {"mcp.servers", json::array({{{"name", "a"}, {"command", "x"}}, {{"name", " a "}, {"command", "y"}}}),
       "duplicate mcp server name \"a\""},
      {"hotkeys.no_such_action", "Ctrl+K", "unknown hotkey action \"no_such_action\""},
      {"hotkeys.start_listen", 1, "hotkey binding must be a string"},
      {"hotkeys.start_listen", "Ctrl++", "accelerator \"Ctrl++\" doesn't parse"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = " + c.value.dump().substr(0, 60));
    Config start;
    if (c.before) c.before(start);
    f.set_live(start);
    auto reply = f.set(c.key, c.value);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), c.error);
    EXPECT_EQ(f.live(), start);
  }
  EXPECT_EQ(f.file(), "");
  EXPECT_EQ(f.changed_events(), 0u);
}

TEST_F(ConfigSet, ListReadersRefuseWithTheirReason) {
  auto reply = f.set("prompts.custom", json{{"id", "u:a"}});
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().starts_with("prompts.custom must be an array of presets: ")) << reply.error();
  reply = f.set("prompts.custom", json::array({json::array({"u:a", "A"})}));
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().starts_with("prompts.custom must be an array of presets: invalid length 2")) << reply.error();
  reply = f.set("mcp.servers", json::array({{{"command", "x"}}}));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "mcp.servers must be an array of servers: missing field `name`");

  // The count is checked before any element.
  json many = json::array();
  for (int i = 0; i < 17; ++i) many.push_back({{"name", "BAD"}, {"command", ""}});
  reply = f.set("mcp.servers", many);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "at most 16 mcp servers");
}

TEST_F(ConfigSet, ArgumentErrorsComeFromTheDispatcher) {
  auto reply = f.app.invoke("config_set", {{"key", "app.appearance"}});
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().starts_with("invalid args `value` for command `config_set`")) << reply.error();
  reply = f.app.invoke("config_set", {{"key", 1}, {"value", "dark"}});
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().starts_with("invalid args `key` for command `config_set`")) << reply.error();
}

TEST_F(ConfigSet, CompatEndpointChangesClearDependentChoices) {
  Config start;
  start.compat.base_url = "https://a.example/v1";
  start.vision.models["compatible"] = "vis";
  start.memory = {true, "compatible", "mem"};
  f.set_live(start);

  // Trailing slashes are the same endpoint.
  ASSERT_TRUE(f.set("compat.base_url", "https://a.example/v1//"));
  EXPECT_EQ(f.live().vision.models.at("compatible"), "vis");
  EXPECT_TRUE(f.live().memory.enabled);

  ASSERT_TRUE(f.set("compat.base_url", "https://b.example/v1"));
  Config now = f.live();
  EXPECT_FALSE(now.vision.models.contains("compatible"));
  EXPECT_FALSE(now.memory.enabled);
  EXPECT_EQ(now.memory.model, "");
  EXPECT_EQ(now.memory.provider, "compatible");
}

TEST_F(ConfigSet, CompatKeysMirrorIntoTheActiveProfile) {
  Config start;
  cfg::CompatProfile p;
  p.id = "p1";
  p.name = "Old";
  p.base_url = "https://a.example/v1";
  start.compat.profiles = {p};
  start.compat.active_profile_id = "p1";
  start.compat.base_url = p.base_url;
  f.set_live(start);

  ASSERT_TRUE(f.set("compat.name", " New "));
  ASSERT_TRUE(f.set("compat.api_mode", "anthropic"));
  ASSERT_TRUE(f.set("compat.base_url", " https://b.example/v1/ "));
  Config now = f.live();
  const auto& mirrored = now.compat.profiles[0];
  EXPECT_EQ(mirrored.name, "New");
  EXPECT_EQ(mirrored.api_mode, "anthropic");
  EXPECT_EQ(mirrored.base_url, now.compat.base_url);
  EXPECT_EQ(mirrored.base_url, "https://b.example/v1");

  // The profile's own validation speaks for the active connection.
  auto refused = f.set("compat.base_url", "https://user:pw@b.example/v1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(f.live().compat.profiles[0].base_url, "https://b.example/v1");
}

TEST_F(ConfigSet, AFailedSaveLeavesEverythingAsItWas) {
  ASSERT_TRUE(f.set("app.appearance", "dark"));
  std::string before_file = f.file();
  auto before_get = f.app.invoke("config_get");
  size_t events = f.changed_events();

  f.break_saves();
  auto reply = f.set("app.appearance", "light");
  ASSERT_FALSE(reply);
  EXPECT_FALSE(reply.error().empty());
  f.break_saves(false);
  EXPECT_EQ(f.live().app.appearance, "dark");
  EXPECT_EQ(f.file(), before_file);
  EXPECT_EQ(f.app.invoke("config_get"), before_get);
  EXPECT_EQ(f.changed_events(), events);
}

TEST_F(ConfigSet, ConcurrentChangesEndOnWhatTheFileHolds) {
  std::vector<std::future<base::Result<json>>> replies;
  for (int i = 1; i <= 10; ++i) {
    replies.push_back(std::async(std::launch::async, [this, i] { return f.set("window.opacity", i / 10.0); }));
  }
  for (auto& r : replies) ASSERT_TRUE(r.get());
  Config now = f.live();
  EXPECT_EQ(f.file(), cfg::to_toml(now));
  // However the announcements interleave, the last one sent is the saved state.
  EXPECT_EQ(f.app.shell.events_named("config:changed").back().text, *cfg::to_json_string(now));
}

TEST_F(ConfigSet, ConfigGetCarriesTheChangedDocument) {
  ASSERT_TRUE(f.set("window.opacity", 0.5));
  auto event = f.app.shell.events_named("config:changed").back();
  EXPECT_EQ(*f.app.invoke("config_get"), event.payload);
  EXPECT_EQ(event.text, *cfg::to_json_string(f.live()));
}

TEST_F(ConfigSet, SignedInSpeechIsTheServers) {
  platform::Session hosted;
  hosted.base_url = "https://hosted.example";
  platform::replace_session(hosted);
  struct Reset {
    ~Reset() { platform::replace_session({}); }
  } reset;
  for (auto [key, value] : {std::pair<const char*, json>{"models.stt_provider", "deepgram"},
                            {"models.stt_provider", " volcengine"},
                            {"models.stt_model", "volc.seedasr.sauc.concurrent"},
                            {"models.stt_model", 1}}) {
    auto reply = f.set(key, value);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "语音服务由服务器统一配置");
  }
  ASSERT_TRUE(f.set("models.stt_provider", "volcengine"));
  ASSERT_TRUE(f.set("models.stt_model", "volc.seedasr.sauc.duration"));
  EXPECT_EQ(f.live().models.stt_model, "volc.seedasr.sauc.duration");
}

TEST_F(ConfigSet, SideEffectsFollowTheSave) {
  f.app.services.clear_calls();
  ASSERT_TRUE(f.set("mouse_bindings.xbutton2", "capture"));
  EXPECT_EQ(f.s.side_buttons->enabled_mask.load(), 2);
  ASSERT_TRUE(f.set("models.stt_model", "nova-3"));
  auto calls = f.app.services.calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "refresh_tray_menu"), 2);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "listen::refresh_voice_status"), 1) << ::testing::PrintToString(calls);
}

TEST_F(ConfigSet, FrameRateChangesRestartARunningCapture) {
  using Source = testing::FakeCapture::Source;
  using Kind = testing::FakeCapture::Kind;
  ASSERT_TRUE(f.set("recording.fps", 8));  // no capture running: only saved
  EXPECT_TRUE(f.capture->calls.empty());

  f.capture->running = Source{Kind::Display, 1, std::nullopt, std::nullopt, 1, 1};
  ASSERT_TRUE(f.set("recording.fps", 8));  // unchanged: no restart
  EXPECT_TRUE(f.capture->calls.empty());

  ASSERT_TRUE(f.set("recording.fps", 2));  // no target: the primary display
  EXPECT_EQ(f.capture->calls, (std::vector<std::string>{"stop", "start display:0"}));

  f.capture->calls.clear();
  f.capture->running = Source{Kind::Window, 9, CaptureTarget{"window", "Old"}, "w:9", 5, 5};
  ASSERT_TRUE(f.set("recording.fps", 4));  // a pick: resolved again, pick kept
  EXPECT_EQ(f.capture->calls, (std::vector<std::string>{"stop", "start window:99"}));
  EXPECT_EQ(f.capture->started.back().pick_id, "w:9");

  f.capture->calls.clear();
  f.capture->running = Source{Kind::Window, 7, CaptureTarget{"window", "Kept"}, std::nullopt, 5, 5};
  ASSERT_TRUE(f.set("recording.fps", 8));  // a target without a pick: as recorded
  EXPECT_EQ(f.capture->calls, (std::vector<std::string>{"stop", "start window:7"}));

  base::log::Capture logs;
  f.capture->calls.clear();
  f.capture->fail_source = "display gone";
  f.capture->running = Source{Kind::Display, 1, std::nullopt, std::nullopt, 1, 1};
  auto reply = f.set("recording.fps", 2);
  ASSERT_TRUE(reply);  // the change stands, the old capture goes on
  EXPECT_TRUE(f.capture->calls.empty());
  EXPECT_TRUE(logs.contains("capture: restart source failed: display gone"));
}

TEST_F(ConfigSet, OnboardingChangeReconcilesTheGateOnTheMainThread) {
  ASSERT_TRUE(f.set("app.onboarding_done", true));
  EXPECT_EQ(f.app.shell.drain(), 1u);
  ASSERT_TRUE(f.set("app.onboarding_done", true));  // unchanged: no hop
  EXPECT_EQ(f.app.shell.drain(), 0u);

  base::log::Capture logs;
  f.app.shell.set_fail_posting(true);
  ASSERT_TRUE(f.set("app.onboarding_done", false));
  EXPECT_TRUE(logs.contains("config_set: main-thread hop failed: main thread unavailable"));
  EXPECT_FALSE(f.live().app.onboarding_done);
}

}  // namespace
}  // namespace nelvo::commands::config
