// Meeting answers as ratios against a floor:
// - a 2,000-piece answer through the stream sink (currency check, record
//   write, whole-record copy, "listen:answer" to the headless shell) against
//   handing the same pieces to a bare on_delta that only appends them.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "listen/answer.hpp"
#include "listen/events.hpp"
#include "listen/mod.hpp"
#include "shell/headless/headless_shell.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace lt = nelvo::listen;

constexpr int kPieces = 2000;

std::vector<std::string> pieces() {
  std::vector<std::string> out;
  for (int i = 0; i < kPieces; ++i) out.push_back(i % 7 == 0 ? "。\n" : "这个方案的预算");
  return out;
}

double sink_once(const std::vector<std::string>& parts) {
  nelvo::shell::headless::HeadlessShell shell;
  auto rt = std::make_shared<lt::ListenRuntime>();
  rt->answer = std::make_shared<lt::SharedAnswer>();
  rt->accurate = lt::accurate::new_state();
  rt->session_id = 1;
  rt->status = std::make_shared<lt::SharedStatus>();
  rt->events = lt::make_event_sink(lt::AppHandle{&shell, rt->status, [] {}});
  uint64_t run = 0;
  {
    std::lock_guard lock(rt->answer->m);
    lt::reset_answer(rt->answer->record, 1);
    run = *lt::answer::accept_question(rt->answer->record, 1, "question");
  }
  auto sink = lt::answer::stream_sink(*rt, run);
  auto t0 = Clock::now();
  for (const auto& p : parts) sink(p);
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  benchmark::DoNotOptimize(shell.events().size());
  return s;
}

double bare_once(const std::vector<std::string>& parts) {
  std::string text;
  std::function<void(std::string_view)> on_delta = [&](std::string_view p) { text.append(p); };
  auto t0 = Clock::now();
  for (const auto& p : parts) on_delta(p);
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  benchmark::DoNotOptimize(text.size());
  return s;
}

void BM_AnswerStreamSinkVsBareDelta(benchmark::State& state) {
  const auto parts = pieces();
  double ours = 0, floor = 0;
  for (auto _ : state) {
    ours += sink_once(parts);
    floor += bare_once(parts);
  }
  state.counters["sink_ms"] = ours / static_cast<double>(state.iterations()) * 1e3;
  state.counters["bare_ms"] = floor / static_cast<double>(state.iterations()) * 1e3;
  state.counters["ratio"] = floor > 0 ? ours / floor : 0;
  std::printf("answer sink: %d pieces %.1f ms through the sink, %.3f ms bare, ratio %.0f\n", kPieces,
              ours / static_cast<double>(state.iterations()) * 1e3, floor / static_cast<double>(state.iterations()) * 1e3,
              floor > 0 ? ours / floor : 0.0);
}
BENCHMARK(BM_AnswerStreamSinkVsBareDelta)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
