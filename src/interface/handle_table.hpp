// Process-wide tables that name shared objects by 64-bit handles.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace bc::interface {

// The counter is constant-initialised, so it holds its first handle from load
// time on; the map is created on first use and never torn down, which keeps
// handles usable from destructors of other static objects at exit.
template <class T>
class HandleTable {
 public:
  explicit constexpr HandleTable(uint64_t first_handle) noexcept : next_(first_handle) {}
  HandleTable(const HandleTable&) = delete;
  HandleTable& operator=(const HandleTable&) = delete;

  // Names the object by the next number; numbers never repeat.
  uint64_t add(std::shared_ptr<T> object) {
    const uint64_t handle = next_.fetch_add(1, std::memory_order_relaxed);
    Map& m = map();
    std::lock_guard lock(m.mu);
    m.objects.insert_or_assign(handle, std::move(object));
    return handle;
  }

  // A shared reference that keeps the object alive after a concurrent remove.
  std::shared_ptr<T> borrow(uint64_t handle) {
    if (handle == 0) return nullptr;
    Map& m = map();
    std::lock_guard lock(m.mu);
    auto it = m.objects.find(handle);
    return it == m.objects.end() ? nullptr : it->second;
  }

  // The object goes when its last user lets go; if that is this call, it
  // goes after the lock is released, since ending a fusion state can free
  // millions of sources and every other handle waits on this lock.
  bool remove(uint64_t handle) {
    if (handle == 0) return false;
    std::shared_ptr<T> removed;
    {
      Map& m = map();
      std::lock_guard lock(m.mu);
      auto it = m.objects.find(handle);
      if (it == m.objects.end()) return false;
      removed = std::move(it->second);
      m.objects.erase(it);
    }
    return true;
  }

 private:
  struct Map {
    std::mutex mu;
    std::unordered_map<uint64_t, std::shared_ptr<T>> objects;
  };

  Map& map() {
    std::call_once(once_, [this] { map_ = new Map; });
    return *map_;
  }

  std::atomic<uint64_t> next_;
  std::once_flag once_;
  Map* map_ = nullptr;
};

}  // namespace bc::interface
