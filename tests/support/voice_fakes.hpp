#pragma once
// Scripted audio sources and speech providers for listening tests. A test
// holds the control of each source index; the sources and providers that a
// start builds report to it and take their script from it. A provider
// delivers the segments and errors a test posts on its own thread, as a real
// provider's worker does.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "audio/mod.hpp"
#include "listen/sources.hpp"
#include "stt/mod.hpp"
#include "support/wait.hpp"

namespace nelvo::testing {

using namespace std::chrono_literals;

struct SourceControl {
  std::mutex m;
  std::optional<std::string> start_error;  // the next starts fail with it
  std::optional<audio::ChunkSender> sender;
  std::deque<std::string> errors;  // what take_error hands out
  int starts = 0;
  int stops = 0;
  int polls = 0;  // take_error calls: a worker asks once per loop

  // Waits until a worker has gone round its loop twice, so that a chunk sent
  // before has been received and handled.
  bool settle(std::chrono::milliseconds timeout = 10s) {
    int from = 0;
    {
      std::lock_guard lock(m);
      from = polls;
    }
    return wait_until(
        [&] {
          std::lock_guard lock(m);
          return polls >= from + 2;
        },
        timeout);
  }

  bool started() {
    std::lock_guard lock(m);
    return sender.has_value();
  }
  // One 16 kHz mono chunk of `samples` samples of `value`.
  bool send(size_t samples, int16_t value = 100) {
    std::lock_guard lock(m);
    if (!sender) return false;
    return sender->send(audio::AudioChunk{std::vector<int16_t>(samples, value), 16000, 1});
  }
  void die(std::string message) {
    std::lock_guard lock(m);
    errors.push_back(std::move(message));
  }
  // The capture code drops its sender: the channel closes.
  void close() {
    std::lock_guard lock(m);
    sender.reset();
  }
};

class FakeSource final : public audio::AudioSource {
 public:
  explicit FakeSource(std::shared_ptr<SourceControl> c) : c_(std::move(c)) {}
  ~FakeSource() override { stop(); }
  base::Result<void> start(audio::ChunkSender chunks) override {
    std::lock_guard lock(c_->m);
    ++c_->starts;
    if (c_->start_error) return base::err(*c_->start_error);
    c_->sender = std::move(chunks);
    running_ = true;
    return {};
  }
  void stop() override {
    std::lock_guard lock(c_->m);
    if (!running_) return;
    running_ = false;
    ++c_->stops;
    c_->sender.reset();
  }
  bool is_running() const override { return running_; }
  std::optional<std::string> take_error() override {
    std::lock_guard lock(c_->m);
    ++c_->polls;
    if (c_->errors.empty()) return std::nullopt;
    std::string e = std::move(c_->errors.front());
    c_->errors.pop_front();
    return e;
  }

 private:
  std::shared_ptr<SourceControl> c_;
  bool running_ = false;
};

struct ProviderControl {
  std::mutex m;
  std::condition_variable cv;
  std::optional<std::string> create_error;
  std::optional<std::string> start_error;
  std::atomic<bool> refuse{false};
  std::atomic<uint64_t> pushed{0};
  int created = 0;
  int running = 0;  // providers of this index whose worker runs
  std::vector<std::string> created_with;  // "provider model"
  std::deque<std::variant<stt::TranscriptSegment, std::string>> queue;
  bool delivering = false;

  void segment(std::optional<uint64_t> start_ms, std::string text, bool final, uint8_t source,
               std::optional<uint32_t> speaker = std::nullopt) {
    post(stt::TranscriptSegment{start_ms, std::move(text), speaker, source, final});
  }
  void error(std::string message) { post(std::move(message)); }
  void post(std::variant<stt::TranscriptSegment, std::string> item) {
    std::lock_guard lock(m);
    queue.push_back(std::move(item));
    cv.notify_all();
  }
  // Waits until everything posted has been handed to the callbacks.
  bool drained(std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, timeout, [&] { return queue.empty() && !delivering; });
  }
  bool is_running() {
    std::lock_guard lock(m);
    return running > 0;
  }
};

class FakeProvider final : public stt::SttProvider {
 public:
  explicit FakeProvider(std::shared_ptr<ProviderControl> c) : c_(std::move(c)) {}
  ~FakeProvider() override { stop(); }
  base::Result<void> start(stt::SegmentCallback on_segment, stt::ErrorCallback on_error) override {
    {
      std::lock_guard lock(c_->m);
      if (c_->start_error) return base::err(*c_->start_error);
      if (thread_.joinable()) return base::err("already running");
      ++c_->running;
    }
    stop_ = false;
    thread_ = std::thread([this, on_segment = std::move(on_segment), on_error = std::move(on_error)] {
      std::unique_lock lock(c_->m);
      while (true) {
        c_->cv.wait(lock, [&] { return stop_ || !c_->queue.empty(); });
        if (stop_) break;
        auto item = std::move(c_->queue.front());
        c_->queue.pop_front();
        c_->delivering = true;
        lock.unlock();
        if (auto* s = std::get_if<stt::TranscriptSegment>(&item)) {
          on_segment(std::move(*s));
        } else {
          on_error(std::get<std::string>(item));
        }
        lock.lock();
        c_->delivering = false;
        c_->cv.notify_all();
      }
      --c_->running;
      c_->cv.notify_all();
    });
    return {};
  }
  bool push_audio(audio::AudioChunk) override {
    if (c_->refuse.load()) return false;
    c_->pushed.fetch_add(1);
    return true;
  }
  void stop() override {
    {
      std::lock_guard lock(c_->m);
      stop_ = true;
      c_->cv.notify_all();
    }
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }

 private:
  std::shared_ptr<ProviderControl> c_;
  bool stop_ = false;  // under the control's lock
  std::thread thread_;
};

// Index 0 the microphone, 1 system audio.
struct VoiceFakes {
  std::array<std::shared_ptr<SourceControl>, 2> sources{std::make_shared<SourceControl>(),
                                                        std::make_shared<SourceControl>()};
  std::array<std::shared_ptr<ProviderControl>, 2> providers{std::make_shared<ProviderControl>(),
                                                            std::make_shared<ProviderControl>()};
  SourceControl& mic() { return *sources[0]; }
  SourceControl& system() { return *sources[1]; }

  listen::Backend backend() {
    listen::Backend b;
    b.microphone = [c = sources[0]] { return std::make_unique<FakeSource>(c); };
    b.system_audio = [c = sources[1]] { return std::make_unique<FakeSource>(c); };
    b.create_provider = [p = providers](const std::string& provider, const std::optional<std::string>&,
                                        const std::string& model, uint8_t source,
                                        const std::optional<std::filesystem::path>&)
        -> base::Result<std::unique_ptr<stt::SttProvider>> {
      auto& c = p.at(source);
      std::lock_guard lock(c->m);
      if (c->create_error) return base::err(*c->create_error);
      ++c->created;
      c->created_with.push_back(provider + " " + model);
      return std::unique_ptr<stt::SttProvider>(std::make_unique<FakeProvider>(c));
    };
    return b;
  }
};

}  // namespace nelvo::testing
