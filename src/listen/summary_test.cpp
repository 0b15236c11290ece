#include "listen/summary.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "base/log.hpp"
#include "listen/mod.hpp"
#include "storage/records.hpp"
#include "storage/sessions.hpp"
#include "support/child.hpp"

namespace nelvo::listen {
namespace {

using namespace std::chrono_literals;

TEST(ListenClipMessage, OneLineAtMost240Bytes) {
  EXPECT_EQ(clip_message("a\r\nb"), "a  b");
  EXPECT_EQ(clip_message(std::string(240, 'x')), std::string(240, 'x'));
  EXPECT_EQ(clip_message(std::string(300, 'x')), std::string(240, 'x'));
  // A two-byte character across bytes 240 and 241 is left out whole.
  std::string two = std::string(239, 'x') + "\xC3\xA9" + "yy";
  EXPECT_EQ(clip_message(two), std::string(239, 'x'));
  // 241 bytes whose last three form one character become 238.
  std::string three = std::string(238, 'x') + "\xE4\xBD\xA0";
  EXPECT_EQ(clip_message(three), std::string(238, 'x'));
  EXPECT_EQ(clip_message(""), "");
}

// One step of a script over the assembler on an injected clock.
struct Step {
  enum Kind { Segment, Flush, DrainBoth, MarkAnswered } kind = Segment;
  uint8_t source = 0;
  std::optional<uint64_t> start;
  std::string text;
  bool final = true;
  std::optional<uint32_t> speaker;
  std::chrono::nanoseconds at{0};
  std::vector<std::string> turns;     // drained: "me:text" / "them:text", "!" after an answered one
  std::optional<std::string> preview;  // after a segment
};

Step seg(uint8_t source, std::optional<uint64_t> start, std::string text, bool final, std::chrono::nanoseconds at,
         std::vector<std::string> turns, std::optional<std::string> preview, std::optional<uint32_t> speaker = {}) {
  return {Step::Segment, source, start, std::move(text), final, speaker, at, std::move(turns), std::move(preview)};
}
Step flush(std::chrono::nanoseconds at, std::vector<std::string> turns) {
  return {Step::Flush, 0, {}, {}, true, {}, at, std::move(turns), {}};
}
Step drain(std::vector<std::string> turns) { return {Step::DrainBoth, 0, {}, {}, true, {}, {}, std::move(turns), {}}; }
Step mark() { return {Step::MarkAnswered, 0, {}, {}, true, {}, {}, {}, {}}; }

std::vector<std::string> names(const std::vector<TurnRecord>& turns) {
  std::vector<std::string> out;
  for (const auto& t : turns) out.push_back(std::string(t.source == 0 ? "me:" : "them:") + t.text + (t.answered ? "!" : ""));
  return out;
}

TEST(ListenTurns, AssemblerScripts) {
  const auto t0 = std::chrono::steady_clock::now();
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"interim repeating the committed text is shown once",
       {seg(0, 10, "hello", true, 0s, {}, "hello"), seg(0, 20, "hello", false, 0s, {}, "hello"),
        seg(0, 20, "hello", true, 0s, {}, "hello"), drain({"me:hello"})}},
      {"interims are replaced, never joined",
       {seg(0, 10, "a", false, 0s, {}, "a"), seg(0, 10, "a b", false, 0s, {}, "a b"),
        seg(0, 10, " a b c ", true, 0s, {}, "a b c"), drain({"me:a b c"})}},
      {"a blank segment changes nothing and runs no flush",
       {seg(0, 10, "hi", true, 0s, {}, "hi"), seg(0, 10, "  \n", true, 5s, {}, "hi"),
        seg(1, 10, " ", true, 5s, {}, std::nullopt), drain({"me:hi"})}},
      {"the other source speaking drains the current turn first",
       {seg(0, 10, "question?", true, 0s, {}, "question?"), seg(1, 10, "ans", false, 0s, {"me:question?"}, "ans"),
        drain({"them:ans"})}},
      {"1.499999999 s of silence stays, 1.5 s drains",
       {seg(1, 0, "x", true, 0s, {}, "x"), flush(1499999999ns, {}), flush(1500ms, {"them:x"}), flush(9s, {})}},
      {"an instant before the last update counts as no time",
       {seg(1, 0, "x", true, 10s, {}, "x"), flush(2s, {}), flush(11500ms, {"them:x"})}},
      {"interim-only turns wait for a drain",
       {seg(0, 0, "half", false, 0s, {}, "half"), seg(0, 0, "half a", false, 3s, {}, "half a"), flush(60s, {}),
        drain({"me:half a"})}},
      {"a new speaker index splits; none never splits",
       {seg(1, 0, "one", true, 0s, {}, "one", 0), seg(1, 1, "two", true, 0s, {"them:one"}, "two", 1),
        seg(1, 2, "three", true, 0s, {}, "two three"), drain({"them:two three"})}},
      {"after answer-now a new key drains, an answered key joins",
       {seg(1, 100, "what is", false, 0s, {}, "what is"), mark(), seg(1, 100, "what is it", true, 0s, {}, "what is it"),
        seg(1, 200, "next", true, 0s, {"them:what is it!"}, "next"), drain({"them:next"})}},
      {"a segment without a start has no key",
       {seg(1, std::nullopt, "a", true, 0s, {}, "a"), mark(), seg(1, std::nullopt, "b", true, 0s, {}, "a b"),
        drain({"them:a b!"})}},
      {"the idle flush of the current source forgets it",
       {seg(0, 0, "me first", true, 0s, {}, "me first"), flush(2s, {"me:me first"}),
        seg(1, 0, "them", true, 2s, {}, "them"), drain({"them:them"})}},
  };
  for (const auto& c : cases) {
    TranscriptAssembler a;
    size_t i = 0;
    for (const auto& step : c.steps) {
      std::vector<TurnRecord> turns;
      switch (step.kind) {
        case Step::Segment: {
          auto in = intake_segment(a, {step.start, step.text, step.speaker, step.source, step.final}, t0 + step.at);
          turns = std::move(in.turns);
          EXPECT_EQ(in.preview, step.preview) << c.name << " step " << i;
          break;
        }
        case Step::Flush:
          turns = flush_idle(a, t0 + step.at);
          break;
        case Step::DrainBoth:
          turns = drain_pending_segments(a);
          EXPECT_FALSE(a.current_source) << c.name;
          break;
        case Step::MarkAnswered:
          mark_buffers_answered(a);
          break;
      }
      EXPECT_EQ(names(turns), step.turns) << c.name << " step " << i;
      ++i;
    }
  }
}

