#include "llm/agents/provider.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>

#include "base/fs.hpp"
#include "base/text.hpp"
#include "llm/agents/parsers.hpp"
#include "llm/agents/prompt.hpp"
#include "sys/folders.hpp"

namespace nelvo::llm::agents {
namespace {

namespace fs = std::filesystem;

constexpr size_t kStdoutBuffer = 8192;
constexpr size_t kStderrKeep = 8192;
constexpr size_t kStderrChunk = 4096;

std::expected<ChatReply, LlmError> cli_error(std::string text) { return std::unexpected(LlmError::cli(std::move(text))); }

// "nelvo-agent-{what}-{pid}-{nanoseconds since 1970}", each with its own clock reading.
std::string temp_name(std::string_view what) {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  long long ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return "nelvo-agent-" + std::string(what) + "-" + std::to_string(getpid()) + "-" + std::to_string(ns < 0 ? 0 : ns);
}

// The turn's temporary files live in one private folder (0700, made with a
// fresh unpredictable name), since the system temporary folder is shared with
// other users. Removed with everything in it when the turn ends.
class TurnTemp {
 public:
  TurnTemp() = default;
  TurnTemp(const TurnTemp&) = delete;
  TurnTemp& operator=(const TurnTemp&) = delete;
  ~TurnTemp() {
    if (!dir_) return;
    std::error_code ec;
    fs::remove_all(*dir_, ec);
  }

  base::Result<fs::path> dir() {
    if (dir_) return *dir_;
    std::string pattern = (sys::system_folders().temp() / "nelvo-agent-XXXXXX").string();
    if (!mkdtemp(pattern.data())) return base::err(std::strerror(errno));
    dir_ = fs::path(pattern);
    return *dir_;
  }

