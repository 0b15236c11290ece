#pragma once
// Test helpers: a temporary folder removed afterwards, and a child process
// with captured output.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace nelvo::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return std::filesystem::path(path_) / name; }

 private:
  std::string path_;
};

// Sets (or with nullopt unsets) an environment variable for the test's scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Sets the process's umask for the test's scope (0: nothing masked, so a
// file's mode is whatever its creator asked for).
class ScopedUmask {
 public:
  explicit ScopedUmask(unsigned mask);
  ~ScopedUmask();
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  unsigned old_;
};

class Child {
 public:
  // argv[0] is a path; `env` is added to (and overrides) the test's environment.
  Child(std::vector<std::string> argv, std::map<std::string, std::string> env = {},
        std::vector<std::string> unset = {});
  ~Child();
  bool wait_stderr_contains(const std::string& needle, std::chrono::milliseconds timeout);
  // Until `needle` was written `times` times in all (a line each event
  // logs); false at once when the child's stderr has ended short of that.
  bool wait_stderr_count(const std::string& needle, size_t times, std::chrono::milliseconds timeout);
  std::string stderr_text() const;
  std::string stdout_text() const;
  void terminate();
  int pid() const { return pid_; }
  // Exit code, 128 + signal for a signalled child, nothing on timeout.
  std::optional<int> wait(std::chrono::milliseconds timeout);

 private:
  int pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  mutable std::mutex m_;
  std::string out_;
  std::string err_;
  bool err_ended_ = false;
  std::thread reader_;
  std::optional<int> status_;
};

// A uid that no user of this machine has: as root a test gives a file to
// "another user" with it.
unsigned unused_uid();

// Runs a function in a forked child and returns its exit code (128 + signal).
// Fork only while no other thread of the test allocates: a lock the
// sanitizer allocator holds at that moment stays held in the child.
int run_forked(const std::function<int()>& body);

}  // namespace nelvo::testing
