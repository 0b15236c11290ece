#include <signal.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "base/log.hpp"
#include "llm/agents/models.hpp"
#include "support/child.hpp"

namespace nelvo::llm::agents::models {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kStub = std::string(NELVO_SOURCE_DIR) + "/tests/support/bin/list-models";

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void put(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}

bool pid_gone(int pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Waits for the stub to write its pid.
int wait_pid(const fs::path& pidfile) {
  for (int i = 0; i < 1000 && !fs::exists(pidfile); ++i) base::sleep_for(5ms);
  return std::stoi(slurp(pidfile));
}

struct ModelListRunner : ::testing::Test {
  testing::TempDir dir;
  ListRun run{kStub, {"debug", "models"}, "/opt/agent-bin:/usr/bin", dir.path(), 10s};
};

TEST_F(ModelListRunner, PassesExactArgvPathAndCwd) {
  testing::ScopedEnv record("STUB_RECORD", (dir / "record").string());
  testing::ScopedEnv out("STUB_STDOUT", (dir / "out").string());
  testing::ScopedEnv mixed("Path", "/mixed/case");
  put(dir / "out", "{\"models\":[]}\n");
  run.args = {"models", "list", "--format", "json"};
  auto outcome = run_program(run);
  ASSERT_EQ(outcome.kind, ListRunOutcome::Kind::Exited);
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_EQ(outcome.out, "{\"models\":[]}\n");
  EXPECT_EQ(outcome.program, kStub);
  EXPECT_EQ(outcome.workdir, dir.path());
  EXPECT_EQ(slurp(dir / "record"), "arg:models\narg:list\narg:--format\narg:json\ncwd:" + dir.path() +
                                       "\nenv:PATH=/opt/agent-bin:/usr/bin\n");
}

TEST_F(ModelListRunner, ReportsExitCodeWithOutput) {
  testing::ScopedEnv out("STUB_STDOUT", (dir / "out").string());
  testing::ScopedEnv code("STUB_EXIT", "1");
  put(dir / "out", "a\nb\n");
  auto outcome = run_program(run);
  ASSERT_EQ(outcome.kind, ListRunOutcome::Kind::Exited);
  EXPECT_EQ(outcome.exit_code, 1);
  EXPECT_EQ(outcome.out, "a\nb\n");
  EXPECT_FALSE(outcome.exited_ok());
}

TEST_F(ModelListRunner, KeepsMegabytesOfStderr) {
  testing::ScopedEnv err("STUB_STDERR", (dir / "err").string());
  testing::ScopedEnv out("STUB_STDOUT", (dir / "out").string());
  std::string big(5 * 1024 * 1024, 'e');
  big.back() = '!';
  put(dir / "err", big);
  put(dir / "out", "x\n");
  auto outcome = run_program(run);
  ASSERT_EQ(outcome.kind, ListRunOutcome::Kind::Exited);
  EXPECT_EQ(outcome.err.size(), big.size());
  EXPECT_EQ(outcome.err, big);
  EXPECT_EQ(outcome.out, "x\n");
}

TEST_F(ModelListRunner, FailsForMissingCwdAndUnrunnableProgram) {
  run.workdir = (dir / "missing").string();
  auto outcome = run_program(run);
  EXPECT_EQ(outcome.kind, ListRunOutcome::Kind::Failed);
  EXPECT_EQ(outcome.workdir, run.workdir);

  put(dir / "plain", "not a program");
  run = ListRun{(dir / "plain").string(), {}, "/usr/bin", dir.path(), 10s};
  EXPECT_EQ(run_program(run).kind, ListRunOutcome::Kind::Failed);
}

TEST_F(ModelListRunner, KillsAHangAtTheLimit) {
  testing::ScopedEnv hang("STUB_HANG", "1");
  testing::ScopedEnv pidfile("STUB_PIDFILE", (dir / "pid").string());
  testing::ScopedEnv out("STUB_STDOUT", (dir / "out").string());
  put(dir / "out", "partial\n");
  run.timeout = 1500ms;
  auto outcome = run_program(run);
  EXPECT_EQ(outcome.kind, ListRunOutcome::Kind::Failed);
  EXPECT_TRUE(outcome.out.empty());
  EXPECT_TRUE(pid_gone(wait_pid(dir / "pid")));
  EXPECT_EQ(LIST_COMMAND_TIMEOUT, std::chrono::seconds(30));
}

TEST_F(ModelListRunner, KillsTheChildWhenAbandoned) {
  testing::ScopedEnv hang("STUB_HANG", "1");
  testing::ScopedEnv pidfile("STUB_PIDFILE", (dir / "pid").string());
  auto task = base::spawn([this](const base::CancellationToken& token) { return run_program(run, token); });
  int pid = wait_pid(dir / "pid");
  task.abort();
  auto outcome = task.join_for(10s);
  ASSERT_TRUE(outcome.has_value());
  ASSERT_TRUE(outcome->has_value());
  EXPECT_EQ((*outcome)->kind, ListRunOutcome::Kind::Failed);
  EXPECT_TRUE(pid_gone(pid));
}

// The stub installed under the agents' program names in a PATH folder of its
// own, with the [agents] section the listings read.
struct ModelListAgents : ::testing::Test {
  testing::TempDir dir;
  AgentPrefs agents;
  std::unique_ptr<shellenv::ShellEnvironment> shell_env;
  std::unique_ptr<AgentListContext> listing;
  fs::path bin = dir / "bin";
  testing::ScopedEnv record{"STUB_RECORD", (dir / "record").string()};
  testing::ScopedEnv out{"STUB_STDOUT", (dir / "out").string()};
  testing::ScopedEnv err{"STUB_STDERR", (dir / "err").string()};

  ModelListAgents() {
    fs::create_directories(bin);
    for (const char* name : {"codex", "opencode", "gemini", "devin", "pi"}) fs::create_symlink(kStub, bin / name);
    set_path(bin.string() + ":/usr/bin");
    agents.workdir = dir.path();
    put(dir / "out", "");
    put(dir / "err", "");
  }
  void prints(const std::string& stdout_bytes, int code = 0, const std::string& stderr_bytes = "") {
    put(dir / "out", stdout_bytes);
    put(dir / "err", stderr_bytes);
    exit_code.emplace("STUB_EXIT", std::to_string(code));
  }
  // A fresh shared PATH value, as if computed at start-up.
  void set_path(const std::string& path) {
    shell_env = std::make_unique<shellenv::ShellEnvironment>();
    shell_env->path.set(path);
    listing = std::make_unique<AgentListContext>(AgentListContext{
        *shell_env, [this](const std::function<void(const AgentPrefs&)>& fn) { fn(agents); }, 10s});
  }
  const AgentListContext& context() const { return *listing; }
  bool ran() const { return fs::exists(dir / "record"); }
  std::optional<testing::ScopedEnv> exit_code;
};

using Groups = std::vector<ModelGroup>;
const Groups kCodexFallback = {{"", {"gpt-6-luna", "gpt-5.6-terra", "gpt-5.6-luna"}}};
const Groups kGeminiFallback = {{"", {"auto", "gemini-2.5-pro", "gemini-3.5-flash", "gemini-3.1-flash-lite"}}};
const Groups kPiFallback = {
    {"", {"openrouter/anthropic/claude-sonnet-5.5", "openrouter/openai/gpt-5.1", "openrouter/google/gemini-3.1-pro-preview"}}};

TEST_F(ModelListAgents, EachListingReadsItsProgramsOutput) {
  using Listing = Groups (*)(const AgentListContext&, const base::CancellationToken&);
  struct Case {
    const char* name;
    Listing listing;
    std::string out;
    int code;
    Groups groups;
    std::string argv;
  };
  const Case cases[] = {
      {"codex", list_codex_models, R"({"models":[{"slug":"a"},{"slug":"b","visibility":"hide"}]})", 0, {{"", {"a"}}},
       "arg:debug\narg:models\n"},
      {"codex exit 1", list_codex_models, R"({"models":[{"slug":"a"}]})", 1, kCodexFallback, ""},
      {"codex text before", list_codex_models, "note\n{\"models\":[{\"slug\":\"a\"}]}", 0, kCodexFallback, ""},
      {"opencode", list_opencode_models, "a/b\r\n\n c \n\xFF\n", 0, {{"", {"a/b", "c", "\xEF\xBF\xBD"}}},
       "arg:models\n"},
      {"opencode exit 1", list_opencode_models, "a\n", 1, {}, ""},
      {"opencode blank", list_opencode_models, " \n\t\n", 0, {}, ""},
      {"gemini", list_gemini_cli_models, "Models:\ngemini-x (default)\n  indented (y)\n", 0, {{"", {"gemini-x"}}},
       "arg:--list-models\n"},
      {"gemini exit 2", list_gemini_cli_models, "gemini-x (default)\n", 2, kGeminiFallback, ""},
      {"gemini nothing", list_gemini_cli_models, "", 0, kGeminiFallback, ""},
      {"pi", list_pi_models, "provider model a b c d\nopenai gpt-5 1 2 3 4\n", 0, {{"openai", {"openai/gpt-5"}}},
       "arg:--list-models\n"},
      {"pi exit 1", list_pi_models, "openai gpt-5 1 2 3 4\n", 1, kPiFallback, ""},
      {"devin", list_devin_models, R"([{"id":"a"}])", 0, {{"", {"a"}}}, "arg:models\narg:list\narg:--format\narg:json\n"},
  };
  for (const auto& c : cases) {
    prints(c.out, c.code);
    agents.entries.clear();
    // Extra arguments belong to chat turns, never to the listing command.
    for (const char* id : {"codex", "opencode", "gemini-cli", "devin", "pi"}) agents.entries[id].extra_args = {"--extra"};
    EXPECT_EQ(c.listing(context(), base::never_cancelled()), c.groups) << c.name;
    std::string recorded = slurp(dir / "record");
    if (!c.argv.empty()) {
      EXPECT_EQ(recorded.substr(0, recorded.find("cwd:")), c.argv) << c.name;
    }
  }
}

TEST_F(ModelListAgents, MissingProgramsStartNothing) {
  set_path(dir.path() + "/nowhere");
  EXPECT_EQ(list_codex_models(context()), kCodexFallback);
  EXPECT_EQ(list_gemini_cli_models(context()), kGeminiFallback);
  EXPECT_EQ(list_pi_models(context()), kPiFallback);
  EXPECT_EQ(list_opencode_models(context()), Groups{});
  base::log::Capture capture;
  EXPECT_EQ(list_devin_models(context()), Groups{});
  EXPECT_TRUE(capture.records().empty());
  EXPECT_FALSE(ran());
}

TEST_F(ModelListAgents, ConfiguredCommandAndWorkdirAreUsed) {
  prints("x\n");
  fs::create_directories(dir / "work");
  agents.entries["opencode"] = {"  " + kStub + " ", (dir / "work").string(), {}};
  set_path(dir.path() + "/nowhere");
  EXPECT_EQ(list_opencode_models(context()), (Groups{{"", {"x"}}}));
  EXPECT_NE(slurp(dir / "record").find("cwd:" + (dir / "work").string() + "\n"), std::string::npos);
}

TEST_F(ModelListAgents, ProgramsAreNeverFoundThroughRelativePathEntries) {
  // A program named like an agent in the current folder, reachable only
  // through an empty, "." or relative PATH entry, must not run.
  fs::path here = dir / "here";
  fs::create_directories(here / "rel");
  fs::create_symlink(kStub, here / "codex");
  fs::create_symlink(kStub, here / "rel" / "codex");
  auto old = fs::current_path();
  fs::current_path(here);
  set_path(":.:rel");
  auto groups = list_codex_models(context());
  fs::current_path(old);
  EXPECT_EQ(groups, kCodexFallback);
  EXPECT_FALSE(ran());
}

TEST_F(ModelListAgents, DevinLogsEachOutcome) {
  struct Case {
    const char* name;
    std::string out;
    int code;
    std::string err;
    Groups groups;
    std::string line;
  };
  const Case cases[] = {
      {"families",
       R"({"families":[{"family_label":"Alpha","aliases":["alpha"],"variants":[{"model_uid":"alpha-fast"},{"id":"alpha-max"}]},
                       {"slug":"beta","variants":[{"name":"beta-1"}]}]})",
       0, "", {{"Alpha", {"alpha", "alpha-fast", "alpha-max"}}, {"beta", {"beta-1"}}},
       "devin models list: 2 groups, 4 rows"},
      {"no groups", "{}", 0, "", {}, "devin models list: 0 groups, 0 rows"},
      {"exit 1", R"([{"id":"a"}])", 1, "\n  not signed in \xFF\t\n", {},
       "devin models list: exit Some(1) \u2014 not signed in \xEF\xBF\xBD"},
      {"empty output", "", 0, "", {}, "devin models list: unparsable json (0 bytes)"},
      {"byte-order mark", "\xEF\xBB\xBF[]", 0, "", {}, "devin models list: unparsable json (5 bytes)"},
  };
  for (const auto& c : cases) {
    prints(c.out, c.code, c.err);
    base::log::Capture capture;
    EXPECT_EQ(list_devin_models(context()), c.groups) << c.name;
    auto records = capture.records();
    ASSERT_EQ(records.size(), 1u) << c.name;
    EXPECT_EQ(records[0].message, c.line) << c.name;
    EXPECT_EQ(records[0].target, kLogTarget);
  }
}

TEST_F(ModelListAgents, DevinWarnsWhenTheRunFails) {
  agents.workdir = (dir / "missing\"dir").string();
  base::log::Capture capture;
  EXPECT_EQ(list_devin_models(context()), Groups{});
  auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, base::log::Level::Warn);
  EXPECT_EQ(records[0].message, "devin models list: timed out or spawn failed (bin \"" + (bin / "devin").string() +
                                    "\", cwd " + agents.workdir + ")");
  EXPECT_EQ(quoted_path("C:\\a \"b\"\n"), "\"C:\\\\a \\\"b\\\"\\n\"");
}

}  // namespace
}  // namespace nelvo::llm::agents::models
