#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "account/passwords.hpp"

namespace nelvo::account {
namespace {

using namespace std::chrono_literals;

// Sign-ins one after another from a few clients, each holding its slot
// briefly: every one gets a slot in its turn, long before its wait is out,
// and never more than two hold one. (A waiter that slept through a release,
// a slot free, slept on until a later release or its wait's end: over a few
// seconds of this some waited past a second and were refused.)
TEST(AccountHashGate, ManyWaitersShortHoldsNoneRefused) {
  HashGate gate(2, 1s);
  constexpr int kThreads = 8;
  constexpr int kRounds = 1000;
  std::atomic<int> holding = 0, most = 0, refused = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        auto slot = gate.enter();
        if (!slot) {
          ++refused;
          continue;
        }
        int now = ++holding;
        for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        // A hash's work, shortened: the others have gone to sleep waiting.
        std::this_thread::sleep_for(1ms);
        --holding;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(refused.load(), 0);
  EXPECT_LE(most.load(), 2);
}

TEST(AccountHashGate, TwoHoldAFullGateRefusesOnceItsWaitHasPassed) {
  HashGate gate(2, 20ms);
  auto first = gate.enter(), second = gate.enter();
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(gate.enter());
  second.reset();
  EXPECT_TRUE(gate.enter());
}

}  // namespace
}  // namespace nelvo::account