 private:
  std::optional<fs::path> dir_;
};

std::string path_text(const fs::path& p) { return base::text::decode_lossy(p.string()); }

// Runs one of the turn's folder and file jobs on the blocking pool and waits
// for it. A job that cannot complete (it panicked) fails with "background
// task failed", told apart from the job's own failure.
template <class T>
base::Result<T> on_blocking_pool(std::function<base::Result<T>()> job) {
  struct Outcome {
    base::Result<T> value;
  };
  auto done = base::spawn_blocking([job = std::move(job)] { return Outcome{job()}; }).join();
  if (!done) return base::err("background task failed");
  return std::move(done->value);
}

// Writes the images into their folder; the paths as text, in order.
base::Result<std::vector<std::string>> write_images(TurnTemp& temp, const std::vector<std::string>& images,
                                                    std::string& failure_prefix) {
  failure_prefix = "image temp dir: ";
  auto dir = temp.dir();
  if (!dir) return std::unexpected(dir.error());
  fs::path folder = *dir / temp_name("images");
  if (::mkdir(folder.c_str(), 0700) != 0) return base::err(std::strerror(errno));
  failure_prefix = "image temp file: ";
  std::vector<std::string> paths;
  for (size_t i = 0; i < images.size(); ++i) {
    fs::path file = folder / ("image-" + std::to_string(i + 1) + ".jpg");
    if (auto w = base::create_exclusive(file, images[i], 0600); !w) return std::unexpected(w.error());
    paths.push_back(path_text(file));
  }
  return paths;
}

base::Result<std::string> write_text_file(TurnTemp& temp, std::string_view what, std::string_view text) {
  auto dir = temp.dir();
  if (!dir) return std::unexpected(dir.error());
  fs::path file = *dir / (temp_name(what) + ".txt");
  if (auto w = base::create_exclusive(file, text, 0600); !w) return std::unexpected(w.error());
  return path_text(file);
}

}  // namespace

base::Result<LineReader::Next> LineReader::next() {
  for (;;) {
    if (auto nl = pending_.find('\n'); nl != std::string::npos) {
      size_t end = nl > 0 && pending_[nl - 1] == '\r' ? nl - 1 : nl;
      std::string line = base::text::decode_lossy(std::string_view(pending_).substr(0, end));
      pending_.erase(0, nl + 1);
      return Next{sys::IoState::Ok, std::move(line)};
    }
    if (ended_) {
      if (pending_.empty()) return Next{};
      std::string line = base::text::decode_lossy(pending_);
      pending_.clear();
      return Next{sys::IoState::Ok, std::move(line)};
    }
    char buf[kStdoutBuffer];
    auto r = read_(buf);
    if (!r) return std::unexpected(r.error());
    if (r->state != sys::IoState::Ok) return Next{r->state, std::nullopt};
    if (r->bytes == 0) {
      ended_ = true;
    } else {
      pending_.append(buf, r->bytes);
    }
  }
}

std::expected<void, LlmError> write_agent_stdin(sys::Pipe pipe, const std::string& prompt,
                                                const base::CancellationToken& token) {
  auto written = pipe.write_all(prompt, token);
  pipe.close();
  if (!written) return std::unexpected(LlmError::cli("agent stdin: " + written.error()));
  return {};
}

std::string collect_stderr_tail(std::optional<sys::Pipe> pipe, const base::CancellationToken& token) {
  std::string kept;
  if (!pipe) return kept;
  char buf[kStderrChunk];
  for (;;) {
    auto r = pipe->read(buf, token);
    if (!r || r->state != sys::IoState::Ok || r->bytes == 0) break;
    kept.append(buf, r->bytes);
    if (kept.size() > kStderrKeep) kept.erase(0, kept.size() - kStderrKeep);
  }
  return kept;
}

ChatResult AgentCliProvider::stream_chat(const std::vector<ChatMessage>& messages, const std::vector<ToolDef>&,
                                         const OnDelta& on_delta, const base::CancellationToken& token) const {
  const AgentCliSpec& spec = *agent_.spec;
  // Declared before the child so that the child is killed first, then the files go.
  TurnTemp temp;

  const std::vector<std::string> images = image_parts(messages);
  const std::string system = system_text(messages);
  const bool stream_json = spec.program == "claude" && !images.empty();
  std::string prompt;
  if (stream_json) {
    prompt = stream_json_user_line(messages);
  } else if (spec.system_inline && !system.empty()) {
    prompt = wrap_operating_instructions(system) + transcript(messages);
  } else {
    prompt = transcript(messages);
  }

  TurnFiles files;
  if (!images.empty() && !stream_json) {
    std::string prefix;
    auto paths = on_blocking_pool<std::vector<std::string>>([&] { return write_images(temp, images, prefix); });
    if (!paths) return cli_error(prefix + paths.error());
    files.image_paths = std::move(*paths);
    prompt += image_files_note(files.image_paths);
  }
  if (spec.prompt_via_file) {
    auto path = on_blocking_pool<std::string>([&] { return write_text_file(temp, "prompt", prompt); });
    if (!path) return cli_error("prompt file: " + path.error());
    files.prompt_file = std::move(*path);
  }
  if (!spec.system_inline && !base::text::is_blank(system)) {
    auto path = on_blocking_pool<std::string>([&] { return write_text_file(temp, "system", system); });
    if (!path) return cli_error("system prompt file: " + path.error());
    files.system_prompt_file = std::move(*path);
  }
  if (token.is_cancelled()) return cli_error("cancelled");

  auto child = sys::Process::spawn(agent_process_spec(agent_, files, stream_json));
  if (!child) return cli_error(agent_.program + ": " + child.error());

  // Both helpers stop when the turn ends, however it ends, so that a pipe
  // kept open by a stray grandchild cannot hold a pool thread.
  const base::CancellationToken helpers = token.child();
  struct StopHelpers {
    const base::CancellationToken& token;
    ~StopHelpers() { token.cancel(); }
  } stop_helpers{helpers};
  // Task bodies must be copyable, so the pipe ends travel in shared slots.
  auto err_pipe = std::make_shared<std::optional<sys::Pipe>>(child->take_stderr());
  auto stderr_task = base::spawn([err_pipe, helpers] { return collect_stderr_tail(std::move(*err_pipe), helpers); });
  std::optional<base::Task<std::expected<void, LlmError>>> stdin_task;
  if (!spec.prompt_via_file) {
    auto in = child->take_stdin();
    if (!in) return cli_error("agent stdin unavailable");
    auto in_pipe = std::make_shared<sys::Pipe>(std::move(*in));
    stdin_task = base::spawn(
        [in_pipe, prompt, helpers] { return write_agent_stdin(std::move(*in_pipe), prompt, helpers); });
  }
  auto out = child->take_stdout();
  if (!out) return cli_error("agent stdout unavailable");
  LineReader lines([&](std::span<char> buf) { return out->read(buf, token); });

  auto parser = output_parser_for(spec.program);
  std::string answer;
  std::optional<uint64_t> input, output;
  const bool hold_back = spec.system_inline && !base::text::is_blank(system);

  for (;;) {
    auto next = lines.next();
    if (!next) {
      out->close();
      return cli_error("agent stdout: " + next.error());
    }
    if (next->state != sys::IoState::Ok) return cli_error("cancelled");
    if (!next->line) break;
    auto events = parser->feed(*next->line);
    if (!events) {
      const LlmError& e = events.error();
      if (e.kind == LlmError::Kind::Cli && names_image_limit(base::text::to_lower(e.message))) {
        return std::unexpected(LlmError::multimodal_unsupported());
      }
      return std::unexpected(e);
    }
    for (const auto& ev : *events) {
      if (ev.text) {
        if (!hold_back && !ev.text->empty() && !token.is_cancelled()) on_delta(*ev.text);
        answer += *ev.text;
      }
      if (ev.usage_input) input = ev.usage_input;
      if (ev.usage_output) output = ev.usage_output;
    }
  }
  out->close();

  if (stdin_task) {
    auto written = stdin_task->join();
    if (!written) return cli_error("agent stdin task: " + written.error());
    if (!*written) return std::unexpected(written->error());
  }
  auto exited = child->wait(std::nullopt, token);
  if (!exited) return cli_error("agent wait: " + exited.error());
  if (exited->state != sys::IoState::Ok) return cli_error("cancelled");
  auto tail = stderr_task.join();
  const std::string error_text = base::text::trim(base::text::decode_lossy(tail ? *tail : std::string()));

  const sys::ExitStatus& status = exited->status;
  if (!status.success()) {
    return std::unexpected(
        classify_agent_failure(status.code.has_value(), status.code.value_or(0), error_text, answer, spec));
  }
  if (answer.empty()) {
    if (error_text.empty()) return cli_error(spec.program + ": no output");
    return std::unexpected(classify_agent_failure(true, 0, error_text, "", spec));
  }
  if (hold_back) {
    if (discloses_instructions(system, answer)) return cli_error(spec.program + ": system prompt disclosed in reply");
    if (!token.is_cancelled()) on_delta(answer);
  }
  ChatReply reply;
  reply.text = std::move(answer);
  if (input || output) reply.usage = TokenUsage{input, output};
  return reply;
}

ValidateResult AgentCliProvider::validate(const base::CancellationToken& token) const {
  return validate_agent(agent_.program, agent_.path_override, *agent_.spec, token);
}

ValidateResult validate_agent(const std::string& program, const std::optional<std::string>& path_override,
                              const AgentCliSpec& spec, const base::CancellationToken& token,
                              base::Duration limit) {
  sys::ProcessSpec ps;
  ps.program = program;
  ps.args = spec.probe_args;
  if (path_override) ps.env["PATH"] = *path_override;
  ps.stderr_mode = sys::Stdio::Pipe;
  auto child = sys::Process::spawn(ps);
  if (!child) return std::unexpected(LlmError::cli(program + ": " + child.error()));
  auto out = sys::collect(*child, limit, token);
  if (!out) return std::unexpected(LlmError::cli(program + ": " + out.error()));
  if (out->exit.state == sys::IoState::TimedOut) return std::unexpected(LlmError::cli(program + ": probe timed out"));
  if (out->exit.state == sys::IoState::Cancelled) return std::unexpected(LlmError::cli("cancelled"));
  const sys::ExitStatus& status = out->exit.status;
  if (status.success()) return {};
  return std::unexpected(classify_agent_failure(status.code.has_value(), status.code.value_or(0),
                                                base::text::decode_lossy(out->err), "", spec));
}

}  // namespace nelvo::llm::agents