TEST(ListenTurns, DrainedTurnsCarryStartAndSpeakerAndLeaveTheTurnEmpty) {
  TranscriptAssembler a;
  intake_segment(a, {1200, "hello", 3, 1, true}, std::chrono::steady_clock::now());
  intake_segment(a, {1900, "there", std::nullopt, 1, true}, std::chrono::steady_clock::now());
  auto turn = drain_pending(a, 1);
  ASSERT_TRUE(turn);
  EXPECT_EQ(turn->start, 1200u);
  EXPECT_EQ(turn->speaker_idx, 3u);
  EXPECT_EQ(turn->text, "hello there");
  EXPECT_GT(turn->ts, 0u);
  EXPECT_FALSE(drain_pending(a, 1));
  EXPECT_TRUE(a.system.keys.empty());
  EXPECT_FALSE(a.system.last_update);
}

TEST(ListenTurns, AnsweredKeysKeepTheLast64) {
  TranscriptAssembler a;
  for (uint64_t k = 0; k < 65; ++k) {
    intake_segment(a, {k, "w", std::nullopt, 0, false}, std::chrono::steady_clock::now());
    mark_buffers_answered(a);
    drain_pending(a, 0);
  }
  ASSERT_EQ(a.answered_keys.size(), 64u);
  EXPECT_EQ(a.answered_keys.front(), (std::pair<uint8_t, uint64_t>{0, 1}));
  EXPECT_EQ(a.answered_keys.back(), (std::pair<uint8_t, uint64_t>{0, 64}));
}

