#include "stt/mod.hpp"

namespace nelvo::stt {

AudioSender::~AudioSender() {
  std::lock_guard lock(s_->m);
  s_->closed = true;
  s_->cv.notify_all();
  if (s_->waker) s_->waker();
}

bool AudioSender::send(AudioChunk chunk) {
  std::lock_guard lock(s_->m);
  if (!s_->receiver_alive) return false;
  s_->queue.push_back(std::move(chunk));
  s_->cv.notify_one();
  if (s_->waker) s_->waker();
  return true;
}

AudioReceiver::~AudioReceiver() {
  if (!s_) return;
  std::lock_guard lock(s_->m);
  s_->receiver_alive = false;
  s_->queue.clear();
  s_->waker = nullptr;
}

std::optional<AudioReceiver::Next> AudioReceiver::take_locked() {
  if (!s_->queue.empty()) {
    Next next{std::move(s_->queue.front())};
    s_->queue.pop_front();
    return next;
  }
  if (s_->closed) return Next{};
  return std::nullopt;
}

std::optional<AudioReceiver::Next> AudioReceiver::try_next() {
  std::lock_guard lock(s_->m);
  return take_locked();
}

std::optional<AudioReceiver::Next> AudioReceiver::next_for(base::Duration timeout) {
  std::unique_lock lock(s_->m);
  s_->cv.wait_for(lock, timeout, [&] { return !s_->queue.empty() || s_->closed; });
  return take_locked();
}

bool AudioReceiver::finished() {
  std::lock_guard lock(s_->m);
  return s_->closed && s_->queue.empty();
}

void AudioReceiver::set_waker(std::function<void()> waker) {
  std::lock_guard lock(s_->m);
  s_->waker = std::move(waker);
}

std::pair<std::unique_ptr<AudioSender>, AudioReceiver> audio_queue() {
  auto s = std::make_shared<detail::AudioQueueState>();
  return {std::make_unique<AudioSender>(s), AudioReceiver(s)};
}

}  // namespace nelvo::stt
