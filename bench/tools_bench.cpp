// A tools/call round trip to the MCP stub through our client (request id,
// pending map, reader thread, JSON both ways) against the same tools/call
// line written to a second stub over bare pipes, which parses it and answers
// with the same result line, so the difference is the client alone; "ratio"
// is ours over the bare pipes (goal: at most 1.2). The order of the two moves
// the ratio by itself, so each goes first in every other round.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "sys/process.hpp"
#include "tools/mcp/client.hpp"
#include "tools/mcp/servers.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using nelvo::tools::mcp::Json;
const std::string kStub = std::string(NELVO_SOURCE_DIR) + "/tests/support/bin/mcp-stub";

nelvo::sys::ProcessSpec stub(std::vector<std::string> args) {
  const char* path = std::getenv("PATH");
  auto spec = nelvo::tools::mcp::spawn_spec({"bench", kStub, std::move(args), {}}, path ? path : "/usr/bin:/bin",
                                            std::nullopt);
  return spec.value();
}

void BM_McpCallRoundTrip(benchmark::State& state) {
  auto client = nelvo::tools::mcp::Client::start("bench", stub({}), {});
  if (client->failure()) {
    state.SkipWithError(client->failure()->c_str());
    return;
  }
  // No initialize: the stub answers tools/call without one.
  auto bare = nelvo::sys::Process::spawn(stub({})).value();
  auto in = bare.take_stdin().value();
  auto out = bare.take_stdout().value();
  const Json arguments = {{"text", "hello from the bench"}};
  int64_t id = 1;  // the client's ids count up too
  std::string pending;
  char buf[4096];
  double ours_ns = 0, bare_ns = 0;
  auto ours = [&] {
    auto t0 = Clock::now();
    auto outcome = client->call_tool("echo", arguments);
    ours_ns += std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    benchmark::DoNotOptimize(outcome);
  };
  auto bare_pipes = [&](const std::string& line) {
    auto t0 = Clock::now();
    (void)in.write_all(line);
    while (pending.find('\n') == std::string::npos) {
      auto r = out.read(buf);
      if (!r || r->bytes == 0) break;
      pending.append(buf, r->bytes);
    }
    pending.erase(0, pending.find('\n') + 1);
    bare_ns += std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
  };
  for (auto _ : state) {
    const std::string line = Json{{"jsonrpc", "2.0"},
                                  {"id", ++id},
                                  {"method", "tools/call"},
                                  {"params", {{"name", "echo"}, {"arguments", arguments}}}}
                                 .dump() +
                             "\n";
    if (id % 2 == 0) {
      ours();
      bare_pipes(line);
    } else {
      bare_pipes(line);
      ours();
    }
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["ours_us"] = ours_ns / 1000.0 / n;
  state.counters["bare_pipes_us"] = bare_ns / 1000.0 / n;
  state.counters["ratio"] = bare_ns > 0 ? ours_ns / bare_ns : 0;
  state.counters["goal"] = 1.2;
  client->stop();
}
BENCHMARK(BM_McpCallRoundTrip)->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace
