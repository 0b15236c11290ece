#include "listen/sources.hpp"

#include "base/log.hpp"

namespace nelvo::listen {
namespace {

constexpr const char* kTarget = "nelvo_lib::listen";
constexpr auto kReceiveWait = std::chrono::milliseconds(100);

// Stores what a drain gave, in order; the caller holds the transcript lock.
void persist_all(ListenRuntime& rt, const std::vector<TurnRecord>& turns) {
  for (const auto& turn : turns) persist_turn(rt, turn);
}

void send_preview(ListenRuntime& rt, uint8_t source, std::optional<uint64_t> start, std::optional<uint32_t> speaker_idx,
                  std::string text) {
  if (!rt.events) return;
  rt.events(ListenTurn{start, source, speaker_idx, std::move(text), static_cast<int64_t>(unix_seconds_or_zero()),
                       rt.session_id, false});
}

void idle_flush(ListenRuntime& rt, SharedAssembler& assembler) {
  std::lock_guard transcript(*rt.transcript_lock);
  std::vector<TurnRecord> turns;
  {
    std::lock_guard lock(assembler.m);
    turns = flush_idle(assembler.assembler, std::chrono::steady_clock::now());
  }
  persist_all(rt, turns);
}

}  // namespace

const char* death_text(uint8_t source) {
  return source == kMicrophone ? "The microphone stopped working" : "System audio capture stopped working";
}

void run_source_worker(SourceWorker& w) {
  while (!w.stop->load()) {
    if (auto failure = w.source->take_error()) {
      LOG_ERROR(kTarget, "listen audio source died mid-session: {}", *failure);
      end_on_runtime_error(*w.runtime, w.assembler.get(), death_text(w.source_index));
      break;
    }
    auto chunk = w.chunks.recv_for(kReceiveWait);
    if (!chunk && w.chunks.is_closed()) break;
    if (chunk && w.paused->load()) continue;
    if (chunk) {
      {
        std::lock_guard lock(w.runtime->recorder->m);
        if (w.runtime->recorder->recorder) {
          if (auto r = audio::recorder::write_track(*w.runtime->recorder->recorder, w.source_index, chunk->samples);
              !r) {
            LOG_WARN(kTarget, "listen recorder write failed: {}", r.error());
          }
        }
      }
      if (!w.provider->push_audio(std::move(*chunk))) {
        ++w.refused;
        if (w.refused % 100 == 0) LOG_WARN(kTarget, "listen audio enqueue dropped {} chunks", w.refused);
      }
    }
    idle_flush(*w.runtime, *w.assembler);
  }
  w.provider->stop();
  w.source->stop();
}

void on_segment(ListenRuntime& rt, EchoHistory& echo, SharedAssembler& assembler, stt::TranscriptSegment segment) {
  if (segment.start_ms) {
    std::lock_guard lock(rt.recorder->m);
    std::optional<uint64_t> track_start;
    if (rt.recorder->recorder) track_start = rt.recorder->recorder->start(segment.source == 0 ? 0 : 1);
    if (track_start) {
      segment.start_ms = *segment.start_ms + *track_start * 1000 / 16000;
    } else {
      segment.start_ms.reset();
    }
  }
  bool is_echo = false;
  {
    std::lock_guard lock(echo.m);
    is_echo = echo_step(echo, segment, std::chrono::steady_clock::now());
  }
  if (is_echo) {
    LOG_DEBUG(kTarget, "listen: dropped mic echo {:?}", segment.text);
    if (!segment.is_final) return;
    std::optional<std::string> preview;
    std::optional<uint64_t> start;
    std::optional<uint32_t> speaker_idx;
    {
      std::lock_guard lock(assembler.m);
      preview = drop_mic_interim(assembler.assembler);
      start = assembler.assembler.mic.start;
      speaker_idx = assembler.assembler.mic.speaker_idx;
    }
    if (preview) send_preview(rt, kMicrophone, start, speaker_idx, std::move(*preview));
    return;
  }
  std::lock_guard transcript(*rt.transcript_lock);
  Intake intake;
  std::optional<uint64_t> start;
  std::optional<uint32_t> speaker_idx;
  const uint8_t source = segment.source == 0 ? kMicrophone : kSystemAudio;
  {
    std::lock_guard lock(assembler.m);
    intake = intake_segment(assembler.assembler, segment, std::chrono::steady_clock::now());
    const PendingTurn& turn = assembler.assembler.turn(source);
    start = turn.start;
    speaker_idx = turn.speaker_idx ? turn.speaker_idx : segment.speaker;
  }
  persist_all(rt, intake.turns);
  if (intake.preview) send_preview(rt, source, start, speaker_idx, std::move(*intake.preview));
}

std::expected<void, SourceFailure> start_source(StartContext& ctx, uint8_t source_index,
                                                std::unique_ptr<audio::AudioSource> source) {
  using Fail = std::unexpected<SourceFailure>;
  if (!source) return Fail(SourceFailure{"audio source unavailable", false});
  auto [tx, rx] = base::channel<audio::AudioChunk>();
  if (ctx.config.recording.listen_accurate) {
    if (auto started = source->start(std::move(tx)); !started) {
      source->stop();
      return Fail(SourceFailure{started.error(), false});
    }
    auto thread = base::Thread::spawn(
        [rx = std::move(rx), rt = ctx.runtime, source = std::move(source), paused = ctx.paused, source_index]() mutable {
          accurate::record_source(std::move(rx), std::move(rt), std::move(source), std::move(paused), source_index);
        });
    if (!thread) return Fail(SourceFailure{thread.error(), false});
    ctx.workers.push_back(std::move(*thread));
    return {};
  }

  auto provider = ctx.backend.create_provider(ctx.provider, ctx.key, ctx.model, source_index, ctx.whisper_cli);
  if (!provider) return Fail(SourceFailure{provider.error(), true});
  if (auto started = source->start(std::move(tx)); !started) {
    source->stop();
    return Fail(SourceFailure{started.error(), false});
  }
  auto rt = ctx.runtime;
  auto segments = [rt, echo = ctx.echo, assembler = ctx.assembler](stt::TranscriptSegment segment) {
    on_segment(*rt, *echo, *assembler, std::move(segment));
  };
  auto errors = [rt, assembler = ctx.assembler](std::string message) {
    end_on_runtime_error(*rt, assembler.get(), message);
  };
  if (auto started = (*provider)->start(std::move(segments), std::move(errors)); !started) {
    source->stop();
    return Fail(SourceFailure{started.error(), true});
  }
  SourceWorker worker{std::move(rx), ctx.stop,      std::move(source), ctx.runtime, ctx.paused,
                      std::move(*provider), ctx.assembler, source_index, 0};
  auto thread = base::Thread::spawn([worker = std::move(worker)]() mutable { run_source_worker(worker); });
  if (!thread) return Fail(SourceFailure{thread.error(), false});
  ctx.workers.push_back(std::move(*thread));
  return {};
}

}  // namespace nelvo::listen
