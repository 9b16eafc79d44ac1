// Using a shared object without writing to a cache line another thread uses.
//
// The tables of contexts and state handles used to lend each request a
// shared_ptr under the table's lock: two locked updates of the lock and two
// of the reference count, on lines every thread using the object shares. Two
// threads on one context spent more on moving those lines between cores than
// on their requests. Instead a thread pins the objects it uses in slots of
// its own (a few per thread, on the thread's own cache line), found through
// a thread-local cache of its last lookups; a table that removes an object
// hands it to retire(), which destroys it once no slot pins it. A thread has
// more than one slot because one call can hold several shared objects at
// once: a pipeline batch holds its compressor for as long as its context.
//
// The thread-local cache is trusted only while the table's epoch (raised on
// every removal) is the one it was filled under: a thread pins first, then
// reads the epoch; the remover raises the epoch, then looks at the slots. One
// of the two sees the other (both are sequentially consistent), so either
// the thread falls back to the locked lookup or the remover leaves the object
// to its last user.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

namespace bc::sync {

// One of a thread's slots (opaque).
struct PinSlot;

// How many objects one thread can pin at once. A call that needs more (a
// thread inside calls nested deeper than that) holds shared_ptrs instead.
inline constexpr size_t kPinsPerThread = 4;

// Pins `object` in a free slot of this thread and returns the slot; nullptr
// when all of them pin other objects, and the caller then holds a shared_ptr
// instead.
PinSlot* pin(const void* object) noexcept;
// Lets go of the slot's object; the slot names its thread's pin, so this
// holds even where the holder ended up on another thread.
void unpin(PinSlot* slot) noexcept;

// Destroys `object` now, or when the last slot that pins it lets it go.
void retire(std::shared_ptr<const void> object);

// The last lookups of one thread in one table: key, object and the table's
// epoch then. Direct-mapped; a miss costs one locked lookup.
template <class Object>
struct PinCache {
  static constexpr size_t kWays = 8;
  struct Way {
    const void* table = nullptr;  // the table the key belongs to
    uint64_t key = 0, epoch = 0;
    Object* object = nullptr;
  };
  Way ways[kWays];

  Way& way(uint64_t key) noexcept { return ways[(key ^ (key >> 17)) % kWays]; }
};

// A shared object in use: pinned, or held by a shared_ptr when the thread's
// slots were all taken. It lives for one call, within the thread that made it.
template <class T>
class Pinned {
 public:
  Pinned() = default;
  // `object` is what the caller pinned in `slot`, or a part of it.
  static Pinned by_pin(T* object, PinSlot* slot) noexcept { return Pinned(object, slot, nullptr); }
  static Pinned by_reference(std::shared_ptr<T> object) noexcept {
    T* p = object.get();
    return Pinned(p, nullptr, std::move(object));
  }
  Pinned(Pinned&& o) noexcept
      : object_(std::exchange(o.object_, nullptr)), slot_(std::exchange(o.slot_, nullptr)), owned_(std::move(o.owned_)) {}
  Pinned& operator=(Pinned&& o) noexcept {
    if (this != &o) {
      release();
      object_ = std::exchange(o.object_, nullptr);
      slot_ = std::exchange(o.slot_, nullptr);
      owned_ = std::move(o.owned_);
    }
    return *this;
  }
  Pinned(const Pinned&) = delete;
  Pinned& operator=(const Pinned&) = delete;
  ~Pinned() { release(); }

  T* get() const noexcept { return object_; }
  T& operator*() const noexcept { return *object_; }
  T* operator->() const noexcept { return object_; }
  explicit operator bool() const noexcept { return object_ != nullptr; }
  // Held by a pin rather than by a shared reference.
  bool pinned() const noexcept { return slot_ != nullptr; }

 private:
  Pinned(T* object, PinSlot* slot, std::shared_ptr<T> owned) noexcept
      : object_(object), slot_(slot), owned_(std::move(owned)) {}
  void release() noexcept {
    if (slot_ != nullptr) unpin(std::exchange(slot_, nullptr));
    object_ = nullptr;
    owned_.reset();
  }

  T* object_ = nullptr;
  PinSlot* slot_ = nullptr;  // set when pinned
  std::shared_ptr<T> owned_;
};

}  // namespace bc::sync
