// Reading a 10,000-entry model catalogue (the reply-shape rules, trimming,
// the first-occurrence set and the labels) against a bare nlohmann parse of
// the same bytes in the same run; the "ratio" counter is catalogue time over
// parse time.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>

#include "commands/connections/catalog.hpp"

namespace {

std::string catalogue_body() {
  nlohmann::json data = nlohmann::json::array();
  for (int i = 0; i < 10'000; ++i) {
    data.push_back({{"id", "vendor/model-" + std::to_string(i)},
                    {"object", "model"},
                    {"display_name", "Model " + std::to_string(i)},
                    {"owned_by", "vendor"}});
  }
  return nlohmann::json{{"object", "list"}, {"data", data}}.dump();
}

void BM_Catalogue10000(benchmark::State& state) {
  const std::string body = catalogue_body();
  using Clock = std::chrono::steady_clock;
  Clock::duration ours_total{}, parse_total{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto entries = nelvo::commands::connections::read_catalog(body);
    if (!entries || entries->size() != 10'000) state.SkipWithError("catalogue not read");
    benchmark::DoNotOptimize(entries);
    auto t1 = Clock::now();
    auto parsed = nlohmann::json::parse(body);
    benchmark::DoNotOptimize(parsed);
    auto t2 = Clock::now();
    ours_total += t1 - t0;
    parse_total += t2 - t1;
  }
  auto ms = [&](Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count() / static_cast<double>(state.iterations());
  };
  state.counters["catalogue_ms"] = ms(ours_total);
  state.counters["parse_ms"] = ms(parse_total);
  state.counters["ratio"] = ms(ours_total) / ms(parse_total);
  state.SetBytesProcessed(static_cast<int64_t>(body.size()) * state.iterations());
}
BENCHMARK(BM_Catalogue10000)->Unit(benchmark::kMillisecond);

}  // namespace
