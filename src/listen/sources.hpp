#pragma once
// The two audio sources of a listen session (0 microphone, 1 system audio).
// Each started source gets an unbounded chunk channel and a worker thread that
// records its chunks into the session recording and feeds its own speech
// provider; the provider's segment callback rebases segments onto the
// recording, drops microphone echoes and feeds the transcript assembler.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/mod.hpp"
#include "base/result.hpp"
#include "base/thread.hpp"
#include "listen/mod.hpp"
#include "stt/mod.hpp"

namespace nelvo::listen {

// Where sources and providers come from: PulseAudio and the speech factory in
// the program, scripted fakes in tests.
struct Backend {
  std::function<std::unique_ptr<audio::AudioSource>()> microphone;
  std::function<std::unique_ptr<audio::AudioSource>()> system_audio;
  std::function<base::Result<std::unique_ptr<stt::SttProvider>>(
      const std::string& provider, const std::optional<std::string>& key, const std::string& model, uint8_t source,
      const std::optional<std::filesystem::path>& whisper_cli)>
      create_provider;
};

// "The microphone stopped working" / "System audio capture stopped working".
const char* death_text(uint8_t source);

struct StartContext {
  const config::Config& config;
  std::vector<base::Thread>& workers;
  std::shared_ptr<ListenRuntime> runtime;
  Flag paused;
  std::string provider;
  std::optional<std::string> key;
  std::string model;
  std::optional<std::filesystem::path> whisper_cli;
  std::shared_ptr<SharedAssembler> assembler;
  std::shared_ptr<EchoHistory> echo;
  Flag stop;
  const Backend& backend;
};

struct SourceFailure {
  std::string text;
  bool provider = false;  // the speech provider failed, not the audio source
};

// Starts the source, its provider and its worker; on failure everything it
// made is stopped and released.
std::expected<void, SourceFailure> start_source(StartContext& ctx, uint8_t source_index,
                                                std::unique_ptr<audio::AudioSource> source);

struct SourceWorker {
  audio::ChunkReceiver chunks;
  Flag stop;
  std::unique_ptr<audio::AudioSource> source;
  std::shared_ptr<ListenRuntime> runtime;
  Flag paused;
  std::unique_ptr<stt::SttProvider> provider;
  std::shared_ptr<SharedAssembler> assembler;
  uint8_t source_index = 0;
  uint64_t refused = 0;
};

void run_source_worker(SourceWorker& worker);

// The segment callback of one provider.
void on_segment(ListenRuntime& runtime, EchoHistory& echo, SharedAssembler& assembler, stt::TranscriptSegment segment);

}  // namespace nelvo::listen
