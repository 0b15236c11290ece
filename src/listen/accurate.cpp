#include "listen/accurate.hpp"

#include "base/crypto.hpp"
#include "base/log.hpp"
#include "listen/mod.hpp"
#include "listen/summary.hpp"
#include "platform/session.hpp"
#include "storage/sessions.hpp"
#include "stt/volcengine_flash.hpp"
#include "base/text.hpp"

namespace nelvo::listen::accurate {
namespace {

constexpr const char* kTarget = "nelvo_lib::listen::accurate";
constexpr auto kReceiveWait = std::chrono::milliseconds(100);

SourceRecording fresh_recording() {
  SourceRecording r;
  r.id = base::crypto::uuid_v4();
  return r;
}

enum class Buffered { Added, Skipped, ReachedCap, BadFormat };

// Adds the chunk to the source's recording unless the cap is reached; the
// first chunk that would pass it sets the over-cap flag instead.
Buffered buffer_chunk(SharedAccurate& shared, uint8_t source, const audio::AudioChunk& chunk,
                      std::optional<uint64_t> start_ms) {
  std::lock_guard lock(shared.m);
  if (chunk.sample_rate != 16000 || chunk.channels != 1) return Buffered::BadFormat;
  SourceRecording& rec = shared.state.recordings[source];
  if (!rec.audio_start_ms) rec.audio_start_ms = start_ms;
  if (rec.over_cap) return Buffered::Skipped;
  const size_t n = rec.samples.size();
  const size_t room = n > kMaxSamples ? 0 : kMaxSamples - n;
  if (chunk.samples.size() > room) {
    rec.over_cap = true;
    return Buffered::ReachedCap;
  }
  rec.samples.insert(rec.samples.end(), chunk.samples.begin(), chunk.samples.end());
  return Buffered::Added;
}

}  // namespace

Recordings new_source_recordings() {
  SourceRecording mic = fresh_recording();
  SourceRecording system = fresh_recording();
  return {std::move(mic), std::move(system)};
}

void reset_state(AccurateState& state) {
  if (auto running = std::exchange(state.running, std::nullopt)) running->cancel->store(true);
  state.recordings = new_source_recordings();
  state.retry.reset();
}

std::shared_ptr<SharedAccurate> new_state() {
  auto shared = std::make_shared<SharedAccurate>();
  shared->state.recordings = new_source_recordings();
  return shared;
}

std::optional<FlashRoute> flash_route(const std::map<std::string, std::string>& keystore, std::string direct_url) {
  platform::Session session = platform::current_session();
  FlashRoute route;
  route.direct_url = std::move(direct_url);
  if (!session.base_url.empty()) {
    if (session.token.empty()) return std::nullopt;
    route.api_key = std::move(session.token);
    route.hosted_base = std::move(session.base_url);
    return route;
  }
  auto it = keystore.find("volcengine");
  if (it == keystore.end()) return std::nullopt;
  route.api_key = it->second;
  return route;
}

void give_back(AccurateState& state, uint64_t generation, Recordings snapshot) {
  if (!state.running || state.running->generation != generation) return;
  state.running.reset();
  state.retry = std::move(snapshot);
}

void record_source(audio::ChunkReceiver chunks, std::shared_ptr<ListenRuntime> runtime,
                   std::unique_ptr<audio::AudioSource> source, std::shared_ptr<std::atomic<bool>> paused,
                   uint8_t source_index) {
  uint64_t handled = 0;
  while (!runtime->stop->load()) {
    if (source->take_error()) {
      end_on_runtime_error(*runtime, nullptr, "手动准确音频采集已停止，请重新开启语音。");
      break;
    }
    auto chunk = chunks.recv_for(kReceiveWait);
    if (!chunk) {
      if (chunks.is_closed()) break;
      continue;
    }
    if (paused->load()) continue;
    std::optional<uint64_t> start_ms;
    {
      std::lock_guard lock(runtime->recorder->m);
      if (auto& rec = runtime->recorder->recorder) {
        if (auto r = audio::recorder::write_track(*rec, source_index, chunk->samples); !r) {
          LOG_WARN(kTarget, "listen accurate recorder write failed: {}", r.error());
        }
        if (auto s = rec->start(source_index)) start_ms = *s * 1000 / 16000 + handled / 16;
      }
    }
    const Buffered buffered = buffer_chunk(*runtime->accurate, source_index, *chunk, start_ms);
    if (buffered == Buffered::BadFormat) {
      end_on_runtime_error(*runtime, nullptr, "录音格式异常，请重新开启听音。");
      break;
    }
    if (buffered == Buffered::ReachedCap && runtime->events) runtime->events(StatusError{kCapMessage, false});
    handled += chunk->samples.size();
  }
  source->stop();
}

namespace {

uint64_t now_seconds() { return unix_seconds_or_zero(); }

// The job is stale when the session ended, the attempt was stopped or
// replaced, its answer run is no longer current, or the row is gone or replaced.
bool job_stale(const RecognitionJob& job) {
  ListenRuntime& rt = *job.runtime;
  if (rt.ended->load()) return true;
  {
    std::lock_guard lock(rt.accurate->m);
    const auto& running = rt.accurate->state.running;
    if (!running || running->generation != job.generation || running->cancel->load()) return true;
  }
  {
    std::lock_guard lock(rt.answer->m);
    const AnswerRecord& r = rt.answer->record;
    if (!r.running || r.answer.session_id != rt.session_id || r.answer.run != job.run) return true;
  }
  auto row = storage::load_session_incarnation(*rt.db, rt.session_id);
  if (!row || !*row) return true;
  return !same_incarnation(rt, std::move(**row));
}

// Under the accurate-state lock: the attempt is over and its audio is not kept.
void finish_attempt(ListenRuntime& rt, uint64_t generation) {
  std::lock_guard lock(rt.accurate->m);
  AccurateState& st = rt.accurate->state;
  if (!st.running || st.running->generation != generation) return;
  st.running.reset();
  st.retry.reset();
}

void hand_over(RecognitionJob& job, const Recognised& texts) {
  ListenRuntime& rt = *job.runtime;
  std::string question;
  for (const auto& [source, text] : texts) {
    if (source != kSystemAudio) continue;
    if (!question.empty()) question += '\n';
    question += text;
  }
  for (const auto& [source, text] : texts) {
    TurnRecord turn;
    turn.start = job.recordings[source].audio_start_ms;
    turn.text = text;
    turn.ts = now_seconds();
    turn.source = source;
    turn.answered = true;
    persist_turn(rt, turn);
  }
  finish_attempt(rt, job.generation);
  if (base::text::is_blank(question)) {
    fail_answer(rt, job.run, "没有听到对方的问题，请继续录音后再回答。");
    return;
  }
  ListenAnswer copy;
  {
    std::lock_guard lock(rt.answer->m);
    AnswerRecord& r = rt.answer->record;
    if (rt.ended->load() || !r.running || r.answer.session_id != rt.session_id || r.answer.run != job.run) return;
    r.answer.question = answer::last_chars(question, answer::kQuestionChars);
    r.answer.state = "loading";
    r.answer.provider.reset();
    r.answer.model.reset();
    r.answer.error.reset();
    r.answer.revision += 1;
    copy = r.answer;
  }
  if (rt.events) rt.events(std::move(copy));
  answer::spawn_answer_thread(rt, job.run);
}

}  // namespace

bool same_incarnation(const ListenRuntime& runtime, storage::SessionIncarnation loaded) {
  return loaded.session_token == runtime.session_token;
}

base::Result<Recognised> recognize_recordings(const Recordings& recordings, const FlashRoute& route,
                                              const std::shared_ptr<std::atomic<bool>>& cancel,
                                              std::chrono::milliseconds timeout) {
  Recognised out;
  for (uint8_t source : {kSystemAudio, kMicrophone}) {
    const SourceRecording& rec = recordings[source];
    if (rec.samples.empty()) continue;
    stt::volcengine_flash::Call call;
    call.samples = rec.samples;
    call.api_key = route.api_key;
    call.cancel = cancel;
    call.options.request_key = rec.id;
    call.options.timeout = timeout;
    call.hosted_base = route.hosted_base;
    call.direct_url = route.direct_url;
    auto text = stt::volcengine_flash::recognize(call);
    if (text) {
      out.emplace_back(source, std::move(*text));
    } else if (text.error() != kNoSpeech) {
      return std::unexpected(text.error());
    }
  }
  if (out.empty()) return base::err(kNoSpeech);
  return out;
}

void fail_answer(ListenRuntime& rt, uint64_t run, const std::string& message) {
  ListenAnswer copy;
  {
    std::lock_guard lock(rt.answer->m);
    AnswerRecord& r = rt.answer->record;
    if (rt.ended->load() || !r.running || r.answer.session_id != rt.session_id || r.answer.run != run) return;
    r.answer.state = "error";
    r.answer.error = message;
    r.answer.revision += 1;
    r.running = false;
    copy = r.answer;
  }
  if (rt.events) rt.events(std::move(copy));
}

void recognition_thread_main(RecognitionJob job) {
  ListenRuntime& rt = *job.runtime;
  auto result = recognize_recordings(job.recordings, job.route, job.cancel, rt.answer->limits.flash_timeout);
  std::lock_guard transcript(*rt.transcript_lock);
  if (job_stale(job)) {
    std::lock_guard lock(rt.accurate->m);
    give_back(rt.accurate->state, job.generation, std::move(job.recordings));
    return;
  }
  if (!result && result.error() == kNoSpeech) {
    finish_attempt(rt, job.generation);
    fail_answer(rt, job.run, std::string(kNoSpeech) + kDroppedNote);
    return;
  }
  if (!result) {
    {
      std::lock_guard lock(rt.accurate->m);
      give_back(rt.accurate->state, job.generation, std::move(job.recordings));
    }
    fail_answer(rt, job.run, result.error() + kKeptNote);
    return;
  }
  hand_over(job, *result);
}

}  // namespace nelvo::listen::accurate
