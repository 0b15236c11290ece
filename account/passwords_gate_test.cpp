#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "account/passwords.hpp"

namespace nelvo::account {
namespace {

using namespace std::chrono_literals;

// Sign-ins one after another from a few clients, each a short piece of
// work: every one runs in its turn, long before its wait is out, never more
// than two at once, and always on one of the gate's own two threads. (A
// waiter that slept through a release while a slot was free slept on until
// a later release or its wait's end: over a few seconds of this some waited
// past a second and were refused.)
TEST(AccountHashGate, ManyWaitersShortHoldsNoneRefused) {
  HashGate gate(2, 1s);
  constexpr int kThreads = 8;
  constexpr int kRounds = 1000;
  std::atomic<int> holding = 0, most = 0, refused = 0;
  std::mutex m;
  std::set<std::thread::id> ran_on;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        const bool ran = gate.run([&] {
          int now = ++holding;
          for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
          }
          {
            std::lock_guard lock(m);
            ran_on.insert(std::this_thread::get_id());
          }
          // A hash's work, shortened: the others have gone to sleep waiting.
          std::this_thread::sleep_for(1ms);
          --holding;
        });
        if (!ran) ++refused;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(refused.load(), 0);
  EXPECT_LE(most.load(), 2);
  EXPECT_LE(ran_on.size(), 2u);
}

TEST(AccountHashGate, TwoHoldAFullGateRefusesOnceItsWaitHasPassed) {
  HashGate gate(2, 20ms);
  std::mutex m;
  std::condition_variable cv;
  int running = 0;
  bool release_first = false, release_second = false;
  auto hold = [&](bool& release) {
    return std::thread([&] {
      ASSERT_TRUE(gate.run([&] {
        std::unique_lock lock(m);
        ++running;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
      }));
    });
  };
  std::thread first = hold(release_first), second = hold(release_second);
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return running == 2; });
  }
  EXPECT_FALSE(gate.run([] {}));
  {
    std::lock_guard lock(m);
    release_second = true;
  }
  cv.notify_all();
  second.join();
  bool ran = false;
  EXPECT_TRUE(gate.run([&] { ran = true; }));
  EXPECT_TRUE(ran);
  {
    std::lock_guard lock(m);
    release_first = true;
  }
  cv.notify_all();
  first.join();
}

}  // namespace
}  // namespace nelvo::account
