#include "account/speech/whisper.hpp"

#include <condition_variable>
#include <mutex>

#include "stt/whisper.hpp"
#include "stt/whisper_files.hpp"

namespace nelvo::account::speech {
namespace {
namespace fs = std::filesystem;

constexpr uint64_t kPieceMs = stt::whisper::kPieceSamples * 1000 / 16'000;

struct Files {
  fs::path cli;
  fs::path dir;  // the voice folder
  std::string model;
};

// What the client's worker hands over, collected by the connection's thread.
struct Inbox {
  std::mutex m;
  std::vector<Utterance> ready;
  std::optional<std::string> error;
  std::function<void()> wake;
};

class WhisperDecoder final : public Decoder {
 public:
  explicit WhisperDecoder(const Files& files) {
    stt::whisper::Setup setup;
    setup.resolve_model_file = [model = files.model](const std::string&) -> base::Result<std::string> { return model; };
    setup.models_root = files.dir / "models";
    setup.tmp_dir = files.dir / "tmp";
    client_ = std::make_unique<stt::whisper::WhisperCliProvider>(files.model, files.cli, 1, false, std::move(setup));
  }
  ~WhisperDecoder() override {
    if (client_) client_->stop();
  }

  base::Result<void> start() {
    auto inbox = inbox_;
    return client_->start(
        [inbox](stt::TranscriptSegment s) {
          uint64_t start = s.start_ms.value_or(0);
          std::function<void()> wake;
          {
            std::lock_guard lock(inbox->m);
            inbox->ready.push_back({std::move(s.text), start, start + kPieceMs, true});
            wake = inbox->wake;
          }
          if (wake) wake();
        },
        [inbox](std::string e) {
          std::function<void()> wake;
          {
            std::lock_guard lock(inbox->m);
            if (!inbox->error) inbox->error = std::move(e);
            wake = inbox->wake;
          }
          if (wake) wake();
        });
  }

  base::Result<std::vector<Utterance>> feed(std::span<const int16_t> samples) override {
    if (!samples.empty()) {
      fed_ += samples.size();
      client_->push_audio({std::vector<int16_t>(samples.begin(), samples.end()), 16'000, 1});
    }
    return collect();
  }

  base::Result<std::vector<Utterance>> finish() override {
    // The last piece, filled with silence, is heard too.
    if (size_t partial = fed_ % stt::whisper::kPieceSamples) {
      client_->push_audio({std::vector<int16_t>(stt::whisper::kPieceSamples - partial, 0), 16'000, 1});
    }
    client_->finish();
    return collect();
  }

  void on_results(std::function<void()> wake) override {
    std::lock_guard lock(inbox_->m);
    inbox_->wake = std::move(wake);
  }

 private:
  base::Result<std::vector<Utterance>> collect() {
    std::lock_guard lock(inbox_->m);
    if (inbox_->error) return base::err(*inbox_->error);
    return std::exchange(inbox_->ready, {});
  }

  std::unique_ptr<stt::whisper::WhisperCliProvider> client_;
  std::shared_ptr<Inbox> inbox_ = std::make_shared<Inbox>();
  uint64_t fed_ = 0;
};

class WhisperRecognizer final : public Recognizer {
 public:
  explicit WhisperRecognizer(Files files) : files_(std::move(files)) {}

  base::Result<std::unique_ptr<Decoder>> open() override {
    auto decoder = std::make_unique<WhisperDecoder>(files_);
    if (auto started = decoder->start(); !started) return std::unexpected(started.error());
    return std::unique_ptr<Decoder>(std::move(decoder));
  }

  base::Result<std::string> recognize(std::span<const int16_t> samples, const base::CancellationToken& token) override {
    auto decoder = open();
    if (!decoder) return std::unexpected(decoder.error());
    std::string text;
    auto add = [&](const std::vector<Utterance>& said) {
      for (const auto& u : said) text += (text.empty() ? "" : " ") + u.text;
    };
    constexpr size_t kStep = stt::whisper::kPieceSamples;
    for (size_t at = 0; at < samples.size(); at += kStep) {
      if (token.is_cancelled()) return base::err("cancelled");
      auto said = (*decoder)->feed(samples.subspan(at, std::min(kStep, samples.size() - at)));
      if (!said) return std::unexpected(said.error());
      add(*said);
    }
    auto rest = (*decoder)->finish();
    if (!rest) return std::unexpected(rest.error());
    add(*rest);
    return text;
  }

 private:
  Files files_;
};

}  // namespace

WhisperFolder look_in_whisper_folder(const fs::path& whisper_dir) {
  WhisperFolder out;
  if (auto cli = stt::whisper::find_whisper_cli(std::nullopt, whisper_dir)) out.cli = cli->path;
  out.models = stt::whisper::installed_models(whisper_dir / "models");
  return out;
}

base::Result<std::shared_ptr<Recognizer>> make_whisper(const SpeechSettings& settings) {
  auto folder = look_in_whisper_folder(settings.whisper_dir);
  if (!folder.cli) return base::err("whisper-cli 未找到：请放在 " + (settings.whisper_dir / "bin").string() + " 或 PATH 中");
  if (settings.whisper_model.empty() ||
      std::find(folder.models.begin(), folder.models.end(), settings.whisper_model) == folder.models.end()) {
    return base::err("Whisper 模型未找到：" + (settings.whisper_dir / "models" / settings.whisper_model).string());
  }
  return std::shared_ptr<Recognizer>(std::make_shared<WhisperRecognizer>(Files{*folder.cli, settings.whisper_dir, settings.whisper_model}));
}

}  // namespace nelvo::account::speech
