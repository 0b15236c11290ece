#pragma once
// Passwords: Argon2id (libsodium's crypto_pwhash_str, interactive limits:
// 64 MiB and a fraction of a second each), at most two computed at once so a
// burst of sign-ins cannot take the machine's memory. Callers are handlers on
// the blocking pool, never the program's main thread.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/result.hpp"

namespace nelvo::account {

// Work run on up to `threads` threads of the gate's own, in the order it
// came. A caller waits for its turn and gets nothing once `wait` has passed
// without it starting. The threads go straight on to the next work while
// work waits (a hash on a thread woken for its turn runs about a tenth
// slower), and end after a while with none, so an idle service holds none.
class HashGate {
 public:
  HashGate(size_t threads, std::chrono::milliseconds wait) : threads_(threads), wait_(wait) {}
  ~HashGate();
  HashGate(const HashGate&) = delete;
  HashGate& operator=(const HashGate&) = delete;

  // Runs `work` on one of the gate's threads and returns once it is done;
  // false if its turn did not come within the wait, or no thread could be made.
  bool run(const std::function<void()>& work);

 private:
  struct Job {
    const std::function<void()>* work = nullptr;
    bool started = false;
    bool done = false;
    std::condition_variable changed;
  };
  struct Worker {
    std::thread thread;
    bool ended = false;
  };
  void serve(Worker& self);
  std::mutex m_;
  std::condition_variable ready_;
  std::list<Job*> queue_;
  std::list<Worker> workers_;
  size_t idle_ = 0;
  bool stopping_ = false;
  const size_t threads_;
  const std::chrono::milliseconds wait_;
};

class Passwords {
 public:
  enum class Failure { Busy, Failed };

  // A storable hash of `password`.
  std::expected<std::string, Failure> hash(std::string_view password);
  // Whether `password` matches the stored hash.
  std::expected<bool, Failure> verify(const std::string& stored, std::string_view password);
  // The work of a check against no account, so that neither the time nor
  // the outcome of a refusal (a full gate included) tells whether the
  // address is registered.
  std::expected<void, Failure> verify_nothing(std::string_view password);

 private:
  // A queue this long is a flood; the program's own request gives up at 20 s.
  HashGate gate_{2, std::chrono::seconds(8)};
  std::mutex decoy_m_;
  std::string decoy_;
};

// Whether a new password has 12 to 128 characters (code points).
bool acceptable_new_password(std::string_view password);

inline constexpr const char* kPasswordLength = "密码需为 12 到 128 个字符";
inline constexpr const char* kBusy = "服务繁忙，请稍后重试";
// A full gate's 503 says when to try again.
inline constexpr const char* kBusyRetryAfter = "1";

}  // namespace nelvo::account
