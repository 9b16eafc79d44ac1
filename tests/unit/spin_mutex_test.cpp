// The contexts' mutex: exclusion, no lost wake-up when waiters sleep in the
// kernel, and no waiter left out for ever by a thread that keeps taking it.
// Also run under ThreadSanitizer by the sanitizer script.
#include <gtest/gtest.h>

#include <time.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "sync/spin_mutex.hpp"

using bc::sync::SpinMutex;
using namespace std::chrono_literals;

// Holds of every length, from none to long enough that the waiters exhaust
// their looks and sleep: a lost wake-up would hang here (the test's timeout
// reports it), a broken exclusion would lose increments.
TEST(SpinMutex, ExcludesAndWakesEverySleeper) {
  SpinMutex mu;
  long counter = 0;  // guarded by mu, deliberately not atomic
  constexpr int kThreads = 6, kRounds = 3000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        std::lock_guard lock(mu);
        ++counter;
        if ((i + t) % 500 == 0) std::this_thread::sleep_for(200us);  // waiters go to sleep
        else if ((i + t) % 7 == 0) std::this_thread::yield();
      }
    });
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(counter, long{kThreads} * kRounds);
  EXPECT_TRUE(mu.try_lock());
  mu.unlock();
}

// A thread that lets the lock go and takes it straight back keeps it, unless
// a waiter has waited long: that waiter gets the next turn. Here the waiter
// has slept in the kernel, so the first release only wakes it; the second
// must go to it.
TEST(SpinMutex, AWaiterThatWaitedLongGetsTheNextTurn) {
  SpinMutex mu;
  std::atomic<int> turns{0};
  mu.lock();
  std::thread waiter([&] {
    std::lock_guard lock(mu);
    turns.fetch_add(1);
  });
  std::this_thread::sleep_for(5ms);  // the waiter gives up looking and sleeps
  mu.unlock();
  mu.lock();  // may still come first: the waiter is only being woken
  std::this_thread::sleep_for(20ms);  // awake now, it claims the next turn
  mu.unlock();
  mu.lock();
  EXPECT_EQ(turns.load(), 1);
  mu.unlock();
  waiter.join();
}

// A waiter past its claim sleeps while the holder works on (files, a whole
// batch): it burns no core, and still gets the next turn, also when other
// sleepers wait beside it.
TEST(SpinMutex, AClaimantSleepsUntilItsTurn) {
  SpinMutex mu;
  std::atomic<int> turns{0};
  std::atomic<int64_t> claimant_cpu_ns{0};
  mu.lock();
  const auto cpu_now = [] {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
  };
  std::vector<std::thread> waiters;
  for (int w = 0; w < 3; ++w)
    waiters.emplace_back([&, w] {
      const int64_t before = cpu_now();
      mu.lock();
      if (w == 0) claimant_cpu_ns = cpu_now() - before;
      turns.fetch_add(1);
      mu.unlock();
    });
  std::this_thread::sleep_for(300ms);  // every waiter is past its claim
  mu.unlock();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(turns.load(), 3);
  // Spinning through 300 ms costs most of it; sleeping, a few looks.
  EXPECT_LT(claimant_cpu_ns.load(), 60'000'000) << "the waiter spun while it waited";
}
