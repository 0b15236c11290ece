#include "sys/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

#include "sys/linux/cancel_wake.hpp"

extern char** environ;

namespace nelvo::sys {
namespace {

using linux_impl::CancelWake;
using Clock = std::chrono::steady_clock;

std::string errno_text(int e) { return std::strerror(e); }

// glibc 2.36 declares pidfd_open without C linkage, so call it directly.
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

enum class Ready { Fd, TimedOut, Cancelled, Error };

// Waits until `fd` reports `events`, the deadline passes or the token is cancelled.
Ready wait_fd(int fd, short events, const base::CancellationToken& token, std::optional<Clock::time_point> deadline,
              int& error) {
  CancelWake wake(token);
  for (;;) {
    if (token.is_cancelled()) return Ready::Cancelled;
    int timeout_ms = -1;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return Ready::TimedOut;
      timeout_ms = left > INT32_MAX ? INT32_MAX : static_cast<int>(left);
    }
    pollfd fds[2] = {{fd, events, 0}, {wake.fd(), POLLIN, 0}};
    int n = ::poll(fds, wake.fd() >= 0 ? 2 : 1, timeout_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      return Ready::Error;
    }
    if (token.is_cancelled()) return Ready::Cancelled;
    if (n > 0 && fds[0].revents) return Ready::Fd;
  }
}

std::optional<Clock::time_point> deadline_of(std::optional<base::Duration> timeout) {
  if (!timeout) return std::nullopt;
  return Clock::now() + *timeout;
}

ExitStatus status_from(int wstatus) {
  if (WIFSIGNALED(wstatus)) return {std::nullopt, WTERMSIG(wstatus)};
  return {WEXITSTATUS(wstatus), std::nullopt};
}

// Moves a descriptor to 3 or above so that dup2 onto 0-2 never meets itself.
int above_stdio(int fd) {
  if (fd > 2) return fd;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

struct Fds {
  int parent = -1;
  int child = -1;
  ~Fds() {
    if (parent >= 0) ::close(parent);
    if (child >= 0) ::close(child);
  }
};

std::vector<std::string> build_environment(const ProcessSpec& spec) {
  std::map<std::string, std::string> merged;
  if (spec.inherit_env) {
    for (char** e = environ; e && *e; ++e) {
      std::string_view kv(*e);
      auto eq = kv.find('=');
      if (eq == std::string_view::npos || eq == 0) continue;
      merged.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
    }
  }
  for (const auto& name : spec.unset_env) merged.erase(name);
  for (const auto& [k, v] : spec.env) merged[k] = v;
  std::vector<std::string> out;
  out.reserve(merged.size());
  for (auto& [k, v] : merged) out.push_back(k + "=" + v);
  return out;
}

// Blocks SIGPIPE on this thread around a write, swallowing the one a write to
// a closed pipe raises, so a vanished child never kills this process.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~SigpipeGuard() {
    if (raised_ && !was_pending_) {
      sigset_t pipe_set;
      sigemptyset(&pipe_set);
      sigaddset(&pipe_set, SIGPIPE);
      timespec zero{0, 0};
      while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  void raised() { raised_ = true; }

 private:
  sigset_t old_;
  bool was_pending_ = false;
  bool raised_ = false;
};

}  // namespace

std::string describe(const ExitStatus& status) {
  if (status.code) return "exit code " + std::to_string(*status.code);
  if (status.signal) return "killed by signal " + std::to_string(*status.signal);
  return "unknown exit";
}

Pipe& Pipe::operator=(Pipe&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void Pipe::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

base::Result<Pipe::Read> Pipe::read(std::span<char> buf, const base::CancellationToken& token,
                                    std::optional<base::Duration> timeout) {
  if (fd_ < 0) return base::err("pipe is closed");
  auto deadline = deadline_of(timeout);
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return Read{IoState::Ok, static_cast<size_t>(n)};
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return base::err(errno_text(errno));
    int error = 0;
    switch (wait_fd(fd_, POLLIN, token, deadline, error)) {
      case Ready::Fd: break;
      case Ready::TimedOut: return Read{IoState::TimedOut, 0};
      case Ready::Cancelled: return Read{IoState::Cancelled, 0};
      case Ready::Error: return base::err(errno_text(error));
    }
  }
}

base::Result<void> Pipe::write_all(std::string_view bytes, const base::CancellationToken& token,
                                   std::optional<base::Duration> timeout) {
  if (fd_ < 0) return base::err("pipe is closed");
  auto deadline = deadline_of(timeout);
  SigpipeGuard guard;
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n >= 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EPIPE) guard.raised();
    if (errno != EAGAIN) return base::err(errno_text(errno));
    int error = 0;
    switch (wait_fd(fd_, POLLOUT, token, deadline, error)) {
      case Ready::Fd: break;
      case Ready::TimedOut: return base::err("timed out");
      case Ready::Cancelled: return base::err("cancelled");
      case Ready::Error: return base::err(errno_text(error));
    }
  }
  return {};
}

