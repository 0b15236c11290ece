#include "account/passwords.hpp"

#include <sodium.h>

#include <system_error>

#include "base/text.hpp"

namespace nelvo::account {
namespace {
// How long a thread of the gate waits for more work before it ends.
constexpr auto kIdleThread = std::chrono::seconds(2);
}  // namespace

HashGate::~HashGate() {
  {
    std::lock_guard lock(m_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (auto& w : workers_) w.thread.join();
}

bool HashGate::run(const std::function<void()>& work) {
  std::unique_lock lock(m_);
  // A thread that has ended has let go of the lock for good.
  size_t live = 0;
  for (auto w = workers_.begin(); w != workers_.end();) {
    if (w->ended) {
      w->thread.join();
      w = workers_.erase(w);
    } else {
      ++live;
      ++w;
    }
  }
  Job job;
  job.work = &work;
  auto place = queue_.insert(queue_.end(), &job);
  if (idle_ == 0 && live < threads_) {
    // A thread that cannot be made is a busy answer, not an end.
    try {
      Worker& w = workers_.emplace_back();
      try {
        w.thread = std::thread([this, &w] { serve(w); });
      } catch (...) {
        workers_.pop_back();
        throw;
      }
    } catch (const std::system_error&) {
      if (live == 0) {
        queue_.erase(place);
        return false;
      }
    }
  }
  ready_.notify_one();
  if (!job.changed.wait_for(lock, wait_, [&] { return job.started; })) {
    queue_.erase(place);
    return false;
  }
  job.changed.wait(lock, [&] { return job.done; });
  return true;
}

// Takes work in turn until there is none for a while, or the gate ends;
// what is queued then is still done.
void HashGate::serve(Worker& self) {
  std::unique_lock lock(m_);
  for (;;) {
    ++idle_;
    ready_.wait_for(lock, kIdleThread, [&] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) {
      self.ended = true;
      return;
    }
    Job* job = queue_.front();
    queue_.pop_front();
    job->started = true;
    job->changed.notify_one();
    lock.unlock();
    (*job->work)();
    lock.lock();
    job->done = true;
    job->changed.notify_one();
  }
}

std::expected<std::string, Passwords::Failure> Passwords::hash(std::string_view password) {
  char out[crypto_pwhash_STRBYTES];
  bool made = false;
  if (!gate_.run([&] {
        made = crypto_pwhash_str(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                                 crypto_pwhash_MEMLIMIT_INTERACTIVE) == 0;
      })) {
    return std::unexpected(Failure::Busy);
  }
  if (!made) return std::unexpected(Failure::Failed);
  return std::string(out);
}

std::expected<bool, Passwords::Failure> Passwords::verify(const std::string& stored, std::string_view password) {
  bool matches = false;
  if (!gate_.run([&] { matches = crypto_pwhash_str_verify(stored.c_str(), password.data(), password.size()) == 0; })) {
    return std::unexpected(Failure::Busy);
  }
  return matches;
}

std::expected<void, Passwords::Failure> Passwords::verify_nothing(std::string_view password) {
  std::string decoy;
  {
    std::lock_guard lock(decoy_m_);
    if (decoy_.empty()) {
      std::string random(32, '\0');
      randombytes_buf(random.data(), random.size());
      auto made = hash(random);
      if (!made) return std::unexpected(made.error());
      decoy_ = std::move(*made);
    }
    decoy = decoy_;
  }
  if (auto checked = verify(decoy, password); !checked) return std::unexpected(checked.error());
  return {};
}

bool acceptable_new_password(std::string_view password) {
  if (!base::text::is_valid_utf8(password)) return false;
  size_t n = base::text::code_point_count(password);
  return n >= 12 && n <= 128;
}

}  // namespace nelvo::account
