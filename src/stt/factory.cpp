#include "stt/factory.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace nelvo::stt {

namespace {

constexpr const char* kSherpaRefused = "此版本通过服务端提供语音识别，请登录平台账号";
constexpr const char* kVolcengineKey = "请先配置火山引擎语音识别API Key";
constexpr const char* kNoWhisperCli = "whisper-cli was not found; install it and try again";

void replace_first(std::string& s, const std::string& from, const std::string& to) {
  auto at = s.find(from);
  if (at != std::string::npos) s.replace(at, from.size(), to);
}

std::optional<std::filesystem::path> find_cli(const ModelLookups& models,
                                              const std::optional<std::filesystem::path>& side_path) {
  return models.find_whisper_cli ? models.find_whisper_cli(side_path) : std::nullopt;
}

}  // namespace

std::string hosted_stream_url(const std::string& base_url) {
  std::string url = base_url;
  replace_first(url, "https://", "wss://");
  replace_first(url, "http://", "ws://");
  return url + "/v1/speech/stream";
}

base::Result<std::unique_ptr<SttProvider>> create_provider(const std::string& name, const std::optional<std::string>& key,
                                                           std::string model, uint8_t source,
                                                           const std::optional<std::filesystem::path>& whisper_side_path,
                                                           bool speaker_labelling, const ProviderContext& context) {
  using Out = base::Result<std::unique_ptr<SttProvider>>;
  if (name == "whisper") {
    const auto& m = context.models;
    whisper::Setup setup{m.resolve_model_file, m.whisper_models_root ? m.whisper_models_root() : std::filesystem::path{},
                         context.account_dir / "tmp", m.speaker_model_path ? m.speaker_model_path() : std::nullopt,
                         context.whisper_poll};
    return Out(std::make_unique<whisper::WhisperCliProvider>(std::move(model), find_cli(m, whisper_side_path), source,
                                                             speaker_labelling, std::move(setup)));
  }
  if (name == "deepgram") {
    if (!key) return base::err("Deepgram API key is not configured");
    return Out(std::make_unique<deepgram::DeepgramProvider>(*key, std::move(model), context.endpoints.deepgram, source,
                                                            context.deepgram_timing, context.endpoints.ca_file));
  }
  if (name == "volcengine") {
    if (!key) return base::err(kVolcengineKey);
    const bool hosted = !context.hosted_base.empty();
    std::string endpoint = hosted ? hosted_stream_url(context.hosted_base) : context.endpoints.volcengine;
    return Out(std::make_unique<volcengine::VolcengineProvider>(*key, std::move(model), std::move(endpoint), hosted,
                                                                source, context.volcengine_timing,
                                                                context.endpoints.ca_file));
  }
  if (name == "sherpa") return base::err(kSherpaRefused);
  return base::err("unsupported STT provider: " + name);
}

std::optional<std::string> provider_setup_error(const std::string& name, const std::optional<std::string>& key,
                                                const std::string& model,
                                                const std::optional<std::filesystem::path>& whisper_side_path,
                                                const std::filesystem::path& sherpa_models_dir,
                                                const ModelLookups& models) {
  if (name == "sherpa") {
    if (!models.sherpa_stt_model_exists || !models.sherpa_stt_model_exists(model)) {
      return "configured Sherpa model was not found; choose an installed model in Settings";
    }
    if (!models.sherpa_stt_model_installed || !models.sherpa_stt_model_installed(sherpa_models_dir, model)) {
      return "the SenseVoice model is not downloaded; download it in Settings";
    }
    // Recognition with Sherpa is served by the hosted service only: readiness
    // says what start would say, so a refresh does not clear start's error.
    return kSherpaRefused;
  }
  if (name == "whisper") {
    if (!find_cli(models, whisper_side_path)) return kNoWhisperCli;
    auto file = models.resolve_model_file ? models.resolve_model_file(model) : base::Result<std::string>(base::err(""));
    std::vector<std::string> installed = models.installed_models ? models.installed_models() : std::vector<std::string>{};
    if (!file || std::find(installed.begin(), installed.end(), *file) == installed.end()) {
      return "configured Whisper model was not found; choose an installed model in Settings";
    }
    return std::nullopt;
  }
  if (name == "deepgram") {
    if (!key) return "Speech-to-text provider is not configured";
    return std::nullopt;
  }
  if (name == "volcengine") {
    if (!key || base::text::is_blank(*key)) return kVolcengineKey;
    if (model != volcengine::kDurationResource && model != volcengine::kConcurrentResource) {
      return "请选择豆包流式语音识别2.0的小时或并发资源";
    }
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace nelvo::stt
