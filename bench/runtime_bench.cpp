// Channel hand-off against a plain mutex-and-deque queue in the same run.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/runtime.hpp"

namespace {

constexpr int kItems = 100000;

void BM_ChannelHandoff(benchmark::State& state) {
  for (auto _ : state) {
    auto [tx, rx] = nelvo::base::channel<int>(1024);
    std::thread producer([tx = std::move(tx)]() mutable {
      for (int i = 0; i < kItems; ++i) tx.send(i);
    });
    long sum = 0;
    while (auto v = rx.recv()) sum += *v;
    producer.join();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_ChannelHandoff);

void BM_BaselineMutexQueue(benchmark::State& state) {
  for (auto _ : state) {
    std::mutex m;
    std::condition_variable cv;
    std::deque<int> q;
    bool done = false;
    std::thread producer([&] {
      for (int i = 0; i < kItems; ++i) {
        std::lock_guard l(m);
        q.push_back(i);
        cv.notify_one();
      }
      std::lock_guard l(m);
      done = true;
      cv.notify_one();
    });
    long sum = 0;
    for (;;) {
      std::unique_lock l(m);
      cv.wait(l, [&] { return !q.empty() || done; });
      if (q.empty()) break;
      sum += q.front();
      q.pop_front();
    }
    producer.join();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_BaselineMutexQueue);

}  // namespace
