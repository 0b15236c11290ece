// Chat streams: the delay our client adds between the fixture sending the first
// byte and the text callback, against a bare libcurl read of the same stream;
// and SSE splitting (with and without parsing) against a plain memchr line
// split. Latency as a time ratio, splitting as a throughput ratio (1 = as fast
// as the plain split).
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstring>

#include "llm/mod.hpp"
#include "llm/openai.hpp"
#include "support/http_server.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace llm = nelvo::llm;

const std::string kEvent = "data: {\"choices\":[{\"delta\":{\"content\":\"Hello there, 世界\"}}]}\n\n";

struct Fixture {
  nelvo::testing::LoopbackServer server;
  std::atomic<int64_t> sent_ns{0};
  Fixture() {
    nelvo::testing::Reply r = nelvo::testing::Reply::sse(kEvent + "data: [DONE]\n\n");
    r.on_first_chunk = [this] { sent_ns = Clock::now().time_since_epoch().count(); };
    server.route("POST", "/v1/chat/completions", r);
  }
  std::string url() const { return server.base_url() + "/v1/chat/completions"; }
};

double program_latency(Fixture& f, const nelvo::net::http::Client& client) {
  nelvo::net::http::Request req;
  req.method = "POST";
  req.url = f.url();
  req.body = "{}";
  int64_t got = 0;
  auto result = llm::stream_sse_turn(client, req, llm::openai::parse_chat_line,
                                     [&](std::string_view) {
                                       if (!got) got = Clock::now().time_since_epoch().count();
                                     },
                                     nelvo::base::never_cancelled());
  benchmark::DoNotOptimize(result);
  return static_cast<double>(got - f.sent_ns.load());
}

size_t on_bare_write(char*, size_t size, size_t n, void* first) {
  auto* t = static_cast<int64_t*>(first);
  if (!*t) *t = Clock::now().time_since_epoch().count();
  return size * n;
}

double bare_latency(Fixture& f) {
  CURL* easy = curl_easy_init();
  int64_t got = 0;
  std::string url = f.url();
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "{}");
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_bare_write);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &got);
  curl_easy_perform(easy);
  curl_easy_cleanup(easy);
  return static_cast<double>(got - f.sent_ns.load());
}

void BM_FirstTextLatency(benchmark::State& state) {
  Fixture f;
  auto client = *nelvo::net::http::Client::create({});
  double ours = 0, bare = 0;
  for (auto _ : state) {
    ours += program_latency(f, *client);
    bare += bare_latency(f);
  }
  state.counters["ours_us"] = ours / 1000.0 / static_cast<double>(state.iterations());
  state.counters["bare_curl_us"] = bare / 1000.0 / static_cast<double>(state.iterations());
  state.counters["ratio"] = bare > 0 ? ours / bare : 0;
}
BENCHMARK(BM_FirstTextLatency)->Iterations(200)->Unit(benchmark::kMicrosecond);

std::string sse_corpus() {
  std::string body;
  while (body.size() < (1u << 20)) body += kEvent;
  return body;
}

void BM_SseParseThroughput(benchmark::State& state) {
  const std::string body = sse_corpus();
  const size_t chunk = 1400;  // about one network packet
  double ours_ns = 0, split_ns = 0, plain_ns = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    std::string pending;
    size_t texts = 0;
    for (size_t i = 0; i < body.size(); i += chunk) {
      pending.append(body, i, chunk);
      for (const auto& line : llm::split_sse_events(pending))
        if (auto ev = llm::openai::parse_chat_line(line); ev && ev->text) ++texts;
    }
    auto t1 = Clock::now();
    // The splitter alone, without JSON parsing.
    std::string split_pending;
    size_t split_lines = 0;
    for (size_t i = 0; i < body.size(); i += chunk) {
      split_pending.append(body, i, chunk);
      split_lines += llm::split_sse_events(split_pending).size();
    }
    auto t1b = Clock::now();
    // Baseline: cut the same chunks into lines with memchr, copy each, nothing else.
    std::string rest;
    size_t lines = 0;
    for (size_t i = 0; i < body.size(); i += chunk) {
      rest.append(body, i, chunk);
      size_t pos = 0;
      while (const void* hit = std::memchr(rest.data() + pos, '\n', rest.size() - pos)) {
        const size_t nl = static_cast<size_t>(static_cast<const char*>(hit) - rest.data());
        benchmark::DoNotOptimize(std::string(rest, pos, nl - pos));
        ++lines;
        pos = nl + 1;
      }
      rest.erase(0, pos);
    }
    auto t2 = Clock::now();
    benchmark::DoNotOptimize(texts + lines + split_lines);
    ours_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
    split_ns += std::chrono::duration<double, std::nano>(t1b - t1).count();
    plain_ns += std::chrono::duration<double, std::nano>(t2 - t1b).count();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
  state.counters["ours_MBps"] = static_cast<double>(body.size() * state.iterations()) / ours_ns * 1e3;
  state.counters["plain_split_MBps"] = static_cast<double>(body.size() * state.iterations()) / plain_ns * 1e3;
  // Throughput against the plain split: the splitter alone should reach 0.5.
  state.counters["split_only_ratio"] = split_ns > 0 ? plain_ns / split_ns : 0;
  state.counters["ratio"] = ours_ns > 0 ? plain_ns / ours_ns : 0;
}
BENCHMARK(BM_SseParseThroughput)->Unit(benchmark::kMillisecond);

}  // namespace