TEST(ListenTurns, DroppingTheMicInterimWithdrawsThePreview) {
  TranscriptAssembler a;
  auto now = std::chrono::steady_clock::now();
  intake_segment(a, {5, "echo", std::nullopt, 0, false}, now);
  EXPECT_EQ(drop_mic_interim(a), std::nullopt);
  EXPECT_FALSE(a.mic.start);
  EXPECT_TRUE(a.mic.keys.empty());
  intake_segment(a, {7, "kept", std::nullopt, 0, true}, now);
  intake_segment(a, {8, "echo", std::nullopt, 0, false}, now);
  EXPECT_EQ(drop_mic_interim(a), "kept");
  EXPECT_EQ(a.mic.start, 7u);
}

// A runtime over a real database with one listen session, and the events it sends.
struct Runtime {
  testing::TempDir dir;
  std::shared_ptr<ListenRuntime> rt = std::make_shared<ListenRuntime>();
  std::shared_ptr<std::mutex> events_lock = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<ListenEvent>> events = std::make_shared<std::vector<ListenEvent>>();

  Runtime() {
    rt->db = *storage::open_at(dir.path());
    rt->status = std::make_shared<SharedStatus>();
    rt->answer = std::make_shared<SharedAnswer>();
    rt->accurate = accurate::new_state();
    rt->session_id = *storage::session_get_or_create_active(*rt->db, "listen");
    rt->session_token = (*storage::load_session_incarnation(*rt->db, rt->session_id))->session_token;
    rt->events = [lock = events_lock, events = events](ListenEvent e) {
      std::lock_guard l(*lock);
      events->push_back(std::move(e));
    };
  }
  std::vector<storage::TranscriptRow> rows() { return *storage::session_transcripts(*rt->db, rt->session_id, {}); }
  std::vector<ListenTurn> turns() {
    std::vector<ListenTurn> out;
    for (auto& e : *events)
      if (auto* t = std::get_if<ListenTurn>(&e)) out.push_back(*t);
    return out;
  }
  void exec(const std::string& sql) { ASSERT_TRUE(rt->db->lock()->exec(sql)); }
  int64_t count_rows() {
    auto conn = rt->db->lock();
    auto stmt = conn->prepare("SELECT COUNT(*) FROM transcripts");
    if (!stmt || !stmt->step().value_or(false)) return -1;
    return stmt->get<int64_t>(0).value_or(-1);
  }
};

TEST(ListenTurns, PersistedTurnsAreStoredCountedAndPublished) {
  Runtime r;
  TurnRecord turn{1500, "He said \"hi\\there\"\nthen left", 2, 77, 1, false};
  persist_turn(*r.rt, turn);
  persist_turn(*r.rt, {std::nullopt, "me too", std::nullopt, 78, 0, true});
  auto rows = r.rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].speaker, "them");
  EXPECT_EQ(rows[0].speaker_idx, 2);
  EXPECT_EQ(rows[0].content, turn.text);
  EXPECT_EQ(rows[0].audio_start_ms, 1500);
  EXPECT_EQ(rows[1].speaker, "me");
  EXPECT_EQ(rows[1].audio_start_ms, std::nullopt);
  EXPECT_EQ(r.rt->persisted_turns.load(), 2u);
  EXPECT_EQ(r.rt->status->value.turns, 2u);
  // The answered microphone turn moves the mark to its row count.
  EXPECT_EQ(r.rt->answered_mark->load(), 2u);
  auto turns = r.turns();
  ASSERT_EQ(turns.size(), 2u);
  EXPECT_TRUE(turns[0].final);
  EXPECT_EQ(turns[0].ts, 77);  // the drain time, not the row time
  EXPECT_EQ(turns[0].session_id, r.rt->session_id);
  auto text = turn_to_json(turns[0]).dump();
  EXPECT_EQ(text, R"({"audio_start_ms":1500,"speaker":"them","speaker_idx":2,"text":"He said \"hi\\there\"\nthen left",)"
                  R"("ts":77,"session_id":)" + std::to_string(r.rt->session_id) + R"(,"final":true})");
}

