#pragma once
// The operator's record of who comes in: one line per sign-in, failed
// sign-in, lock-out, registration, reset and tool action, naming the account
// (or, for an address with no account, a keyed hash of what was typed:
// people type passwords into the address field) and the client address,
// never a password, code or token. Lines of one kind from one client are
// folded into one a minute, followed by the count of the rest. They go to
// the log (stderr) and, with [log] file, to that file too (mode 0600).
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "account/secrets.hpp"
#include "base/fs.hpp"
#include "base/result.hpp"
#include "base/thread.hpp"

namespace nelvo::account {

class Audit {
 public:
  // Opens (creating, mode 0600) `file` when it is not empty.
  static base::Result<std::shared_ptr<Audit>> open(std::filesystem::path file);
  explicit Audit(std::filesystem::path file) : file_(std::move(file)) {}
  ~Audit();
  Audit(const Audit&) = delete;
  Audit& operator=(const Audit&) = delete;

  // `kind` ("sign-in", "lock-out", ...) from `client` ("" on the personal
  // service); `details` names the account and what happened.
  void record(std::string_view kind, const std::string& client, std::string_view details);
  // Writes the counts of folded lines at once (they are written a minute
  // after their first line in any case).
  void flush();
  // Opens the file again, after logrotate moved it away, or `file` in its
  // place (nothing: no file); the one before stays when it cannot be opened.
  base::Result<void> reopen();
  base::Result<void> reopen(std::filesystem::path file);

  // "address=#" and a keyed hash of a typed address (its key form).
  static std::string typed_address(const Secrets& secrets, std::string_view key);

 private:
  struct Fold {
    std::chrono::steady_clock::time_point since;
    size_t more = 0;
  };
  using FoldKey = std::pair<std::string, std::string>;
  void write(const std::string& message);
  void write_folds(bool all);
  void watch();
  std::filesystem::path file_;
  std::mutex m_;
  std::condition_variable wake_;
  base::UniqueFd fd_;
  std::map<FoldKey, Fold> folds_;
  bool stopping_ = false;
  base::Thread watcher_;
};

}  // namespace nelvo::account
