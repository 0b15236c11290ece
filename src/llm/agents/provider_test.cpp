#include "llm/agents/provider.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "base/fs.hpp"
#include "llm/agents/prompt.hpp"
#include "support/child.hpp"

namespace nelvo::llm::agents {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kStub = std::string(NELVO_SOURCE_DIR) + "/tests/support/bin/agent-stub";

const AgentCliSpec& row(std::string_view program) {
  for (const auto& r : agent_specs()) {
    if (r.program == program) return r;
  }
  throw std::logic_error("no row");
}

ChatMessage user(std::vector<ContentPart> parts) { return {ChatRole::User, std::move(parts)}; }
ChatMessage system_msg(std::string text) { return ChatMessage::text(ChatRole::System, std::move(text)); }

struct Turn {
  ChatResult result;
  std::vector<std::string> deltas;
};

// Stub agents under their programs' names in one folder, a record folder, a
// private TMPDIR (to see that nothing is left behind) and a working directory.
class LlmAgentsTurn : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& r : agent_specs()) fs::create_symlink(kStub, bin_ / r.program);
  }

  void play(const std::string& program, const std::string& what, const std::string& bytes,
            const std::string& mode = "turn") {
    ASSERT_TRUE(base::write_atomic(fs::path(record_.path()) / (program + "." + mode + "." + what), bytes));
  }
  std::string recorded(const std::string& program, const std::string& what, const std::string& mode = "turn") {
    auto r = base::read_file(fs::path(record_.path()) / program / (mode + "." + what));
    return r ? *r : "<missing>";
  }

  AgentCliProvider provider(const std::string& program, std::string model = "", std::string effort = "",
                            std::vector<std::string> extra = {}) {
    return AgentCliProvider(AgentProgram{(bin_ / program).string(), std::move(model), std::move(effort),
                                         AgentEntry{"", "", std::move(extra)}, work_.path(), bin_.path(), &row(program)});
  }

  Turn run(const AgentCliProvider& p, const std::vector<ChatMessage>& messages,
           const base::CancellationToken& token = base::never_cancelled()) {
    Turn t;
    t.result = p.stream_chat(messages, {}, [&](std::string_view d) { t.deltas.emplace_back(d); }, token);
    return t;
  }

  bool temp_is_empty() const { return fs::is_empty(tmp_.path()); }

  testing::TempDir bin_, record_, tmp_, work_;
  testing::ScopedEnv stub_dir_{"STUB_DIR", record_.path()};
  testing::ScopedEnv tmpdir_{"TMPDIR", tmp_.path()};
};

