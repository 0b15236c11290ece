#include "base/runtime.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "base/panic.hpp"

namespace nelvo::base {
namespace {

using namespace std::chrono_literals;

TEST(Runtime, TaskReturnsValueAndResult) {
  auto t = spawn([] { return 7; });
  auto r = t.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 7);
  auto failing = spawn([]() -> Result<int> { return err("no"); });
  EXPECT_EQ(failing.join().error(), "no");
  auto v = spawn_blocking([] {});
  EXPECT_TRUE(v.join());
  EXPECT_EQ(v.join().error(), "task already joined");
}

TEST(Runtime, AbortReachesTheTaskToken) {
  std::atomic<bool> started{false};
  auto t = spawn([&](const CancellationToken& token) {
    started = true;
    return token.wait_for(30s);
  });
  t.abort();
  auto r = t.join_for(10s);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(**r);
}

TEST(Runtime, JoinForTimesOut) {
  CancellationToken stop;
  auto t = spawn([stop] { stop.wait_for(30s); });
  EXPECT_FALSE(t.join_for(20ms).has_value());
  EXPECT_FALSE(t.finished());
  stop.cancel();
  EXPECT_TRUE(t.join_for(10s).has_value());
}

TEST(Runtime, PoolsGrowSoBlockedTasksDoNotStarveOthers) {
  CancellationToken release;
  std::vector<Task<void>> blockers;
  for (int i = 0; i < 32; ++i) blockers.push_back(spawn([release] { release.wait(); }));
  auto quick = spawn([] { return 1; });
  EXPECT_TRUE(quick.join_for(10s).has_value());
  release.cancel();
  for (auto& b : blockers) EXPECT_TRUE(b.join_for(10s).has_value());
}

TEST(Runtime, TaskPanicReachesHookAndEndsOnlyThatTask) {
  std::mutex m;
  std::vector<std::string> seen;
  auto old = set_panic_hook([&](const std::string& rendered) {
    std::lock_guard lock(m);
    seen.push_back(rendered);
  });
  auto bad = spawn([]() -> int { panic("worker broke"); });
  auto thrown = spawn([]() -> int { throw std::runtime_error("escaped"); });
  auto good = spawn([] { return 2; });
  auto r = bad.join();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("task panicked: panicked at"), std::string::npos);
  EXPECT_NE(r.error().find("worker broke"), std::string::npos);
  EXPECT_FALSE(thrown.join());
  EXPECT_EQ(*good.join(), 2);
  set_panic_hook(old);
  std::lock_guard lock(m);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].find("worker broke") != std::string::npos || seen[1].find("worker broke") != std::string::npos);
}

TEST(Runtime, CancellationPropagatesToChildrenOnly) {
  CancellationToken parent;
  auto child = parent.child();
  auto grandchild = child.child();
  CancellationToken other;
  int calls = 0;
  auto reg = grandchild.on_cancel([&] { ++calls; });
  child.cancel();
  EXPECT_FALSE(parent.is_cancelled());
  EXPECT_TRUE(grandchild.is_cancelled());
  EXPECT_EQ(calls, 1);
  parent.cancel();
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(other.is_cancelled());
  auto late = parent.child();
  EXPECT_TRUE(late.is_cancelled());
  bool ran_now = false;
  auto reg2 = parent.on_cancel([&] { ran_now = true; });
  EXPECT_TRUE(ran_now);
  EXPECT_FALSE(sleep_for(1h, parent));
}

TEST(Runtime, DroppedRegistrationDoesNotRun) {
  CancellationToken t;
  bool ran = false;
  { auto reg = t.on_cancel([&] { ran = true; }); }
  t.cancel();
  EXPECT_FALSE(ran);
}

// The owner of a registration frees what its callback uses once the
// registration is gone, so ending it must wait for a callback under way on
// another thread; a callback may still end its own registration.
TEST(Runtime, EndingARegistrationWaitsForItsRunningCallback) {
  CancellationToken t;
  std::atomic<bool> entered = false, release = false, finished = false, seen_after_end = false;
  auto reg = std::make_unique<CancellationToken::Registration>(t.on_cancel([&] {
    entered = true;
    entered.notify_all();
    release.wait(false);
    finished = true;
  }));
  std::thread canceller([&] { t.cancel(); });
  entered.wait(false);
  std::thread owner([&] {
    reg.reset();
    seen_after_end = finished.load();
  });
  // Time for a registration that does not wait to end before the callback does.
  std::this_thread::sleep_for(50ms);
  release = true;
  release.notify_all();
  owner.join();
  canceller.join();
  EXPECT_TRUE(seen_after_end);

  CancellationToken own;
  std::unique_ptr<CancellationToken::Registration> self;
  bool ran = false;
  self = std::make_unique<CancellationToken::Registration>(own.on_cancel([&] {
    self.reset();
    ran = true;
  }));
  own.cancel();
  EXPECT_TRUE(ran);
}

TEST(Runtime, ChannelClosesWhenLastSenderGoes) {
  auto [tx, rx] = channel<int>();
  {
    auto tx2 = tx;
    tx2.try_send(1);
  }
  EXPECT_FALSE(rx.is_closed());
  tx.try_send(2);
  { auto drop = std::move(tx); }
  EXPECT_EQ(rx.recv(), 1);
  EXPECT_EQ(rx.recv(), 2);
  EXPECT_EQ(rx.recv(), std::nullopt);
  EXPECT_TRUE(rx.is_closed());
}

