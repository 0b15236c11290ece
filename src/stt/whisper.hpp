#pragma once
// Local transcription with the outside program whisper-cli: pushed audio is cut
// into 3-second pieces, quiet pieces are skipped, and each other piece is
// written to a temporary WAV file and transcribed by one whisper-cli run.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "base/thread.hpp"
#include "stt/mod.hpp"
#include "sys/process.hpp"

namespace nelvo::stt::whisper {

inline constexpr size_t kPieceSamples = 48'000;
inline constexpr size_t kOutputLimit = 1'048'576;

// What the provider needs from the Whisper model store and the account.
struct Setup {
  // voice_models::resolve_model_file: a catalogue file name, or the error text.
  std::function<base::Result<std::string>(const std::string&)> resolve_model_file;
  // The Whisper models root (the Whisper home's "models" folder).
  std::filesystem::path models_root;
  // Where the temporary pieces go: the account directory's "tmp".
  std::filesystem::path tmp_dir;
  // The Sherpa "speaker-id" embedding model, when installed.
  std::optional<std::filesystem::path> speaker_model;
  std::chrono::milliseconds poll{20};
  // Starts the thread that reads whisper-cli's output; tests make it fail.
  std::function<base::Result<base::Thread>(std::move_only_function<void()>)> start_reader =
      [](std::move_only_function<void()> body) { return base::Thread::spawn(std::move(body)); };
};

// The running whisper-cli, shared by the provider, its worker and the reader.
struct ChildSlot {
  std::mutex m;
  std::optional<sys::Process> process;
};

// The 44-byte header and the samples of one piece.
std::string piece_wav(std::span<const int16_t> samples);
// Root mean square of the samples, each divided by 32768.
double loudness(std::span<const int16_t> samples);
// True for output that means "nothing was said".
bool is_blank_output(const std::string& trimmed);

class WhisperCliProvider final : public SttProvider {
 public:
  WhisperCliProvider(std::string model, std::optional<std::filesystem::path> whisper_cli, uint8_t source,
                     bool labelling, Setup setup);
  ~WhisperCliProvider() override;
  base::Result<void> start(SegmentCallback on_segment, ErrorCallback on_error) override;
  bool push_audio(AudioChunk chunk) override;
  void stop() override;
  // Ends the audio and waits until every whole piece pushed so far is transcribed.
  void finish();

  const std::optional<std::filesystem::path>& whisper_cli() const { return whisper_cli_; }

 private:
  std::unique_ptr<AudioSender> sender_;
  std::string model_;
  std::optional<std::filesystem::path> whisper_cli_;
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<ChildSlot> child_ = std::make_shared<ChildSlot>();
  base::Thread worker_;
  uint8_t source_;
  bool labelling_;
  Setup setup_;
};

}  // namespace nelvo::stt::whisper
