#include "sync/pin.hpp"

#include <mutex>
#include <vector>

#include "sync/spin_mutex.hpp"

namespace bc::sync {

struct PinSlot {
  std::atomic<const void*> object{nullptr};
};

namespace {

// The slots of one thread, on one cache line that only that thread writes
// while it runs.
struct alignas(64) Pins {
  PinSlot slots[kPinsPerThread];
  std::atomic<bool> taken{false};
  Pins* next = nullptr;  // set before the block is published, never changed
};
static_assert(sizeof(Pins) == 64, "a thread's pins fill one cache line");

// Every block ever made, newest first; never freed, so a scan needs no lock.
// A thread takes a free block (one whose thread ended) before making one, so
// the list is as long as the most threads that ever pinned at once.
std::atomic<Pins*> g_pins{nullptr};

Pins* take_pins() {
  for (Pins* p = g_pins.load(std::memory_order_acquire); p != nullptr; p = p->next) {
    bool expected = false;
    if (!p->taken.load(std::memory_order_relaxed) &&
        p->taken.compare_exchange_strong(expected, true, std::memory_order_acquire))
      return p;
  }
  Pins* p = new Pins;
  p->taken.store(true, std::memory_order_relaxed);
  p->next = g_pins.load(std::memory_order_relaxed);
  while (!g_pins.compare_exchange_weak(p->next, p, std::memory_order_release, std::memory_order_relaxed)) {
  }
  return p;
}

// This thread's block, given back when the thread ends.
struct ThreadPins {
  Pins* pins = take_pins();
  ThreadPins() = default;
  ThreadPins(const ThreadPins&) = delete;
  ThreadPins& operator=(const ThreadPins&) = delete;
  ~ThreadPins() {
    for (PinSlot& s : pins->slots) s.object.store(nullptr, std::memory_order_release);
    pins->taken.store(false, std::memory_order_release);
  }
};

Pins& my_pins() {
  thread_local ThreadPins t;
  return *t.pins;
}

bool pinned_anywhere(const void* object) noexcept {
  for (Pins* p = g_pins.load(std::memory_order_seq_cst); p != nullptr; p = p->next)
    for (const PinSlot& s : p->slots)
      if (s.object.load(std::memory_order_seq_cst) == object) return true;
  return false;
}

// Removed objects still pinned somewhere. Seldom more than one: an object is
// removed after an hour idle, on eviction or when its handle is destroyed,
// and a pin lasts one request.
struct Retired {
  SpinMutex mu;
  std::vector<std::shared_ptr<const void>> objects;
};
Retired& retired() {
  static Retired* r = new Retired;  // never destroyed: threads may unpin during exit
  return *r;
}
std::atomic<size_t> g_retired_count{0};

void reclaim() {
  std::vector<std::shared_ptr<const void>> done;  // destroyed after the lock
  Retired& r = retired();
  {
    std::lock_guard lock(r.mu);
    for (size_t i = 0; i < r.objects.size();) {
      if (pinned_anywhere(r.objects[i].get())) {
        ++i;
      } else {
        done.push_back(std::move(r.objects[i]));
        r.objects[i] = std::move(r.objects.back());
        r.objects.pop_back();
      }
    }
    g_retired_count.store(r.objects.size(), std::memory_order_relaxed);
  }
}

}  // namespace

PinSlot* pin(const void* object) noexcept {
  // Only this thread fills its slots, so a slot seen empty stays so.
  for (PinSlot& s : my_pins().slots) {
    if (s.object.load(std::memory_order_relaxed) == nullptr) {
      s.object.store(object, std::memory_order_seq_cst);
      return &s;
    }
  }
  return nullptr;
}

void unpin(PinSlot* slot) noexcept {
  // Both sequentially consistent: either this sees an object just retired,
  // or the retiring thread's own look sees this slot empty.
  slot->object.store(nullptr, std::memory_order_seq_cst);
  if (g_retired_count.load(std::memory_order_seq_cst) != 0) reclaim();
}

void retire(std::shared_ptr<const void> object) {
  if (!object || !pinned_anywhere(object.get())) return;  // destroyed here, as the last reference goes
  Retired& r = retired();
  {
    std::lock_guard lock(r.mu);
    r.objects.push_back(std::move(object));
    g_retired_count.store(r.objects.size(), std::memory_order_seq_cst);
  }
  // The pin may have gone between the look and the push, its thread not
  // seeing the count yet.
  reclaim();
}

}  // namespace bc::sync
