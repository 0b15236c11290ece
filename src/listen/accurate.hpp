#pragma once
// Manual accurate mode: no live recognition runs; each source keeps its own
// recording of what was heard since the last question, recognised on request.
// Here: the per-source recordings, the state a listen runtime keeps of them,
// its reset, and the accurate-mode source worker.
#include <array>
#include <chrono>
#include <map>
#include <utility>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/mod.hpp"
#include "base/result.hpp"

namespace nelvo::listen {
struct ListenRuntime;
}
namespace nelvo::storage {
struct SessionIncarnation;
}

namespace nelvo::listen::accurate {

inline constexpr size_t kMaxSamples = 1'920'000;  // 120 s at 16 kHz

struct SourceRecording {
  std::optional<uint64_t> audio_start_ms;
  std::vector<int16_t> samples;
  std::string id;  // a random UUID v4, new for every fresh recording
  bool over_cap = false;
};

using Recordings = std::array<SourceRecording, 2>;  // microphone, system audio

struct RunningRecognition {
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  uint64_t generation = 0;
};

struct AccurateState {
  Recordings recordings;
  std::optional<Recordings> retry;
  std::optional<RunningRecognition> running;
  uint64_t generation = 0;
};

struct SharedAccurate {
  std::mutex m;  // held alone
  AccurateState state;
};

// Two empty recordings with fresh ids, the microphone's drawn first.
Recordings new_source_recordings();
// Cancels a running recognition, replaces both recordings and drops the retry snapshot.
void reset_state(AccurateState& state);
std::shared_ptr<SharedAccurate> new_state();

inline constexpr const char* kCapMessage =
    "手动准确录音已超过每来源120秒上限。为避免提交不完整问题，请关闭并重新开启语音后缩短录音再提问。";
inline constexpr const char* kNoSpeech = "录音中没有识别到语音。";
inline constexpr const char* kKeptNote = " 本批录音已保留，点击提问可重试；新录音留在下一轮。";
inline constexpr const char* kDroppedNote = " 未发起回答；后续新录音可继续提问。";
inline constexpr const char* kCannotStart = "无法启动录音识别，请重试。";

// Where the flash requests go and the key they carry, both taken from one
// copy of the hosted session: the account's token to the hosted service while
// signed in, else the stored Volcengine key to the direct endpoint.
struct FlashRoute {
  std::string api_key;
  std::optional<std::string> hosted_base;
  std::string direct_url;
};
// Nothing when no key is available.
std::optional<FlashRoute> flash_route(const std::map<std::string, std::string>& keystore, std::string direct_url);

struct RecognitionJob {
  Recordings recordings;
  FlashRoute route;
  std::shared_ptr<std::atomic<bool>> cancel;
  std::shared_ptr<ListenRuntime> runtime;
  uint64_t generation = 0;
  uint64_t run = 0;
};

// (source index, recognised text), system audio first.
using Recognised = std::vector<std::pair<uint8_t, std::string>>;

// The body of the recognition thread of one manual attempt.
void recognition_thread_main(RecognitionJob job);
base::Result<Recognised> recognize_recordings(const Recordings& recordings, const FlashRoute& route,
                                              const std::shared_ptr<std::atomic<bool>>& cancel,
                                              std::chrono::milliseconds timeout);
// True when the loaded row carries the runtime's session token.
bool same_incarnation(const ListenRuntime& runtime, storage::SessionIncarnation loaded);
// Ends the run with `message` while it is still the current accurate run.
void fail_answer(ListenRuntime& runtime, uint64_t run, const std::string& message);
// Under the accurate-state lock: hands the snapshot back as the retry snapshot
// while `generation` is still the running recognition; the running one ends.
void give_back(AccurateState& state, uint64_t generation, Recordings snapshot);

// The body of an accurate-mode source worker: records each chunk into the
// session recording until the stop flag is set, the source fails or its channel closes.
void record_source(audio::ChunkReceiver chunks, std::shared_ptr<ListenRuntime> runtime,
                   std::unique_ptr<audio::AudioSource> source, std::shared_ptr<std::atomic<bool>> paused,
                   uint8_t source_index);

}  // namespace nelvo::listen::accurate