base::Result<Process> Process::spawn(const ProcessSpec& spec) {
  if (spec.program.find('/') == std::string::npos) return base::err("program must be given as a path");
  std::error_code ec;
  std::string program = std::filesystem::absolute(spec.program, ec).string();
  if (ec) return base::err(ec.message());

  Fds fds[3];
  const Stdio modes[3] = {spec.stdin_mode, spec.stdout_mode, spec.stderr_mode};
  for (int i = 0; i < 3; ++i) {
    if (modes[i] != Stdio::Pipe) continue;
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return base::err(errno_text(errno));
    int parent = i == 0 ? p[1] : p[0];
    int child = i == 0 ? p[0] : p[1];
    fds[i].parent = above_stdio(parent);
    fds[i].child = above_stdio(child);
    if (fds[i].parent < 0 || fds[i].child < 0) return base::err(errno_text(errno));
    fcntl(fds[i].parent, F_SETFL, fcntl(fds[i].parent, F_GETFL) | O_NONBLOCK);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  struct Cleanup {
    posix_spawn_file_actions_t* a;
    posix_spawnattr_t* t;
    ~Cleanup() {
      posix_spawn_file_actions_destroy(a);
      posix_spawnattr_destroy(t);
    }
  } cleanup{&actions, &attr};

  for (int i = 0; i < 3; ++i) {
    switch (modes[i]) {
      case Stdio::Pipe: posix_spawn_file_actions_adddup2(&actions, fds[i].child, i); break;
      case Stdio::Null:
        posix_spawn_file_actions_addopen(&actions, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0);
        break;
      case Stdio::Inherit: break;
    }
  }
  std::string cwd;
  if (spec.cwd) {
    cwd = spec.cwd->string();
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  }
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<std::string> args;
  args.push_back(spec.program);
  args.insert(args.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = build_environment(spec);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  if (rc != 0) return base::err(errno_text(rc));

  Process p;
  p.pid_ = pid;
  p.pidfd_ = open_pidfd(pid);
  if (p.pidfd_ < 0) return base::err(errno_text(errno));  // the drop kills and reaps
  for (int i = 0; i < 3; ++i) {
    if (modes[i] != Stdio::Pipe) continue;
    Pipe pipe(fds[i].parent);
    fds[i].parent = -1;
    (i == 0 ? p.stdin_ : i == 1 ? p.stdout_ : p.stderr_) = std::move(pipe);
  }
  return p;
}

Process::Process(Process&& other) noexcept { *this = std::move(other); }

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    reset();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::exchange(other.pidfd_, -1);
    status_ = std::exchange(other.status_, std::nullopt);
    stdin_ = std::exchange(other.stdin_, std::nullopt);
    stdout_ = std::exchange(other.stdout_, std::nullopt);
    stderr_ = std::exchange(other.stderr_, std::nullopt);
  }
  return *this;
}

Process::~Process() { reset(); }

void Process::reset() {
  if (pid_ > 0 && !status_) {
    kill();
    int wstatus = 0;
    while (waitpid(pid_, &wstatus, 0) < 0 && errno == EINTR) {
    }
  }
  if (pidfd_ >= 0) ::close(pidfd_);
  pid_ = -1;
  pidfd_ = -1;
  status_.reset();
  stdin_.reset();
  stdout_.reset();
  stderr_.reset();
}

std::optional<Pipe> Process::take_stdin() { return std::exchange(stdin_, std::nullopt); }
std::optional<Pipe> Process::take_stdout() { return std::exchange(stdout_, std::nullopt); }
std::optional<Pipe> Process::take_stderr() { return std::exchange(stderr_, std::nullopt); }

void Process::kill() {
  // While unreaped the pid is still ours, so the group id cannot name a stranger.
  if (pid_ > 0 && !status_) ::kill(-pid_, SIGKILL);
}

base::Result<ExitStatus> Process::end_group(base::Duration grace) { return finish_group(grace, std::nullopt); }

