#pragma once
// Child processes: started from an argument list (never through a shell), with
// an explicit environment, working directory and a pipe or the null device for
// each standard stream. Each child leads its own process group, and dropping
// the handle before the child was reaped kills that whole group.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/runtime.hpp"

namespace nelvo::sys {

enum class Stdio : uint8_t { Null, Pipe, Inherit };

struct ProcessSpec {
  // A path: absolute, or relative with a '/' (taken against this process's
  // working directory). Bare names are refused: finding a program on PATH is
  // the caller's business, and the current directory is never searched.
  std::string program;
  std::vector<std::string> args;  // after argv[0], which is `program`
  // The child's environment: this process's (unless inherit_env is false),
  // then `unset_env` removed, then `env` set on top.
  bool inherit_env = true;
  std::map<std::string, std::string> env;
  std::vector<std::string> unset_env;
  std::optional<std::filesystem::path> cwd;  // this process's when absent
  Stdio stdin_mode = Stdio::Null;
  Stdio stdout_mode = Stdio::Null;
  Stdio stderr_mode = Stdio::Null;
};

// How a child ended: an exit code, or the signal that killed it (then there is
// no exit code at all).
struct ExitStatus {
  std::optional<int> code;
  std::optional<int> signal;
  bool success() const { return code == 0; }
  bool operator==(const ExitStatus&) const = default;
};
// "exit code 2" or "killed by signal 9".
std::string describe(const ExitStatus& status);

enum class IoState : uint8_t { Ok, TimedOut, Cancelled };

// Our end of one of the child's standard streams; non-blocking underneath,
// every wait takes a token (and, for reads, an optional deadline).
class Pipe {
 public:
  Pipe() = default;
  explicit Pipe(int fd) : fd_(fd) {}
  Pipe(Pipe&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Pipe& operator=(Pipe&& other) noexcept;
  ~Pipe() { close(); }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  struct Read {
    IoState state = IoState::Ok;
    size_t bytes = 0;  // 0 with state Ok: the stream ended
  };
  // Reads what is available (at most buf.size() bytes), waiting for data.
  base::Result<Read> read(std::span<char> buf, const base::CancellationToken& token = base::never_cancelled(),
                          std::optional<base::Duration> timeout = std::nullopt);
  // Writes all bytes; a child that closed its end gives the error "Broken pipe"
  // (never a SIGPIPE). Cancellation stops with the error "cancelled", a child
  // that reads nothing for `timeout` with "timed out".
  base::Result<void> write_all(std::string_view bytes, const base::CancellationToken& token = base::never_cancelled(),
                               std::optional<base::Duration> timeout = std::nullopt);
  void close();
  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

struct WaitResult {
  IoState state = IoState::Ok;  // Ok: the child exited and `status` says how
  ExitStatus status;
};

class Process {
 public:
  // The error is the system's own text ("No such file or directory").
  static base::Result<Process> spawn(const ProcessSpec& spec);

  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  int pid() const { return pid_; }
  // Each pipe can be taken once; nothing when the stream is not a pipe.
  std::optional<Pipe> take_stdin();
  std::optional<Pipe> take_stdout();
  std::optional<Pipe> take_stderr();

  // Waits for the exit, at most `timeout` when given. A timeout or a
  // cancellation leaves the child running (drop or kill() ends it).
  base::Result<WaitResult> wait(std::optional<base::Duration> timeout = std::nullopt,
                                const base::CancellationToken& token = base::never_cancelled());
  // The status when the child has already exited; does not block.
  std::optional<ExitStatus> try_wait();
  // Sends SIGKILL to the child's whole process group (while it is unreaped).
  void kill();
  // Gives the child up to `grace` to exit by itself, then kills its whole
  // process group (members that outlived it included) and reaps it. A child
  // that was reaped already only reports its status.
  base::Result<ExitStatus> end_group(base::Duration grace);
  // The same with a polite step between: after `grace` the group gets SIGTERM
  // and `term_grace` more before it is killed.
  base::Result<ExitStatus> end_group(base::Duration grace, base::Duration term_grace);

 private:
  Process() = default;
  void reset();
  base::Result<ExitStatus> finish_group(base::Duration grace, std::optional<base::Duration> term_grace);
  // Collects the exit without blocking; an error when the child cannot be waited for.
  base::Result<std::optional<ExitStatus>> reap();
  int pid_ = -1;
  int pidfd_ = -1;
  std::optional<ExitStatus> status_;
  std::optional<Pipe> stdin_, stdout_, stderr_;
};

struct Output {
  WaitResult exit;
  std::string out;  // piped standard output, whole
  std::string err;  // piped standard error, whole
};
// Reads the piped standard output and error to their ends and waits for the
// exit, all within `timeout` when given. On timeout or cancellation the group
// is killed and reaped, and `exit.state` says which.
base::Result<Output> collect(Process& process, std::optional<base::Duration> timeout = std::nullopt,
                             const base::CancellationToken& token = base::never_cancelled());

}  // namespace nelvo::sys
