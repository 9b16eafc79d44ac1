// Process-wide tables that name shared objects by 64-bit handles.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "sync/pin.hpp"
#include "sync/spin_mutex.hpp"

namespace bc::interface {

// The counter is constant-initialised, so it holds its first handle from load
// time on; the maps are created on first use and never torn down, which keeps
// handles usable from destructors of other static objects at exit. Handles
// are spread over shards, each with its own lock on its own cache line:
// consecutive handles land in different shards, so threads working on
// objects of their own do not queue behind one lock.
template <class T>
class HandleTable {
 public:
  explicit constexpr HandleTable(uint64_t first_handle) noexcept : next_(first_handle) {}
  HandleTable(const HandleTable&) = delete;
  HandleTable& operator=(const HandleTable&) = delete;

  // Names the object by the next number; numbers never repeat.
  uint64_t add(std::shared_ptr<T> object) {
    const uint64_t handle = next_.fetch_add(1, std::memory_order_relaxed);
    Shard& m = shard(handle);
    std::lock_guard lock(m.mu);
    m.objects.insert_or_assign(handle, std::move(object));
    return handle;
  }

  // The object, kept alive after a concurrent remove for as long as the
  // result lives. A handle this thread used lately is found without a lock
  // or a write to a shared cache line (see sync/pin.hpp), so threads
  // sharing one object do not pull its lines to and fro between requests.
  sync::Pinned<T> borrow(uint64_t handle) {
    if (handle == 0) return {};
    thread_local sync::PinCache<T> recent;
    auto& way = recent.way(handle);
    if (way.object != nullptr && way.table == this && way.key == handle &&
        way.epoch == epoch_.load(std::memory_order_relaxed)) {
      if (sync::PinSlot* slot = sync::pin(way.object)) {
        if (epoch_.load(std::memory_order_seq_cst) == way.epoch) return sync::Pinned<T>::by_pin(way.object, slot);
        sync::unpin(slot);
      }
    }
    Shard& m = shard(handle);
    std::lock_guard lock(m.mu);
    auto it = m.objects.find(handle);
    if (it == m.objects.end()) return {};
    way = {this, handle, epoch_.load(std::memory_order_relaxed), it->second.get()};
    if (sync::PinSlot* slot = sync::pin(it->second.get())) return sync::Pinned<T>::by_pin(it->second.get(), slot);
    return sync::Pinned<T>::by_reference(it->second);
  }

  // The object goes when its last user lets go; if that is this call, it
  // goes after the lock is released, since ending a fusion state can free
  // millions of sources and every other handle waits on this lock.
  bool remove(uint64_t handle) {
    if (handle == 0) return false;
    std::shared_ptr<T> removed;
    {
      Shard& m = shard(handle);
      std::lock_guard lock(m.mu);
      auto it = m.objects.find(handle);
      if (it == m.objects.end()) return false;
      removed = std::move(it->second);
      m.objects.erase(it);
      epoch_.fetch_add(1, std::memory_order_seq_cst);
    }
    sync::retire(std::move(removed));
    return true;
  }

 private:
  static constexpr size_t kShards = 16;

  struct alignas(64) Shard {
    sync::SpinMutex mu;
    std::unordered_map<uint64_t, std::shared_ptr<T>> objects;
  };
  using Shards = std::array<Shard, kShards>;

  Shard& shard(uint64_t handle) {
    Shards* shards = shards_.load(std::memory_order_acquire);
    if (shards == nullptr) {
      std::call_once(once_, [this] { shards_.store(new Shards, std::memory_order_release); });
      shards = shards_.load(std::memory_order_acquire);
    }
    return (*shards)[handle % kShards];
  }

  std::atomic<uint64_t> next_;
  // Raised on every remove: the threads' caches of handles are good only
  // while it stays (see sync/pin.hpp).
  alignas(64) std::atomic<uint64_t> epoch_{0};
  std::once_flag once_;
  std::atomic<Shards*> shards_{nullptr};
};

}  // namespace bc::interface
