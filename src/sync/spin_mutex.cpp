#include "sync/spin_mutex.hpp"

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <ctime>

namespace bc::sync {
namespace {

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free,
              "the kernel waits on the atomic's own word");

int64_t now_ns() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

void pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

uint32_t* word_of(std::atomic<uint32_t>& a) noexcept { return reinterpret_cast<uint32_t*>(&a); }

}  // namespace

void SpinMutex::wake(bool all) noexcept {
  syscall(SYS_futex, word_of(state_), FUTEX_WAKE_PRIVATE, all ? INT_MAX : 1, nullptr, nullptr, 0);
}

void SpinMutex::lock_slow() noexcept {
  const int64_t start = now_ns();
  // Once this thread has slept it takes the lock marked kSleepers: it cannot
  // know whether others still sleep, and their wake-up must not be lost.
  uint32_t sleepers = 0;
  bool starving = false;
  int gap = 1, looks = 0, spins = 0;
  for (;;) {
    uint32_t s = state_.load(std::memory_order_relaxed);
    if ((s & kLocked) == 0 && (starving || (s & kClaimed) == 0)) {
      // A starving thread takes its claim away with the lock; another
      // starving thread claims again.
      const uint32_t next = (s | kLocked | sleepers) & (starving ? ~kClaimed : ~0u);
      if (state_.compare_exchange_weak(s, next, std::memory_order_acquire, std::memory_order_relaxed)) return;
      continue;
    }
    if (!starving && now_ns() - start > kStarvingNs) starving = true;
    if (starving) {
      // The claim keeps the lock from the others; the claimant then sleeps
      // like any waiter (the holder may be writing files or a whole batch),
      // and an unlock that finds a claim wakes every sleeper, so the
      // claimant's wake-up cannot go to another waiter.
      if ((s & kClaimed) == 0) {
        state_.compare_exchange_weak(s, s | kClaimed, std::memory_order_relaxed);
        continue;
      }
      if (++spins < 64) {
        pause();
        continue;
      }
      if ((s & kSleepers) == 0 && !state_.compare_exchange_weak(s, s | kSleepers, std::memory_order_relaxed)) continue;
      syscall(SYS_futex, word_of(state_), FUTEX_WAIT_PRIVATE, s | kSleepers, nullptr, nullptr, 0);
      sleepers = kSleepers;
      spins = 0;
      continue;
    }
    if (looks < kLooks) {
      for (int i = 0; i < gap; ++i) pause();
      gap = gap < kMaxGap ? gap * 2 : kMaxGap;
      ++looks;
      continue;
    }
    // Asleep until an unlock wakes it; the kernel returns at once when the
    // word is no longer what this thread saw.
    if ((s & kSleepers) == 0 && !state_.compare_exchange_weak(s, s | kSleepers, std::memory_order_relaxed)) continue;
    syscall(SYS_futex, word_of(state_), FUTEX_WAIT_PRIVATE, s | kSleepers, nullptr, nullptr, 0);
    sleepers = kSleepers;
    gap = 1;
    looks = 0;
  }
}

}  // namespace bc::sync
