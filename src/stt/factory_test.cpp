#include "stt/factory.hpp"

#include <gtest/gtest.h>

namespace nelvo::stt {
namespace {

ModelLookups scripted(bool cli, std::vector<std::string> installed, bool sherpa_known, bool sherpa_installed) {
  ModelLookups m;
  m.find_whisper_cli = [cli](const std::optional<std::filesystem::path>&) -> std::optional<std::filesystem::path> {
    if (cli) return std::filesystem::path("/usr/bin/whisper-cli");
    return std::nullopt;
  };
  m.resolve_model_file = [](const std::string& model) -> base::Result<std::string> {
    if (model == "tiny") return std::string("ggml-tiny.bin");
    return base::err("invalid whisper model name: " + model);
  };
  m.installed_models = [installed] { return installed; };
  m.sherpa_stt_model_exists = [sherpa_known](const std::string&) { return sherpa_known; };
  m.sherpa_stt_model_installed = [sherpa_installed](const std::filesystem::path&, const std::string&) {
    return sherpa_installed;
  };
  return m;
}

TEST(SttFactory, Readiness) {
  const char* duration = "volc.seedasr.sauc.duration";
  struct Case {
    std::string name;
    std::optional<std::string> key;
    std::string model;
    ModelLookups models;
    std::optional<std::string> message;
  } cases[] = {
      {"sherpa", std::nullopt, "x", scripted(true, {}, false, false),
       "configured Sherpa model was not found; choose an installed model in Settings"},
      {"sherpa", std::nullopt, "sense-voice", scripted(true, {}, true, false),
       "the SenseVoice model is not downloaded; download it in Settings"},
      // Both catalogue checks pass: readiness says what start says.
      {"sherpa", std::nullopt, "sense-voice", scripted(true, {}, true, true),
       "此版本通过服务端提供语音识别，请登录平台账号"},
      {"whisper", std::nullopt, "tiny", scripted(false, {"ggml-tiny.bin"}, false, false),
       "whisper-cli was not found; install it and try again"},
      {"whisper", std::nullopt, "tiny", scripted(true, {"ggml-base.bin"}, false, false),
       "configured Whisper model was not found; choose an installed model in Settings"},
      {"whisper", std::nullopt, "huge", scripted(true, {"ggml-tiny.bin"}, false, false),
       "configured Whisper model was not found; choose an installed model in Settings"},
      {"whisper", std::nullopt, "tiny", scripted(true, {"ggml-tiny.bin"}, false, false), std::nullopt},
      {"deepgram", std::nullopt, "nova", {}, "Speech-to-text provider is not configured"},
      {"deepgram", "   ", "nova", {}, std::nullopt},
      {"volcengine", "   ", duration, {}, "请先配置火山引擎语音识别API Key"},
      {"volcengine", std::nullopt, duration, {}, "请先配置火山引擎语音识别API Key"},
      {"volcengine", "k", "", {}, "请选择豆包流式语音识别2.0的小时或并发资源"},
      {"volcengine", "k", " volc.seedasr.sauc.concurrent ", {}, "请选择豆包流式语音识别2.0的小时或并发资源"},
      {"volcengine", "k", "volc.seedasr.sauc.concurrent", {}, std::nullopt},
      {"Deepgram", std::nullopt, "", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(provider_setup_error(c.name, c.key, c.model, std::nullopt, "/nowhere", c.models), c.message)
        << c.name << " " << c.model;
  }
}

TEST(SttFactory, CreateProvider) {
  ProviderContext ctx;
  ctx.endpoints.deepgram = "ws://127.0.0.1:1/v1/listen";
  struct Case {
    std::string name;
    std::optional<std::string> key;
    std::optional<std::string> error;
  } cases[] = {
      {"Deepgram", "k", "unsupported STT provider: Deepgram"},
      {"deepgram", std::nullopt, "Deepgram API key is not configured"},
      {"deepgram", "", std::nullopt},  // an empty key is judged later
      {"volcengine", std::nullopt, "请先配置火山引擎语音识别API Key"},
      {"volcengine", "k", std::nullopt},
      {"sherpa", "k", "此版本通过服务端提供语音识别，请登录平台账号"},
      {"whisper", std::nullopt, std::nullopt},
      {"other", std::nullopt, "unsupported STT provider: other"},
  };
  for (const auto& c : cases) {
    auto p = create_provider(c.name, c.key, "m", 0, std::nullopt, false, ctx);
    EXPECT_EQ(p ? std::nullopt : std::optional<std::string>(p.error()), c.error) << c.name;
  }
  // Without a whisper-cli, start refuses.
  auto w = create_provider("whisper", std::nullopt, "tiny", 0, std::nullopt, true, ctx);
  ASSERT_TRUE(w);
  auto started = (*w)->start([](TranscriptSegment) {}, [](std::string) {});
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "whisper-cli was not found; install it and try again");
}

TEST(SttFactory, HostedStreamUrl) {
  EXPECT_EQ(hosted_stream_url("https://h.example/api"), "wss://h.example/api/v1/speech/stream");
  EXPECT_EQ(hosted_stream_url("http://127.0.0.1:9/"), "ws://127.0.0.1:9//v1/speech/stream");
  ProviderContext ctx;
  ctx.hosted_base = "http://127.0.0.1:4000";
  auto p = create_provider("volcengine", "t", "", 1, std::nullopt, false, ctx);
  ASSERT_TRUE(p);
  EXPECT_EQ(dynamic_cast<volcengine::VolcengineProvider&>(**p).endpoint(), "ws://127.0.0.1:4000/v1/speech/stream");
  ctx.hosted_base.clear();
  auto direct = create_provider("volcengine", "t", "", 1, std::nullopt, false, ctx);
  EXPECT_EQ(dynamic_cast<volcengine::VolcengineProvider&>(**direct).endpoint(), ctx.endpoints.volcengine);
}

TEST(SttFactory, ProvidersIdleBeforeStart) {
  ProviderContext ctx;
  for (const char* name : {"deepgram", "volcengine", "whisper"}) {
    auto p = create_provider(name, "k", "", 0, std::nullopt, false, ctx);
    ASSERT_TRUE(p) << name;
    EXPECT_FALSE((*p)->push_audio({})) << name;
    (*p)->stop();  // harmless before start
    EXPECT_FALSE((*p)->push_audio({})) << name;
  }
  // Volcengine's start refusals.
  volcengine::VolcengineProvider bad_resource("k", "volc.other", "ws://127.0.0.1:1", false, 0);
  EXPECT_EQ(bad_resource.start({}, {}).error(), "Select a supported Volcengine streaming ASR 2.0 resource");
  volcengine::VolcengineProvider blank_key("  ", "", "ws://127.0.0.1:1", false, 0);
  EXPECT_EQ(blank_key.start({}, {}).error(), "Volcengine API key is missing or invalid");
  volcengine::VolcengineProvider lf_key("a\nb", "", "ws://127.0.0.1:1", false, 0);
  EXPECT_EQ(lf_key.start({}, {}).error(), "Volcengine API key is missing or invalid");
}

}  // namespace
}  // namespace nelvo::stt