// A failed store is still published and counted in the status, but not in the
// persisted-turn counter or the answered mark. A deleted session whose id was
// handed out again, or a re-issued token, fails like a missing row.
TEST(ListenTurns, FailedStoresArePublishedButNotCounted) {
  struct Case {
    const char* name;
    std::function<void(Runtime&)> before;
    std::optional<uint64_t> start;
    std::string warning;
  } cases[] = {
      {"start beyond the signed range", nullptr, uint64_t{std::numeric_limits<int64_t>::max()} + 1, "out of range"},
      {"row deleted", [](Runtime& r) { r.exec("DELETE FROM sessions"); }, 10, "deleted or replaced"},
      {"id reused by a new row",
       [](Runtime& r) {
         r.exec("DELETE FROM sessions");
         r.exec("INSERT INTO sessions (id, type, session_token, started_at, last_active_at) VALUES (" +
                std::to_string(r.rt->session_id) + ", 'listen', 'other', 1, 1)");
       },
       10, "deleted or replaced"},
  };
  for (const auto& c : cases) {
    Runtime r;
    base::log::Capture logs;
    if (c.before) c.before(r);
    persist_turn(*r.rt, {c.start, "lost", std::nullopt, 5, 0, true});
    EXPECT_TRUE(logs.contains("listen transcript persistence failed: ")) << c.name;
    EXPECT_TRUE(logs.contains(c.warning)) << c.name;
    EXPECT_EQ(r.count_rows(), 0) << c.name;
    EXPECT_EQ(r.rt->persisted_turns.load(), 0u) << c.name;
    EXPECT_EQ(r.rt->answered_mark->load(), 0u) << c.name;
    EXPECT_EQ(r.rt->status->value.turns, 1u) << c.name;
    ASSERT_EQ(r.turns().size(), 1u) << c.name;
    EXPECT_TRUE(r.turns()[0].final) << c.name;
  }
}

// The open turns are stored after the answer's stop and before the error:
// the microphone's first, neither starting an automatic answer.
TEST(ListenTurns, RuntimeErrorStoresTheOpenTurnsAndEndsTheSession) {
  Runtime r;
  {
    std::lock_guard lock(r.rt->answer->m);
    reset_answer(r.rt->answer->record, r.rt->session_id);
    r.rt->answer->record.running = true;
    r.rt->answer->record.answer.state = "streaming";
  }
  SharedAssembler assembler;
  assembler.assembler.system.committed = "what is the budget?";
  assembler.assembler.system.start = 900;
  assembler.assembler.mic.interim = "let me";
  std::string id_before = r.rt->accurate->state.recordings[0].id;
  end_on_runtime_error(*r.rt, &assembler, "socket closed\r\nby peer");
  EXPECT_TRUE(r.rt->stop->load());
  EXPECT_TRUE(r.rt->ended->load());
  EXPECT_NE(r.rt->accurate->state.recordings[0].id, id_before);
  EXPECT_EQ(r.rt->status->value.state, "error");
  EXPECT_EQ(r.rt->status->value.error, (StatusError{"socket closed  by peer", false}));
  EXPECT_EQ(r.rt->status->value.turns, 2u);
  auto ended = r.rt->db->lock()->prepare("SELECT ended_at FROM sessions");
  ASSERT_TRUE(ended && ended->step().value_or(false));
  EXPECT_TRUE(ended->get<std::optional<int64_t>>(0).value_or(std::nullopt));
  auto rows = r.rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].speaker, "me");
  EXPECT_EQ(rows[0].content, "let me");
  EXPECT_EQ(rows[1].speaker, "them");
  EXPECT_EQ(rows[1].content, "what is the budget?");
  EXPECT_EQ(rows[1].audio_start_ms, 900);
  EXPECT_FALSE(buffer_preview(assembler.assembler, 0) || buffer_preview(assembler.assembler, 1));

  ASSERT_EQ(r.events->size(), 4u);
  auto* answer = std::get_if<ListenAnswer>(&(*r.events)[0]);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->state, "cancelled");
  for (size_t i : {1u, 2u}) {
    auto* turn = std::get_if<ListenTurn>(&(*r.events)[i]);
    ASSERT_TRUE(turn) << i;
    EXPECT_TRUE(turn->final);
    EXPECT_EQ(turn->source, i == 1 ? kMicrophone : kSystemAudio);
  }
  auto* error = std::get_if<StatusError>(&(*r.events)[3]);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message, "socket closed  by peer");
  std::lock_guard lock(r.rt->answer->m);
  EXPECT_FALSE(r.rt->answer->record.running);
  EXPECT_FALSE(r.rt->answer->record.auto_pending || r.rt->answer->record.auto_last);
}

}  // namespace
}  // namespace nelvo::listen