base::Result<ExitStatus> Process::end_group(base::Duration grace, base::Duration term_grace) {
  return finish_group(grace, term_grace);
}

base::Result<ExitStatus> Process::finish_group(base::Duration grace, std::optional<base::Duration> term_grace) {
  if (pid_ <= 0) return base::err("no process");
  if (status_) return *status_;
  // The pidfd turns readable at the exit, before the reap: the group id is
  // still ours while the members that outlived the leader are killed.
  auto exited_within = [&](base::Duration d) {
    int error = 0;
    return d > base::Duration::zero() &&
           wait_fd(pidfd_, POLLIN, base::never_cancelled(), deadline_of(d), error) == Ready::Fd;
  };
  if (!exited_within(grace) && term_grace) {
    ::kill(-pid_, SIGTERM);
    (void)exited_within(*term_grace);
  }
  ::kill(-pid_, SIGKILL);
  int wstatus = 0;
  pid_t r;
  while ((r = waitpid(pid_, &wstatus, 0)) < 0 && errno == EINTR) {
  }
  if (r < 0) return base::err(errno_text(errno));
  status_ = status_from(wstatus);
  return *status_;
}

base::Result<std::optional<ExitStatus>> Process::reap() {
  if (status_ || pid_ <= 0) return status_;
  int wstatus = 0;
  pid_t r;
  while ((r = waitpid(pid_, &wstatus, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (r < 0) return base::err(errno_text(errno));
  if (r == pid_) status_ = status_from(wstatus);
  return status_;
}

std::optional<ExitStatus> Process::try_wait() {
  auto st = reap();
  return st ? *st : std::nullopt;
}

base::Result<WaitResult> Process::wait(std::optional<base::Duration> timeout, const base::CancellationToken& token) {
  if (pid_ <= 0) return base::err("no process");
  auto deadline = deadline_of(timeout);
  for (;;) {
    auto st = reap();
    if (!st) return std::unexpected(st.error());
    if (*st) return WaitResult{IoState::Ok, **st};
    int error = 0;
    switch (wait_fd(pidfd_, POLLIN, token, deadline, error)) {
      case Ready::Fd: break;
      case Ready::TimedOut: return WaitResult{IoState::TimedOut, {}};
      case Ready::Cancelled: return WaitResult{IoState::Cancelled, {}};
      case Ready::Error: return base::err(errno_text(error));
    }
  }
}

base::Result<Output> collect(Process& process, std::optional<base::Duration> timeout,
                             const base::CancellationToken& token) {
  auto deadline = deadline_of(timeout);
  Output output;
  std::optional<Pipe> pipes[2] = {process.take_stdout(), process.take_stderr()};
  std::string* sinks[2] = {&output.out, &output.err};
  CancelWake wake(token);
  char buf[4096];
  auto give_up = [&](IoState state) {
    process.kill();
    (void)process.wait();
    output.exit = {state, {}};
    return output;
  };
  for (;;) {
    pollfd fds[3];
    int map[2];
    nfds_t n = 0;
    for (int i = 0; i < 2; ++i) {
      if (pipes[i] && pipes[i]->is_open()) {
        map[n] = i;
        fds[n++] = {pipes[i]->fd(), POLLIN, 0};
      }
    }
    if (n == 0) break;
    const nfds_t streams = n;
    if (wake.fd() >= 0) fds[n++] = {wake.fd(), POLLIN, 0};
    if (token.is_cancelled()) return give_up(IoState::Cancelled);
    int timeout_ms = -1;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return give_up(IoState::TimedOut);
      timeout_ms = left > INT32_MAX ? INT32_MAX : static_cast<int>(left);
    }
    int r = ::poll(fds, n, timeout_ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      return base::err(errno_text(errno));
    }
    for (nfds_t k = 0; k < streams; ++k) {
      if (!fds[k].revents) continue;
      Pipe& pipe = *pipes[map[k]];
      ssize_t got = ::read(pipe.fd(), buf, sizeof buf);
      if (got > 0) {
        sinks[map[k]]->append(buf, static_cast<size_t>(got));
      } else if (got == 0) {
        pipe.close();
      } else if (errno != EAGAIN && errno != EINTR) {
        return base::err(errno_text(errno));
      }
    }
  }
  std::optional<base::Duration> left;
  if (deadline) left = *deadline - Clock::now();
  auto waited = process.wait(left, token);
  if (!waited) return std::unexpected(waited.error());
  if (waited->state != IoState::Ok) return give_up(waited->state);
  output.exit = *waited;
  return output;
}

}  // namespace nelvo::sys
