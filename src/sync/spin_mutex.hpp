// The mutex of the fusion contexts, the state handles and the tables that
// name them: short critical sections, often taken back to back by one thread
// and sometimes by two threads sharing a context.
//
// Handing the lock from core to core costs more than most critical sections
// it guards: the lock's cache line and the tables the holder wrote must move
// to the other core (a few hundred nanoseconds on a two-socket or virtual
// machine). So the lock is held in turns rather than request by request:
// - a free lock goes to whoever takes it first, the thread that just let it
//   go included;
// - a waiter looks with growing pauses between looks (1, 2, 4 ... up to
//   kMaxGap), so it seldom pulls the line away from the holder, and takes the
//   lock in a gap between the holder's requests;
// - after kLooks looks (some 3,000 pauses, 60 µs where a pause takes 20 ns)
//   it sleeps in the kernel, and the holder pays for a wake-up only when
//   somebody sleeps;
// - a waiter that has waited kStarvingNs claims the next turn: from then on
//   nobody else takes the free lock before it, so no thread waits for ever;
//   it sleeps until then too, as the holder may be writing files.
#pragma once

#include <atomic>
#include <cstdint>

namespace bc::sync {

class SpinMutex {
 public:
  SpinMutex() = default;
  SpinMutex(const SpinMutex&) = delete;
  SpinMutex& operator=(const SpinMutex&) = delete;

  void lock() noexcept {
    if (!try_lock()) lock_slow();
  }

  // Fails when the lock is held or a starving waiter has claimed it.
  bool try_lock() noexcept {
    uint32_t expected = 0;
    return state_.compare_exchange_strong(expected, kLocked, std::memory_order_acquire, std::memory_order_relaxed);
  }

  void unlock() noexcept {
    // Keeps a starving waiter's claim; wakes one sleeper, who marks the lock
    // again if it goes back to sleep, or all of them when a claimant may be
    // among them.
    const uint32_t s = state_.fetch_and(kClaimed, std::memory_order_release);
    if (s & kSleepers) wake((s & kClaimed) != 0);
  }

 private:
  // The lock's word: held, maybe somebody asleep on it, claimed by a
  // starving waiter.
  static constexpr uint32_t kLocked = 1, kSleepers = 2, kClaimed = 4;
  static constexpr int kMaxGap = 512, kLooks = 14;
  static constexpr int64_t kStarvingNs = 1'000'000;

  void lock_slow() noexcept;
  void wake(bool all) noexcept;

  std::atomic<uint32_t> state_{0};
};

}  // namespace bc::sync
