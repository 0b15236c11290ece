// Ask runs on the headless shell against a loopback Chat Completions server.
// First text: the delay from the server's first byte to the "ask:chunk" event
// of a run, against the same provider's own on_delta in the same run ("ratio",
// goal: at most 1.2). Both are medians of the asks: on a shared machine a
// single stall of milliseconds would outweigh hundreds of delays of
// microseconds in a mean.
// Soak: 1,000 asks in a row through the pipeline, each in a session of its
// own, printing how much the resident set grew after warming up (goal: at most
// 5 MB), whether every question and answer was stored and how many entries the
// run table kept.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ask/send.hpp"
#include "lib/app_services.hpp"
#include "llm/chain.hpp"
#include "platform/session.hpp"
#include "shell/headless/headless_shell.hpp"
#include "storage/database.hpp"
#include "support/http_server.hpp"
#include "support/recording_services.hpp"
#include "sys/fake/fake_data_protection.hpp"
#include "sys/fake/fake_folders.hpp"
#include "sys/fake/fake_mic_consent.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using nelvo::testing::Reply;

const std::string kStream =
    "data: {\"choices\":[{\"delta\":{\"content\":\"Hello there, 世界\"}}]}\n\n"
    "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":9,\"completion_tokens\":4}}\n\ndata: [DONE]\n\n";

int64_t now_ns() { return Clock::now().time_since_epoch().count(); }

// The headless shell, noting when the first "ask:chunk" of a run leaves.
class TimedShell : public nelvo::shell::headless::HeadlessShell {
 public:
  std::atomic<int64_t> chunk_ns{0};
  nelvo::base::Result<void> emit_to(std::string_view label, std::string_view event,
                                    const nelvo::shell::Json& payload) override {
    if (event == "ask:chunk" && !chunk_ns) chunk_ns = now_ns();
    // Events are not kept: a soak of a thousand runs would only measure the record.
    (void)label;
    (void)payload;
    return {};
  }
};

struct AskBench {
  fs::path dir;
  TimedShell shell;
  nelvo::testing::RecordingServices services;
  nelvo::sys::fake::FakeMicConsent mic;
  nelvo::sys::fake::FakeSettingsOpener settings;
  nelvo::sys::fake::FakeDataProtection protection;
  nelvo::sys::fake::FakeFolders folders;
  std::shared_ptr<nelvo::state::AppState> s;
  nelvo::testing::LoopbackServer server;
  std::atomic<int64_t> sent_ns{0};

  AskBench() {
    std::string tmpl = (fs::temp_directory_path() / "nelvo-ask-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) abort();
    dir = tmpl;
    setenv("ORLENDO_DATA_DIR", dir.c_str(), 1);
    s = std::make_shared<nelvo::state::AppState>(
        nelvo::state::Services{services, services, services, services, mic, settings, folders, protection});
    s->db = nelvo::storage::open_at(dir).value();
    s->account_dir = dir;
    s->session_lifecycle = std::make_shared<nelvo::session_lifecycle::SessionLifecycle>();
    s->config->record.providers.order = {"compatible"};
    s->config->record.providers.models["compatible"] = "m1";
    s->config->record.compat.base_url = server.base_url() + "/v1";
    s->config->record.compat.api_mode = "chat";
    nelvo::platform::Session session;
    session.token = "tok";
    nelvo::platform::replace_session(session);
    server.route("POST", "/v1/chat/completions", [this](const nelvo::testing::RecordedRequest& r) {
      Reply reply = Reply::sse(kStream);
      // Titles and digests are follow-ups; only answers are timed.
      if (r.body.find("Name this conversation") == std::string::npos &&
          r.body.find("running digest") == std::string::npos) {
        reply.on_first_chunk = [this] { sent_ns = now_ns(); };
      }
      return reply;
    });
  }
  ~AskBench() {
    (void)s->ask_runtime->wait_idle(30s);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  void end_session() { s->db->lock()->exec("UPDATE sessions SET ended_at = 1 WHERE ended_at IS NULL").value(); }

  bool ask(const std::string& text) {
    shell.chunk_ns = 0;
    nelvo::ask::AskRequest request;
    request.text = text;
    bool started = nelvo::ask::send(s->ask_runtime, shell, nelvo::lib::ask_context(*s), request);
    return started && s->ask_runtime->wait_idle(30s);
  }

  int64_t rows(const char* role) {
    auto conn = s->db->lock();
    auto stmt = conn->prepare("SELECT COUNT(*) FROM messages WHERE role = ?1");
    stmt->bind(1, role);
    (void)stmt->step();
    return stmt->get<int64_t>(0).value_or(-1);
  }
};

double bare_latency(AskBench& b, const nelvo::llm::ProviderRoute& route) {
  int64_t got = 0;
  auto reply = route.provider->stream_chat({nelvo::llm::ChatMessage::text(nelvo::llm::ChatRole::User, "hi")}, {},
                                           [&](std::string_view) {
                                             if (!got) got = now_ns();
                                           });
  benchmark::DoNotOptimize(reply);
  return static_cast<double>(got - b.sent_ns.load());
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

void BM_AskFirstChunkLatency(benchmark::State& state) {
  AskBench b;
  auto chain = nelvo::llm::provider_chain(b.s->config->record, {}, std::nullopt);
  std::vector<double> ours, bare;
  int i = 0;
  for (auto _ : state) {
    // A fresh session each time, so every run sends the same request.
    b.end_session();
    if (!b.ask("question " + std::to_string(i++))) state.SkipWithError("the ask did not finish");
    ours.push_back(static_cast<double>(b.shell.chunk_ns.load() - b.sent_ns.load()));
    bare.push_back(bare_latency(b, chain.at(0)));
  }
  const double ours_ns = median(ours), bare_ns = median(bare);
  state.counters["ours_us"] = ours_ns / 1000.0;
  state.counters["bare_provider_us"] = bare_ns / 1000.0;
  state.counters["ratio"] = bare_ns > 0 ? ours_ns / bare_ns : 0;
  state.counters["goal"] = 1.2;
}
BENCHMARK(BM_AskFirstChunkLatency)->Iterations(200)->Unit(benchmark::kMicrosecond);

double rss_mb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

void BM_AskSoak(benchmark::State& state) {
  constexpr int kAsks = 1000;
  constexpr int kWarmUp = 50;
  for (auto _ : state) {
    AskBench b;
    double start = 0;
    for (int i = 0; i < kAsks; ++i) {
      if (i == kWarmUp) start = rss_mb();
      b.end_session();
      if (!b.ask("soak question " + std::to_string(i))) {
        state.SkipWithError("an ask did not finish");
        return;
      }
    }
    const double growth = rss_mb() - start;
    const bool stored = b.rows("user") == kAsks && b.rows("assistant") == kAsks;
    state.counters["rss_growth_MB"] = growth;
    state.counters["rss_goal_MB"] = 5;
    state.counters["all_rows_stored"] = stored ? 1 : 0;
    state.counters["run_table_entries"] = static_cast<double>(b.s->ask_runtime->snapshot().size());
    if (!stored) state.SkipWithError("not every question and answer was stored");
  }
}
BENCHMARK(BM_AskSoak)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