TEST_F(LlmAgentsTurn, EachProgramAnswers) {
  struct Case {
    const char* program;
    std::string out;
    std::vector<std::string> deltas;
    std::optional<TokenUsage> usage;
    std::vector<std::string> argv;
  } cases[] = {
      {"claude",
       "{\"type\":\"stream_event\",\"event\":{\"delta\":{\"text\":\"Hel\"}}}\n"
       "{\"type\":\"stream_event\",\"event\":{\"delta\":{\"text\":\"lo\"}}}\n"
       "{\"type\":\"result\",\"result\":\"Hello\",\"usage\":{\"input_tokens\":7,\"output_tokens\":2}}\n",
       {"Hel", "lo"}, TokenUsage{7, 2},
       {"-p", "--output-format", "stream-json", "--verbose", "--include-partial-messages", "--model", "m", "--effort",
        "e", "--extra"}},
      {"codex",
       "noise\r\n{\"type\":\"item.completed\",\"item\":{\"type\":\"agent_message\",\"text\":\"Hello\"}}\r\n"
       "{\"type\":\"turn.completed\",\"usage\":{\"output_tokens\":3}}",  // last line without "\n"
       {"Hello"}, TokenUsage{std::nullopt, 3},
       {"exec", "--json", "--skip-git-repo-check", "-m", "m", "-c", "model_reasoning_effort=\"e\"", "--extra"}},
      {"opencode",
       "{\"type\":\"text\",\"part\":{\"id\":\"a\",\"text\":\"Hel\"}}\n"
       "{\"type\":\"text\",\"part\":{\"id\":\"a\",\"text\":\"Hello\"}}\n",
       {"Hel", "lo"}, std::nullopt, {"run", "--format", "json", "-m", "m#e", "--extra"}},
      {"gemini",
       "{\"type\":\"message\",\"role\":\"assistant\",\"delta\":true,\"content\":\"Hello\"}\n"
       "{\"type\":\"result\",\"stats\":{\"input_tokens\":5}}\n",
       {"Hello"}, TokenUsage{5, std::nullopt}, {"-p", "", "--output-format", "stream-json", "-m", "m", "--extra"}},
      {"pi",
       "{\"type\":\"message_end\",\"message\":{\"role\":\"assistant\",\"content\":[{\"type\":\"text\","
       "\"text\":\"Hello\"}],\"usage\":{\"input\":1,\"output\":2}}}\n",
       {"Hello"}, TokenUsage{1, 2}, {"--print", "--mode", "json", "--model", "m", "--thinking", "e", "--extra"}},
      {"devin", "Hel\nlo\n", {"Hel\n", "lo\n"}, std::nullopt, {"-p", "--prompt-file", "<prompt>", "--model", "m", "--extra"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.program);
    play(c.program, "out", c.out);
    auto t = run(provider(c.program, " m ", "e", {"--extra"}), {user({TextPart{"hi"}})});
    ASSERT_TRUE(t.result) << error_text(t.result.error());
    std::string joined;
    for (auto& d : c.deltas) joined += d;
    EXPECT_EQ(t.result->text, joined);
    EXPECT_EQ(t.deltas, c.deltas);
    EXPECT_EQ(t.result->usage, c.usage);
    EXPECT_TRUE(t.result->tool_calls.empty());
    std::string argv;
    for (auto& a : c.argv) argv += a + "\n";
    std::string got = recorded(c.program, "argv");
    if (c.program == std::string("devin")) {
      auto at = got.find("--prompt-file\n") + 14;
      got.replace(at, got.find('\n', at) - at, "<prompt>");
      EXPECT_EQ(recorded(c.program, "stdin"), "");
      EXPECT_EQ(recorded(c.program, "prompt_file"), "User:\nhi");
      EXPECT_EQ(recorded(c.program, "temp_mode"), "700\n");
    } else {
      EXPECT_EQ(recorded(c.program, "stdin"), "User:\nhi");
    }
    EXPECT_EQ(got, argv);
    EXPECT_EQ(recorded(c.program, "cwd"), fs::canonical(work_.path()).string() + "\n");
    EXPECT_EQ(recorded(c.program, "path"), bin_.path());
    EXPECT_EQ(recorded(c.program, "gemini_system_md"), "unset");
    EXPECT_TRUE(temp_is_empty());
  }
}

TEST_F(LlmAgentsTurn, SystemTextAndImagesPerProgram) {
  const std::vector<ChatMessage> messages = {system_msg("Be brief."), user({TextPart{"look"}, ImagePart{"JPEG1"}})};

  // devin: the wrapped prompt and the image note in the prompt file, the answer held back to the end.
  play("devin", "out", "one\ntwo\n");
  auto t = run(provider("devin"), messages);
  ASSERT_TRUE(t.result) << error_text(t.result.error());
  EXPECT_EQ(t.deltas, (std::vector<std::string>{"one\ntwo\n"}));
  const std::string prompt = recorded("devin", "prompt_file");
  EXPECT_TRUE(prompt.starts_with(wrap_operating_instructions("Be brief.") + "User:\nlook\n[image 1]\n\n<image_files>\n"));
  EXPECT_NE(prompt.find("/image-1.jpg\n</image_files>"), std::string::npos);

  // pi: images as "@path" arguments, written as files inside a private folder.
  play("pi", "out", "{\"type\":\"message_end\",\"message\":{\"role\":\"assistant\",\"content\":[{\"type\":\"text\",\"text\":\"ok\"}]}}\n");
  t = run(provider("pi"), messages);
  ASSERT_TRUE(t.result) << error_text(t.result.error());
  EXPECT_EQ(recorded("pi", "image1"), "JPEG1");
  EXPECT_EQ(recorded("pi", "temp_mode"), "700\n");
  const std::string argv = recorded("pi", "argv");
  EXPECT_NE(argv.find("\n@" + tmp_.path() + "/nelvo-agent-"), std::string::npos);
  EXPECT_NE(argv.find("/nelvo-agent-images-" + std::to_string(getpid()) + "-"), std::string::npos);

  // gemini: the system text through GEMINI_SYSTEM_MD, no wrapper, pieces streamed.
  play("gemini", "out",
       "{\"type\":\"message\",\"role\":\"assistant\",\"delta\":true,\"content\":\"a\"}\n"
       "{\"type\":\"message\",\"role\":\"assistant\",\"delta\":true,\"content\":\"b\"}\n");
  t = run(provider("gemini"), messages);
  ASSERT_TRUE(t.result) << error_text(t.result.error());
  EXPECT_EQ(t.deltas, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(recorded("gemini", "system_md"), "Be brief.");
  EXPECT_TRUE(recorded("gemini", "stdin").starts_with("User:\nlook\n[image 1]\n\n<image_files>"));
  EXPECT_NE(recorded("gemini", "argv").find("--include-directories\n" + tmp_.path() + "/nelvo-agent-"),
            std::string::npos);

  // claude: one JSON line on stdin, no image files at all.
  play("claude", "out", "{\"type\":\"result\",\"result\":\"seen\"}\n");
  t = run(provider("claude"), messages);
  ASSERT_TRUE(t.result) << error_text(t.result.error());
  EXPECT_EQ(recorded("claude", "stdin"), stream_json_user_line(messages));
  EXPECT_NE(recorded("claude", "argv").find("--input-format\nstream-json\n"), std::string::npos);
  EXPECT_EQ(recorded("claude", "temp_mode"), "<missing>");
  EXPECT_TRUE(temp_is_empty());
}

TEST_F(LlmAgentsTurn, Failures) {
  const std::string answer = "{\"type\":\"stream_event\",\"event\":{\"delta\":{\"text\":\"partial\"}}}\n";
  const std::string l1 = "Always answer in the language the user writes in, never switch.";
  const std::string l2 = "Keep every answer under two hundred words unless asked for more.";
  struct Case {
    const char* name;
    const char* program;
    std::string out, err, exit, signal;
    std::vector<ChatMessage> messages;
    LlmError::Kind kind;
    std::string message;
    std::vector<std::string> deltas;
  } cases[] = {
      {"exit 2 after an answer", "claude", answer, "boom", "2", "", {}, LlmError::Kind::Cli, "claude exit 2: boom",
       {"partial"}},
      {"no output", "claude", "{\"type\":\"system\"}\n", "", "0", "", {}, LlmError::Kind::Cli, "claude: no output", {}},
      {"empty answer, signed out", "codex", "", "Error: not logged in\n", "0", "", {}, LlmError::Kind::Auth, "", {}},
      {"image phrase from the parser", "pi", "{\"type\":\"error\",\"message\":\"This model DOES NOT SUPPORT IMAGES\"}\n",
       "", "0", "", {}, LlmError::Kind::MultimodalUnsupported, "", {}},
      {"other parser error", "opencode", "{\"type\":\"error\",\"error\":{\"name\":\"Overloaded\"}}\n", "", "0", "", {},
       LlmError::Kind::Cli, "Overloaded", {}},
      {"stderr keeps its last 8192 bytes", "codex", "", "not logged in " + std::string(9000, 'x'), "1", "", {},
       LlmError::Kind::Cli, "codex exit 1: " + std::string(500, 'x'), {}},
      {"killed by a signal", "devin", "half\n", "dying", "", "KILL", {}, LlmError::Kind::Cli, "devin : dying", {"half\n"}},
      {"disclosure", "claude", "{\"type\":\"result\",\"result\":\"" + l1 + " " + l2 + "\"}\n", "", "0", "",
       {system_msg(l1 + "\n" + l2)}, LlmError::Kind::Cli, "claude: system prompt disclosed in reply", {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    play(c.program, "out", c.out);
    play(c.program, "err", c.err);
    if (!c.exit.empty()) play(c.program, "exit", c.exit);
    if (!c.signal.empty()) play(c.program, "signal", c.signal);
    std::vector<ChatMessage> messages = c.messages;
    messages.push_back(user({TextPart{"hi"}}));
    auto t = run(provider(c.program), messages);
    ASSERT_FALSE(t.result);
    EXPECT_EQ(t.result.error().kind, c.kind) << error_text(t.result.error());
    EXPECT_EQ(t.result.error().message, c.message);
    EXPECT_EQ(t.deltas, c.deltas);
    EXPECT_TRUE(temp_is_empty());
    fs::remove(fs::path(record_.path()) / (std::string(c.program) + ".turn.signal"));
  }

  // The same disclosing answer passes from gemini, whose system text is not inlined.
  play("gemini", "out", "{\"type\":\"message\",\"role\":\"assistant\",\"content\":\"" + l1 + " " + l2 + "\"}\n");
  auto t = run(provider("gemini"), {system_msg(l1 + "\n" + l2), user({TextPart{"hi"}})});
  ASSERT_TRUE(t.result) << error_text(t.result.error());
  EXPECT_EQ(t.deltas.size(), 1u);

  // A program that cannot start.
  AgentCliProvider missing(AgentProgram{bin_.path() + "/nope", "", "", {}, work_.path(), std::nullopt, &row("pi")});
  t = run(missing, {user({TextPart{"hi"}})});
  ASSERT_FALSE(t.result);
  EXPECT_EQ(t.result.error().message, bin_.path() + "/nope: No such file or directory");
}

TEST_F(LlmAgentsTurn, InvalidUtf8IsReplacedAndReadingGoesOn) {
  play("devin", "out", "caf\xc3\n\xff\xfe ok\nlast\n");
  auto t = run(provider("devin"), {user({TextPart{"hi"}})});
  ASSERT_TRUE(t.result) << error_text(t.result.error());
  EXPECT_EQ(t.result->text, "caf\xef\xbf\xbd\n\xef\xbf\xbd\xef\xbf\xbd ok\nlast\n");
}

TEST(LlmAgentsLineReader, SplitsLinesAndFailsOnReadErrors) {
  std::vector<std::string> chunks = {"a\r", "\nb", "c\n\nd"};
  size_t at = 0;
  LineReader reader([&](std::span<char> buf) -> base::Result<sys::Pipe::Read> {
    if (at == chunks.size()) return base::err("Input/output error");
    const std::string& c = chunks[at++];
    std::copy(c.begin(), c.end(), buf.begin());
    return sys::Pipe::Read{sys::IoState::Ok, c.size()};
  });
  std::vector<std::string> got;
  base::Result<LineReader::Next> next;
  while ((next = reader.next()) && next->line) got.push_back(*next->line);
  EXPECT_EQ(got, (std::vector<std::string>{"a", "bc", ""}));
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error(), "Input/output error");
}

TEST_F(LlmAgentsTurn, CancelLeavesNoProcessAndNoTempFiles) {
  play("pi", "out", "{\"type\":\"message_update\",\"assistantMessageEvent\":{\"type\":\"text_delta\",\"delta\":\"x\"}}\n");
  play("pi", "sleep", "30");
  auto p = provider("pi");
  auto [tx, rx] = base::channel<std::string>();
  base::CancellationToken token;
  auto turn = base::spawn([&, tx = tx]() mutable {
    return p.stream_chat({user({TextPart{"hi"}, ImagePart{"img"}})}, {},
                         [&](std::string_view d) { tx.try_send(std::string(d)); }, token);
  });
  ASSERT_EQ(rx.recv_for(10s), std::optional<std::string>("x"));
  token.cancel();
  auto done = turn.join_for(10s);
  ASSERT_TRUE(done);
  ASSERT_TRUE(*done);
  EXPECT_FALSE(**done);
  EXPECT_TRUE(temp_is_empty());
  const int pid = std::stoi(recorded("pi", "pid"));
  EXPECT_TRUE(::kill(pid, 0) != 0 && errno == ESRCH);
  // The sleeping grandchild was killed with its group.
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, std::stoi(recorded("pi", "sleep_pid")), 0));
  if (fd >= 0) {
    pollfd pfd{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&pfd, 1, 10000), 1);
    ::close(fd);
  }
}

