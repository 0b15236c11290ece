#pragma once
// A recogniser of a made-up language for the speech routes' tests: a run of
// samples holding one value other than 0 is the word "w<value>", and 300 ms
// of zeros end it. While a word is heard each feed gives it as interim text;
// at the pause it comes out definite. Times count from the connection's first
// sample. A test can hold the decoders (a recogniser that lags), make opening
// or recordings fail, and see what was opened, fed and freed.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "account/speech/recognizer.hpp"

namespace nelvo::testing {

class ScriptedRecognizer final : public account::speech::Recognizer {
 public:
  using Utterance = account::speech::Utterance;
  static constexpr uint64_t kPause = 4'800;  // 300 ms

  // Failures to script.
  std::optional<std::string> open_error;
  int failing_recordings = 0;

  void hold() {
    std::lock_guard lock(m_);
    held_ = true;
  }
  void release() {
    std::lock_guard lock(m_);
    held_ = false;
    cv_.notify_all();
  }
  // Waits until `done()` holds, reading the counters under the lock.
  bool wait(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, timeout, done);
  }
  int opened() const { return opened_; }
  int alive() const { return alive_; }
  int peak() const { return peak_; }
  uint64_t fed() const { return fed_; }
  int recordings() const { return recordings_; }
  bool waiting() const { return waiting_ > 0; }

  base::Result<std::unique_ptr<account::speech::Decoder>> open() override {
    std::lock_guard lock(m_);
    if (open_error) return base::err(*open_error);
    ++opened_;
    peak_ = std::max(peak_.load(), ++alive_);
    cv_.notify_all();
    return std::unique_ptr<account::speech::Decoder>(new Decoder(*this));
  }

  base::Result<std::string> recognize(std::span<const int16_t> samples, const base::CancellationToken& token) override {
    {
      std::unique_lock lock(m_);
      ++recordings_;
      auto woken = token.on_cancel([this] {
        std::lock_guard l(m_);
        cv_.notify_all();
      });
      ++waiting_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return !held_ || token.is_cancelled(); });
      --waiting_;
      if (token.is_cancelled()) return base::err("cancelled");
      if (failing_recordings > 0) {
        --failing_recordings;
        return base::err("scripted failure");
      }
    }
    Words words;
    std::vector<Utterance> said = words.feed(samples);
    for (auto& u : words.finish()) said.push_back(u);
    std::string text;
    for (const auto& u : said) text += (text.empty() ? "" : " ") + u.text;
    return text;
  }

 private:
  // The made-up language itself.
  struct Words {
    uint64_t at = 0;
    int16_t word = 0;
    uint64_t start = 0, last_voice = 0;

    static uint64_t ms(uint64_t samples) { return samples * 1000 / 16'000; }
    Utterance current(bool definite) const {
      return {"w" + std::to_string(word), ms(start), ms(last_voice + 1), definite};
    }
    std::vector<Utterance> feed(std::span<const int16_t> samples) {
      std::vector<Utterance> out;
      for (int16_t s : samples) {
        if (s != 0) {
          if (word != s) {
            if (word != 0) out.push_back(current(true));
            word = s;
            start = at;
          }
          last_voice = at;
        } else if (word != 0 && at - last_voice >= kPause) {
          out.push_back(current(true));
          word = 0;
        }
        ++at;
      }
      if (word != 0) out.push_back(current(false));
      return out;
    }
    std::vector<Utterance> finish() {
      if (word == 0) return {};
      auto u = current(true);
      word = 0;
      return {u};
    }
  };

  class Decoder final : public account::speech::Decoder {
   public:
    explicit Decoder(ScriptedRecognizer& r) : r_(r) {}
    ~Decoder() override {
      std::lock_guard lock(r_.m_);
      --r_.alive_;
      r_.cv_.notify_all();
    }
    base::Result<std::vector<Utterance>> feed(std::span<const int16_t> samples) override {
      {
        std::unique_lock lock(r_.m_);
        ++r_.waiting_;
        r_.cv_.notify_all();
        r_.cv_.wait(lock, [&] { return !r_.held_; });
        --r_.waiting_;
        r_.fed_ += samples.size();
        r_.cv_.notify_all();
      }
      return words_.feed(samples);
    }
    base::Result<std::vector<Utterance>> finish() override { return words_.finish(); }

   private:
    ScriptedRecognizer& r_;
    Words words_;
  };

  mutable std::mutex m_;
  std::condition_variable cv_;
  bool held_ = false;
  // Changed under the lock, read anywhere.
  std::atomic<int> opened_ = 0, alive_ = 0, peak_ = 0, recordings_ = 0, waiting_ = 0;
  std::atomic<uint64_t> fed_ = 0;
};

}  // namespace nelvo::testing
