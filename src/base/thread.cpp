#include "base/thread.hpp"

#include <pthread.h>

#include <cstring>
#include <exception>

#include "base/panic.hpp"

namespace nelvo::base {

struct Thread::State {
  pthread_t handle{};
  std::move_only_function<void()> body;
  std::string name;
  std::atomic<bool> finished{false};
  bool panicked = false;
};

namespace {
void* thread_main(void* p) {
  // The thread owns one reference until it ends.
  auto* holder = static_cast<std::shared_ptr<Thread::State>*>(p);
  std::shared_ptr<Thread::State> s = std::move(*holder);
  delete holder;
  if (!s->name.empty()) pthread_setname_np(pthread_self(), s->name.substr(0, 15).c_str());
  try {
    s->body();
  } catch (...) {
    report_escaped(std::current_exception());
    s->panicked = true;
  }
  s->body = nullptr;
  s->finished.store(true);
  return nullptr;
}
}  // namespace

Result<Thread> Thread::spawn(std::move_only_function<void()> body, size_t stack_bytes, const std::string& name) {
  auto s = std::make_shared<State>();
  s->body = std::move(body);
  s->name = name;
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return err(std::strerror(rc));
  if (int rc = pthread_attr_setstacksize(&attr, stack_bytes); rc != 0) {
    pthread_attr_destroy(&attr);
    return err(std::strerror(rc));
  }
  auto* holder = new std::shared_ptr<State>(s);
  int rc = pthread_create(&s->handle, &attr, thread_main, holder);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete holder;
    return err(std::strerror(rc));
  }
  Thread t;
  t.state_ = std::move(s);
  return t;
}

Thread::Thread(Thread&& other) noexcept : state_(std::move(other.state_)) {}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    detach();
    state_ = std::move(other.state_);
  }
  return *this;
}

Thread::~Thread() { detach(); }

bool Thread::finished() const { return !state_ || state_->finished.load(); }

bool Thread::join() {
  if (!state_) return true;
  pthread_join(state_->handle, nullptr);
  bool ok = !state_->panicked;
  state_.reset();
  return ok;
}

void Thread::detach() {
  if (!state_) return;
  pthread_detach(state_->handle);
  state_.reset();
}

}  // namespace nelvo::base