TEST_F(LlmAgentsTurn, Validate) {
  const std::string claude = (bin_ / "claude").string();
  play("claude", "err", "some warning", "probe");
  EXPECT_TRUE(validate_agent(claude, bin_.path(), row("claude")));
  EXPECT_EQ(recorded("claude", "argv", "probe"), "--version\n");
  EXPECT_EQ(recorded("claude", "path", "probe"), bin_.path());

  play("claude", "exit", "1", "probe");
  play("claude", "err", "Please SIGN IN first", "probe");
  auto r = validate_agent(claude, bin_.path(), row("claude"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, LlmError::Kind::Auth);

  play("claude", "err", std::string(800, 'y'), "probe");
  r = validate_agent(claude, std::nullopt, row("claude"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "claude exit 1: " + std::string(500, 'y'));

  play("devin", "sleep", "30", "probe");
  r = validate_agent((bin_ / "devin").string(), bin_.path(), row("devin"), base::never_cancelled(), 200ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, (bin_ / "devin").string() + ": probe timed out");
  EXPECT_EQ(recorded("devin", "argv", "probe"), "auth\nstatus\n");

  r = validate_agent(bin_.path() + "/gone", std::nullopt, row("pi"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, bin_.path() + "/gone: No such file or directory");
}

}  // namespace
}  // namespace nelvo::llm::agents
