#pragma once
// From recognised segments to transcript turns: one open turn per audio source
// in the transcript assembler, drained when the other source speaks, the
// speaker changes, an answered turn hears new speech, 1.5 s of silence, pause
// or stop; finished turns are stored with the session and sent to the bar.
// Also the end of a session after a runtime error, and the clipping of error texts.
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "stt/mod.hpp"

namespace nelvo::listen {

struct ListenRuntime;

using Instant = std::chrono::steady_clock::time_point;

inline constexpr auto kIdleFlush = std::chrono::milliseconds(1500);
inline constexpr size_t kAnsweredKeys = 64;

struct PendingTurn {
  std::optional<uint64_t> start;
  std::vector<uint64_t> keys;  // distinct segment keys, in arrival order
  std::string committed;
  std::optional<std::string> interim;
  std::optional<uint32_t> speaker_idx;
  std::optional<Instant> last_update;
  bool answered = false;
};

struct TranscriptAssembler {
  PendingTurn mic;
  PendingTurn system;
  std::deque<std::pair<uint8_t, uint64_t>> answered_keys;  // (source, key), oldest first
  std::optional<uint8_t> current_source;
  PendingTurn& turn(uint8_t source) { return source == 0 ? mic : system; }
};

// The running session's segment state.
struct SharedAssembler {
  std::mutex m;  // after the transcript lock
  TranscriptAssembler assembler;
};

struct TurnRecord {
  std::optional<uint64_t> start;
  std::string text;  // trimmed, never empty
  std::optional<uint32_t> speaker_idx;
  uint64_t ts = 0;
  uint8_t source = 0;
  bool answered = false;
};

struct Intake {
  std::vector<TurnRecord> turns;  // in drain order
  std::optional<std::string> preview;
};

// Unix seconds, 0 before 1970.
uint64_t unix_seconds_or_zero();

// Appends `piece` with one space, unless the buffer is empty (it becomes the
// piece) or already equals it.
void join_text(std::string& buffer, std::string_view piece);
Intake intake_segment(TranscriptAssembler& assembler, const stt::TranscriptSegment& segment, Instant now);
// The open text of the source's turn, or nothing.
std::optional<std::string> buffer_preview(const TranscriptAssembler& assembler, uint8_t source);
std::optional<TurnRecord> drain_pending(TranscriptAssembler& assembler, uint8_t source);
// Drains the turns whose last final result is at least 1.5 s old.
std::vector<TurnRecord> flush_idle(TranscriptAssembler& assembler, Instant now);
// The microphone's turn, then system audio's; no current source afterwards.
std::vector<TurnRecord> drain_pending_segments(TranscriptAssembler& assembler);
// Records every key of the open turns as answered and marks the turns.
void mark_buffers_answered(TranscriptAssembler& assembler);
// Withdraws the microphone's interim text; the preview left, if any.
std::optional<std::string> drop_mic_interim(TranscriptAssembler& assembler);

// Stores one finished turn (after checking that the session row is still the
// runtime's), counts it, publishes it as a final "listen:turn" and runs the
// automatic answer trigger. The caller holds the transcript lock.
void persist_turn(ListenRuntime& runtime, const TurnRecord& turn);

// Marks the runtime ended (no answer starts in it from now on), resets the
// accurate state and cancels the answer, publishing the cancel.
void close_answers(ListenRuntime& runtime);

// Drains both open turns and stores them, the microphone's first. The caller
// holds the transcript lock; this takes the assembler's lock.
void store_open_turns(ListenRuntime& runtime, SharedAssembler& assembler);

// Ends the session after a source died or a provider failed: stop and ended
// flags set, accurate state reset, answer stopped, the open turns of the
// session's assembler (none for accurate recording) stored, status "error"
// with the clipped text, row ended, error published.
void end_on_runtime_error(ListenRuntime& runtime, SharedAssembler* assembler, std::string_view message);

// One line (every CR and LF becomes a space) of at most 240 bytes, cut on a
// character boundary, for error texts shown in a status.
std::string clip_message(std::string_view message);

}  // namespace nelvo::listen
