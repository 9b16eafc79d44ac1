#include "codec/pin.hpp"

#include <mutex>
#include <vector>

#include "codec/spin_mutex.hpp"

namespace bc::codec {

struct alignas(64) PinSlot {
  std::atomic<const void*> object{nullptr};
  std::atomic<bool> taken{false};
  PinSlot* next = nullptr;  // set before the slot is published, never changed
};

namespace {

// Every slot ever made, newest first; never freed, so a scan needs no lock.
// A thread takes a free slot (one whose thread ended) before making one, so
// the list is as long as the most threads that ever pinned at once.
std::atomic<PinSlot*> g_slots{nullptr};

PinSlot* take_slot() {
  for (PinSlot* s = g_slots.load(std::memory_order_acquire); s != nullptr; s = s->next) {
    bool expected = false;
    if (!s->taken.load(std::memory_order_relaxed) &&
        s->taken.compare_exchange_strong(expected, true, std::memory_order_acquire))
      return s;
  }
  PinSlot* s = new PinSlot;
  s->taken.store(true, std::memory_order_relaxed);
  s->next = g_slots.load(std::memory_order_relaxed);
  while (!g_slots.compare_exchange_weak(s->next, s, std::memory_order_release, std::memory_order_relaxed)) {
  }
  return s;
}

// This thread's slot, given back when the thread ends.
struct ThreadSlot {
  PinSlot* slot = take_slot();
  ThreadSlot() = default;
  ThreadSlot(const ThreadSlot&) = delete;
  ThreadSlot& operator=(const ThreadSlot&) = delete;
  ~ThreadSlot() {
    slot->object.store(nullptr, std::memory_order_release);
    slot->taken.store(false, std::memory_order_release);
  }
};

PinSlot& my_slot() {
  thread_local ThreadSlot t;
  return *t.slot;
}

bool pinned_anywhere(const void* object) noexcept {
  for (PinSlot* s = g_slots.load(std::memory_order_seq_cst); s != nullptr; s = s->next)
    if (s->object.load(std::memory_order_seq_cst) == object) return true;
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
  PinSlot& s = my_slot();
  if (s.object.load(std::memory_order_relaxed) != nullptr) return nullptr;
  s.object.store(object, std::memory_order_seq_cst);
  return &s;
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

}  // namespace bc::codec