TEST(Runtime, BoundedChannelFullAndClosed) {
  auto [tx, rx] = channel<std::string>(2);
  EXPECT_EQ(tx.try_send("a"), TrySend::Ok);
  EXPECT_EQ(tx.try_send("b"), TrySend::Ok);
  EXPECT_EQ(tx.try_send("c"), TrySend::Full);
  EXPECT_EQ(rx.recv(), "a");
  EXPECT_EQ(tx.try_send("c"), TrySend::Ok);
  { auto drop = std::move(rx); }
  EXPECT_EQ(tx.try_send("d"), TrySend::Closed);
  EXPECT_FALSE(tx.send("e"));
}

TEST(Runtime, BlockingSendWaitsForRoomAndRecvHonoursToken) {
  auto [tx, rx] = channel<int>(1);
  tx.try_send(0);
  auto producer = spawn([tx = tx]() mutable { return tx.send(1); });
  EXPECT_EQ(rx.recv(), 0);
  EXPECT_TRUE(*producer.join());
  EXPECT_EQ(rx.recv(), 1);
  CancellationToken token;
  auto waiter = spawn([rx = rx, token]() mutable { return rx.recv(token).has_value(); });
  token.cancel();
  auto r = waiter.join_for(10s);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(**r);
  EXPECT_EQ(rx.recv_for(10ms), std::nullopt);
}

TEST(Runtime, TimerRestartsAndCancels) {
  auto [tx, rx] = channel<int>();
  std::atomic<int> fired{0};
  Timer timer([&, tx = tx]() mutable {
    fired++;
    tx.try_send(1);
  });
  timer.start(1h);
  timer.start(5ms);  // the restart replaces the long countdown
  EXPECT_EQ(rx.recv_for(10s), 1);
  EXPECT_FALSE(timer.pending());
  timer.start(5ms);
  timer.cancel();
  EXPECT_EQ(rx.recv_for(100ms), std::nullopt);
  EXPECT_EQ(fired.load(), 1);
}

TEST(Runtime, DebouncerRunsOnceAfterBurst) {
  auto [tx, rx] = channel<int>();
  std::atomic<int> runs{0};
  Debouncer d(30ms, [&, tx = tx]() mutable {
    runs++;
    tx.try_send(1);
  });
  for (int i = 0; i < 20; ++i) d.trigger();
  EXPECT_EQ(rx.recv_for(10s), 1);
  EXPECT_EQ(rx.recv_for(100ms), std::nullopt);
  EXPECT_EQ(runs.load(), 1);
}

TEST(Runtime, OnceCellComputesOnce) {
  OnceCell<int> cell;
  EXPECT_EQ(cell.get(), nullptr);
  std::atomic<int> computed{0};
  std::vector<Task<int>> tasks;
  for (int i = 0; i < 8; ++i) {
    tasks.push_back(spawn([&] {
      return cell.get_or_init([&] {
        computed++;
        return 5;
      });
    }));
  }
  for (auto& t : tasks) EXPECT_EQ(*t.join(), 5);
  EXPECT_EQ(computed.load(), 1);
  EXPECT_FALSE(cell.set(6));
  EXPECT_EQ(*cell.get(), 5);
}

// close() fires the token, waits for the tickets held, refuses new work;
// held past its limit it says so, and a second close waits no longer.
TEST(Runtime, WorkGroupCloseWaitsForTheWorkHeld) {
  WorkGroup group;
  auto ticket = group.enter();
  ASSERT_TRUE(ticket);
  EXPECT_FALSE(group.idle());
  std::thread worker([t = std::move(*ticket), token = group.token()]() mutable {
    (void)sleep_for(1h, token);  // ends on the close's cancellation
    WorkGroup::Ticket done = std::move(t);
  });
  EXPECT_TRUE(group.close(20s));
  EXPECT_TRUE(group.idle());
  EXPECT_FALSE(group.enter()) << "work entered a closed group";
  worker.join();

  WorkGroup stuck;
  auto held = stuck.enter();
  ASSERT_TRUE(held);
  EXPECT_FALSE(stuck.close(10ms)) << "closed while work still ran";
  EXPECT_TRUE(stuck.token().is_cancelled());
  EXPECT_FALSE(stuck.close(1h)) << "a second close waited";
  held.reset();
  EXPECT_TRUE(stuck.idle());
}

TEST(Runtime, ThreadWithStack) {
  int ran = 0;
  EXPECT_EQ(run_thread_with_stack(8 << 20, [&] { ran = 1; }), ThreadRun::Ok);
  EXPECT_EQ(ran, 1);
  auto old = set_panic_hook(nullptr);
  EXPECT_EQ(run_thread_with_stack(1 << 20, [] { panic("ctx"); }), ThreadRun::Panicked);
  set_panic_hook(old);
}

}  // namespace
}  // namespace nelvo::base

namespace nelvo::base {
namespace {

TEST(Runtime, ForkedChildGetsWorkingPools) {
  // Leave idle workers behind in this process, then use the pools in a child.
  ASSERT_TRUE(spawn([] { return 1; }).join());
  ASSERT_TRUE(spawn_blocking([] { return 1; }).join());
  pid_t pid = fork();
  if (pid == 0) {
    auto t = spawn([] { return 7; });
    auto r = t.join_for(std::chrono::seconds(10));
    Timer timer([] {});
    timer.start(std::chrono::milliseconds(1));
    _exit(r && *r && **r == 7 ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace nelvo::base
