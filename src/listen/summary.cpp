#include "listen/summary.hpp"

#include <algorithm>
#include <limits>

#include "base/log.hpp"
#include "base/sqlite.hpp"
#include "base/text.hpp"
#include "listen/mod.hpp"

namespace nelvo::listen {
namespace {

constexpr const char* kTarget = "nelvo_lib::listen::summary";

bool has_key(const PendingTurn& turn, uint64_t key) {
  return std::find(turn.keys.begin(), turn.keys.end(), key) != turn.keys.end();
}

bool answered_key(const TranscriptAssembler& a, uint8_t source, uint64_t key) {
  return std::find(a.answered_keys.begin(), a.answered_keys.end(), std::pair{source, key}) != a.answered_keys.end();
}

void append(std::vector<TurnRecord>& out, std::optional<TurnRecord> turn) {
  if (turn) out.push_back(std::move(*turn));
}

// One transaction that proves the row is still this incarnation before the
// turn goes in, so a late turn never lands in a session that reused the id.
base::Result<void> store_turn(ListenRuntime& rt, const TurnRecord& turn) {
  auto conn = rt.db->lock();
  int64_t now = storage::unix_now();
  std::optional<int64_t> start;
  if (turn.start) {
    if (*turn.start > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return base::err("audio_start_ms " + std::to_string(*turn.start) + " is out of range");
    }
    start = static_cast<int64_t>(*turn.start);
  }
  std::optional<int64_t> speaker_idx;
  if (turn.speaker_idx) speaker_idx = *turn.speaker_idx;
  auto tx = base::sqlite::Transaction::begin(*conn);
  if (!tx) return std::unexpected(tx.error());
  {
    auto check = conn->prepare("SELECT 1 FROM sessions WHERE id = ?1 AND session_token = ?2");
    if (!check) return std::unexpected(check.error());
    check->bind_all(rt.session_id, rt.session_token);
    auto row = check->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return base::err("the session was deleted or replaced");
  }
  if (auto r = conn->run(
          "INSERT INTO transcripts (session_id, speaker, speaker_idx, content, ts, audio_start_ms)\n"
          "             VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
          rt.session_id, speaker_label(turn.source), speaker_idx, turn.text, now, start);
      !r)
    return r;
  if (auto r = conn->run("UPDATE sessions SET last_active_at = ?1 WHERE id = ?2", now, rt.session_id); !r) return r;
  return tx->commit();
}

}  // namespace

uint64_t unix_seconds_or_zero() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

void join_text(std::string& buffer, std::string_view piece) {
  if (buffer.empty()) {
    buffer = piece;
  } else if (buffer != piece) {
    buffer += ' ';
    buffer += piece;
  }
}

std::optional<std::string> buffer_preview(const TranscriptAssembler& a, uint8_t source) {
  const PendingTurn& p = source == 0 ? a.mic : a.system;
  std::string text = p.committed;
  if (p.interim) join_text(text, *p.interim);
  text = base::text::trim(text);
  if (text.empty()) return std::nullopt;
  return text;
}

std::optional<TurnRecord> drain_pending(TranscriptAssembler& a, uint8_t source) {
  PendingTurn& p = a.turn(source);
  std::string text = std::exchange(p.committed, {});
  if (p.interim) join_text(text, *std::exchange(p.interim, std::nullopt));
  TurnRecord turn{std::exchange(p.start, std::nullopt), {}, std::exchange(p.speaker_idx, std::nullopt),
                  unix_seconds_or_zero(), source, std::exchange(p.answered, false)};
  p.last_update.reset();
  p.keys.clear();
  turn.text = base::text::trim(text);
  if (turn.text.empty()) return std::nullopt;
  return turn;
}

std::vector<TurnRecord> flush_idle(TranscriptAssembler& a, Instant now) {
  std::vector<TurnRecord> out;
  for (uint8_t source : {uint8_t{0}, uint8_t{1}}) {
    const auto& last = a.turn(source).last_update;
    if (!last) continue;
    auto quiet = *last > now ? Instant::duration::zero() : now - *last;
    if (quiet < kIdleFlush) continue;
    append(out, drain_pending(a, source));
    if (a.current_source == source) a.current_source.reset();
  }
  return out;
}

Intake intake_segment(TranscriptAssembler& a, const stt::TranscriptSegment& segment, Instant now) {
  Intake out;
  std::string text = base::text::trim(segment.text);
  const uint8_t source = segment.source == 0 ? 0 : 1;
  if (!text.empty()) {
    if (a.current_source && *a.current_source != source) append(out.turns, drain_pending(a, *a.current_source));
    a.current_source = source;
    PendingTurn& p = a.turn(source);
    const auto& key = segment.start_ms;
    if (p.answered && key && !has_key(p, *key)) append(out.turns, drain_pending(a, source));
    if (segment.is_final && !p.committed.empty() && p.speaker_idx && segment.speaker &&
        *p.speaker_idx != *segment.speaker) {
      append(out.turns, drain_pending(a, source));
    }
    if (!p.start) p.start = segment.start_ms;
    if (key && !has_key(p, *key)) p.keys.push_back(*key);
    if (segment.is_final) {
      p.interim.reset();
      join_text(p.committed, text);
      p.last_update = now;
      if (segment.speaker) p.speaker_idx = segment.speaker;
    } else {
      p.interim = std::move(text);
      if (p.last_update) p.last_update = now;
    }
    if (key && answered_key(a, source, *key)) p.answered = true;
    for (auto& turn : flush_idle(a, now)) out.turns.push_back(std::move(turn));
  }
  out.preview = buffer_preview(a, source);
  return out;
}

std::vector<TurnRecord> drain_pending_segments(TranscriptAssembler& a) {
  std::vector<TurnRecord> out;
  append(out, drain_pending(a, 0));
  append(out, drain_pending(a, 1));
  a.current_source.reset();
  return out;
}

void mark_buffers_answered(TranscriptAssembler& a) {
  for (uint8_t source : {uint8_t{0}, uint8_t{1}}) {
    if (!buffer_preview(a, source)) continue;
    PendingTurn& p = a.turn(source);
    for (uint64_t key : p.keys) {
      if (answered_key(a, source, key)) continue;
      a.answered_keys.emplace_back(source, key);
      if (a.answered_keys.size() > kAnsweredKeys) a.answered_keys.pop_front();
    }
    p.answered = true;
  }
}

std::optional<std::string> drop_mic_interim(TranscriptAssembler& a) {
  a.mic.interim.reset();
  if (a.mic.committed.empty()) {
    a.mic.start.reset();
    a.mic.keys.clear();
  }
  return buffer_preview(a, 0);
}

void persist_turn(ListenRuntime& rt, const TurnRecord& turn) {
  std::optional<std::string> trigger_text;
  if (turn.source == 1 && !turn.answered) trigger_text = turn.text;
  auto stored = store_turn(rt, turn);
  uint64_t n = 0;
  if (stored) {
    n = rt.persisted_turns.fetch_add(1) + 1;
  } else {
    LOG_WARN(kTarget, "listen transcript persistence failed: {}", stored.error());
  }
  {
    std::lock_guard lock(rt.status->m);
    rt.status->value.turns += 1;
  }
  if (rt.events) {
    rt.events(ListenTurn{turn.start, turn.source, turn.speaker_idx, turn.text, static_cast<int64_t>(turn.ts),
                         rt.session_id, true});
  }
  if (trigger_text) {
    bool requested = answer::maybe_auto_answer(rt, *trigger_text);
    if (stored && requested) rt.answered_mark->store(n);
  } else if (stored && turn.answered) {
    rt.answered_mark->store(n);
  }
}

void close_answers(ListenRuntime& rt) {
  std::optional<ListenAnswer> cancelled;
  {
    std::unique_lock transcript(*rt.transcript_lock);
    rt.ended->store(true);
    {
      std::lock_guard lock(rt.accurate->m);
      accurate::reset_state(rt.accurate->state);
    }
    std::unique_lock answer(rt.answer->m);
    cancelled = answer::cancel_answer(rt.answer->record, rt.session_id);
    transcript.unlock();
  }
  if (cancelled && rt.events) rt.events(std::move(*cancelled));
}

void store_open_turns(ListenRuntime& rt, SharedAssembler& assembler) {
  std::lock_guard lock(assembler.m);
  for (const auto& turn : drain_pending_segments(assembler.assembler)) persist_turn(rt, turn);
}

void end_on_runtime_error(ListenRuntime& rt, SharedAssembler* assembler, std::string_view message) {
  rt.stop->store(true);
  close_answers(rt);
  // After the answer's stop, so no turn is stored between the ended flag and
  // that stop; before the error, since every "listen:turn" clears the panel's
  // error strip.
  if (assembler) {
    std::lock_guard transcript(*rt.transcript_lock);
    store_open_turns(rt, *assembler);
  }
  std::string clipped = clip_message(message);
  {
    std::lock_guard lock(rt.status->m);
    rt.status->value.state = "error";
    rt.status->value.error = StatusError{clipped, false};
  }
  if (auto r = end_session_row(*rt.db, rt.session_id, rt.session_token); !r) {
    LOG_WARN("nelvo_lib::listen", "listen: session_end on runtime error failed: {}", r.error());
  }
  if (rt.events) rt.events(StatusError{std::move(clipped), false});
}

std::string clip_message(std::string_view message) {
  std::string out(message);
  for (char& c : out)
    if (c == '\r' || c == '\n') c = ' ';
  if (out.size() > 240) out.resize(base::text::utf8_boundary(out, 240));
  return out;
}

}  // namespace nelvo::listen
