// A meeting answer streamed through the stream sink (currency check, record
// write, the whole record serialised, "listen:answer" through the event sink
// to a shell that keeps the text as given), against serialising the same
// records once each with the record's own serialiser, which is the least any
// emitter of whole records must do. A 12,000-character question rides along
// in every record; both sides escape it once a run, as the sink does. Goal:
// sink_over_floor at most 1.5 at 4,000 pieces.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "listen/answer.hpp"
#include "listen/events.hpp"
#include "listen/mod.hpp"
#include "shell/headless/headless_shell.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace lt = nelvo::listen;

// The headless shell parses payloads for the tests; a page gets the text as it is.
class TextKeepingShell : public nelvo::shell::headless::HeadlessShell {
 public:
  nelvo::base::Result<void> emit_json_text_to(std::string_view, std::string_view, const std::string& payload) override {
    last_ = payload;
    bytes_ += payload.size();
    return {};
  }
  size_t bytes() const { return bytes_; }

 private:
  std::string last_;
  size_t bytes_ = 0;
};

std::string question() {
  const std::string sentence = "请问第三季度的 \"市场\" 预算怎么安排，人员和渠道各占多少？\n";
  std::string text;
  while (nelvo::base::text::code_point_count(text) < lt::answer::kQuestionChars) text += sentence;
  return lt::answer::last_chars(text, lt::answer::kQuestionChars);
}

std::vector<std::string> pieces(int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back(i % 7 == 0 ? "。\n" : "这个方案的预算");
  return out;
}

struct Runtime {
  TextKeepingShell shell;
  std::shared_ptr<lt::ListenRuntime> rt = std::make_shared<lt::ListenRuntime>();
  uint64_t run = 0;

  explicit Runtime(const std::string& q) {
    rt->answer = std::make_shared<lt::SharedAnswer>();
    rt->status = std::make_shared<lt::SharedStatus>();
    rt->session_id = 1;
    rt->events = lt::make_event_sink(lt::AppHandle{&shell, rt->status, [] {}});
    std::lock_guard lock(rt->answer->m);
    lt::AnswerRecord& r = rt->answer->record;
    lt::reset_answer(r, 1);
    run = *lt::answer::accept_question(r, 1, q);
    r.answer.provider = "compatible";
    r.answer.model = "interview";
  }
  lt::ListenAnswer record() { return lt::answer_snapshot(*rt->answer); }
};

double sink_once(Runtime& r, const std::vector<std::string>& parts) {
  auto sink = lt::answer::stream_sink(*r.rt, r.run);
  auto t0 = Clock::now();
  for (const auto& p : parts) sink(p);
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  benchmark::DoNotOptimize(r.shell.bytes());
  return s;
}

// The records the sink publishes, each serialised once, the members that stay
// put written once for the run.
double floor_once(lt::ListenAnswer a, const std::vector<std::string>& parts) {
  size_t bytes = 0;
  auto t0 = Clock::now();
  const auto fixed = lt::listen_answer_fixed_text(a);
  for (const auto& p : parts) {
    a.state = "streaming";
    a.response.append(p);
    a.revision += 1;
    std::string text = lt::listen_answer_text(a, fixed);
    bytes += text.size();
    benchmark::DoNotOptimize(text.data());
  }
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  benchmark::DoNotOptimize(bytes);
  return s;
}

void BM_AnswerSinkVsSerialisingOnce(benchmark::State& state) {
  const auto q = question();
  const auto parts = pieces(static_cast<int>(state.range(0)));
  double ours = 0, floor = 0;
  for (auto _ : state) {
    Runtime r(q);
    floor += floor_once(r.record(), parts);
    ours += sink_once(r, parts);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["sink_ms"] = ours / n * 1e3;
  state.counters["floor_ms"] = floor / n * 1e3;
  state.counters["sink_over_floor"] = floor > 0 ? ours / floor : 0;
  state.counters["goal"] = 1.5;
}
BENCHMARK(BM_AnswerSinkVsSerialisingOnce)->Arg(2000)->Arg(4000)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
