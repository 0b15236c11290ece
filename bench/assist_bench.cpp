// The account service's answer hop: the time from the upstream's first byte
// to the program's first text, through the service and, beside it, straight
// from the same stub to the program's own hosted client; the difference is
// what the service adds (median and 95th percentile, the two paths taken in
// turn). Then the chunk throughput of a long answer on both paths.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <vector>

#include "llm/assistant.hpp"
#include "support/account_seed.hpp"
#include "support/account_service.hpp"
#include "support/http_server.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace llm = nelvo::llm;
using nelvo::testing::Reply;

std::string chunk(const std::string& text) {
  return "data: " + nlohmann::json{{"choices", {{{"delta", {{"content", text}}}}}}}.dump() + "\n\n";
}

Reply answer(size_t pieces, std::atomic<int64_t>* sent) {
  Reply r;
  for (size_t i = 0; i < pieces; ++i) r.chunks.push_back(chunk("第" + std::to_string(i) + "段 some words, "));
  r.chunks.push_back("data: [DONE]\n\n");
  if (sent) r.on_first_chunk = [sent] { *sent = Clock::now().time_since_epoch().count(); };
  return r;
}

struct Paths {
  nelvo::testing::LoopbackServer upstream;
  std::unique_ptr<nelvo::testing::AccountService> service;
  nelvo::platform::Session via_service;
  nelvo::platform::Session direct;

  Paths() {
    service = std::make_unique<nelvo::testing::AccountService>(nelvo::testing::AccountService::Options{
        .service_toml = "[[upstream]]\nkind = \"compatible\"\nbase_url = \"" + upstream.base_url() +
                        "/v1\"\nmodels = [\"bench-1\"]\n"});
    auto user = nelvo::testing::seed_account(service->service());
    via_service = {service->origin(), user.token, "", {}, ""};
    direct = {upstream.base_url(), "direct-token", "", {}, ""};
  }
  // Both routes of the stub answer alike: the service's upstream call, and the program's direct call.
  void serve(const Reply& reply) {
    upstream.route("POST", "/v1/chat/completions", reply);
    upstream.route("POST", "/v1/assist/written", reply);
  }
};

// Nanoseconds from the stub's first chunk to the client's first text, and to its end.
struct Timing {
  double first_ns = 0;
  double whole_ns = 0;
};

Timing run(const nelvo::platform::Session& session, const std::atomic<int64_t>& sent) {
  llm::assistant::HostedChatProvider client(session, "", "", "written");
  int64_t first = 0;
  auto reply = client.stream_chat({llm::ChatMessage::text(llm::ChatRole::User, "q")}, {},
                                  [&](std::string_view) {
                                    if (!first) first = Clock::now().time_since_epoch().count();
                                  },
                                  nelvo::base::never_cancelled());
  int64_t end = Clock::now().time_since_epoch().count();
  if (!reply || !first) return {-1, -1};
  return {static_cast<double>(first - sent.load()), static_cast<double>(end - first)};
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

void BM_AssistAnswerHop(benchmark::State& state) {
  Paths paths;
  std::atomic<int64_t> sent{0};
  paths.serve(answer(3, &sent));
  constexpr int kTurns = 200;
  std::vector<double> service_ms, direct_ms;
  for (auto _ : state) {
    for (int i = 0; i < kTurns; ++i) {
      // The order turns each time, so neither path always runs on a warm cache.
      for (int leg = 0; leg < 2; ++leg) {
        bool through = (i + leg) % 2 == 0;
        Timing t = run(through ? paths.via_service : paths.direct, sent);
        if (t.first_ns < 0) {
          state.SkipWithError("an answer failed");
          return;
        }
        (through ? service_ms : direct_ms).push_back(t.first_ns / 1e6);
      }
    }
  }
  const double sm = percentile(service_ms, 0.5), s95 = percentile(service_ms, 0.95);
  const double dm = percentile(direct_ms, 0.5), d95 = percentile(direct_ms, 0.95);
  state.counters["service_median_ms"] = sm;
  state.counters["service_p95_ms"] = s95;
  state.counters["direct_median_ms"] = dm;
  state.counters["direct_p95_ms"] = d95;
  state.counters["added_median_ms"] = sm - dm;
  state.counters["added_p95_ms"] = s95 - d95;
  state.counters["goal_ms"] = 5;
}
BENCHMARK(BM_AssistAnswerHop)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_AssistChunkThroughput(benchmark::State& state) {
  Paths paths;
  std::atomic<int64_t> sent{0};
  constexpr size_t kPieces = 5000;
  paths.serve(answer(kPieces, &sent));
  double service_ns = 0, direct_ns = 0;
  int64_t runs = 0;
  for (auto _ : state) {
    ++runs;
    for (int leg = 0; leg < 2; ++leg) {
      bool through = (runs + leg) % 2 == 0;
      Timing t = run(through ? paths.via_service : paths.direct, sent);
      if (t.whole_ns < 0) {
        state.SkipWithError("an answer failed");
        return;
      }
      (through ? service_ns : direct_ns) += t.whole_ns;
    }
  }
  const double n = static_cast<double>(kPieces) * static_cast<double>(runs);
  state.counters["service_chunks_per_s"] = n / service_ns * 1e9;
  state.counters["direct_chunks_per_s"] = n / direct_ns * 1e9;
  state.counters["service_us_per_chunk"] = service_ns / n / 1e3;
  state.counters["direct_us_per_chunk"] = direct_ns / n / 1e3;
}
BENCHMARK(BM_AssistChunkThroughput)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
