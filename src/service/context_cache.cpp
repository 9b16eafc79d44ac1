#include "service/context_cache.hpp"

#include <array>
#include <atomic>
#include <ctime>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "codec/spin_mutex.hpp"

namespace bc::service {
namespace {

// Whole seconds are all the idle rule needs; the coarse clock is several
// times cheaper than the precise one and called on every request.
uint64_t wall_clock() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  return ts.tv_sec < 0 ? 0 : static_cast<uint64_t>(ts.tv_sec);
}

std::atomic<Clock> g_clock{nullptr};

struct Entry {
  std::shared_ptr<fusion::FusionState> context;
  uint64_t last_used = 0;
};

// The entries are spread over shards by id, each with its own lock on its own
// cache line, so requests on different contexts do not queue behind one lock.
// A request on a known context takes only its shard's lock; whatever looks at
// every entry (the idle sweep, a new context and the LRU eviction it may
// need) takes all shard locks, in index order.
constexpr size_t kShards = 16;

struct alignas(64) Shard {
  codec::SpinMutex mu;
  std::unordered_map<uint64_t, Entry> entries;
};

struct Cache {
  std::array<Shard, kShards> shards;
  // No entry was used before this (it may lag behind, never run ahead); lets
  // most calls skip the idle sweep while evicting exactly what a sweep on
  // every call would. Written under a shard lock; lowered by compare-exchange
  // when the clock goes back, raised only under all locks.
  alignas(64) std::atomic<uint64_t> oldest{0};
  std::atomic<size_t> count{0};
};

Cache& cache() {
  static Cache* c = new Cache;  // never destroyed: requests may run during exit
  return *c;
}

Shard& shard_of(Cache& c, uint64_t id) noexcept {
  // Ids are often consecutive; a multiplicative mix spreads other patterns too.
  return c.shards[(id * 0x9E3779B97F4A7C15ull) >> 60];
}
static_assert(kShards == 16, "shard_of takes the top four bits");

bool idle(uint64_t now, uint64_t last_used) noexcept { return now > last_used && now - last_used > kIdleLimitSeconds; }

void lower_oldest(Cache& c, uint64_t now) noexcept {
  uint64_t seen = c.oldest.load(std::memory_order_relaxed);
  while (now < seen && !c.oldest.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
  }
}

// Every shard locked, in index order, for as long as it lives.
class AllShards {
 public:
  explicit AllShards(Cache& c) : c_(c) {
    for (Shard& s : c_.shards) s.mu.lock();
  }
  ~AllShards() {
    for (Shard& s : c_.shards) s.mu.unlock();
  }
  AllShards(const AllShards&) = delete;
  AllShards& operator=(const AllShards&) = delete;

 private:
  Cache& c_;
};

// Under all locks: drops the idle entries and sets the oldest use afresh.
void sweep(Cache& c, uint64_t now, std::vector<std::shared_ptr<fusion::FusionState>>& dropped) {
  if (c.count.load(std::memory_order_relaxed) == 0 || !idle(now, c.oldest.load(std::memory_order_relaxed))) return;
  uint64_t oldest = UINT64_MAX;
  size_t count = 0;
  for (Shard& s : c.shards) {
    for (auto it = s.entries.begin(); it != s.entries.end();) {
      if (idle(now, it->second.last_used)) {
        dropped.push_back(std::move(it->second.context));
        it = s.entries.erase(it);
      } else {
        oldest = std::min(oldest, it->second.last_used);
        ++it;
      }
    }
    count += s.entries.size();
  }
  c.oldest.store(oldest, std::memory_order_relaxed);
  c.count.store(count, std::memory_order_relaxed);
}

// Under all locks: the context of a new id, evicting the least recently used
// entry when the cache is full.
std::shared_ptr<fusion::FusionState> insert(Cache& c, Shard& home, uint64_t id, uint64_t now,
                                            std::vector<std::shared_ptr<fusion::FusionState>>& dropped) {
  if (c.count.load(std::memory_order_relaxed) >= kContextCapacity) {
    Shard* lru_shard = nullptr;
    std::unordered_map<uint64_t, Entry>::iterator lru;
    for (Shard& s : c.shards) {
      for (auto it = s.entries.begin(); it != s.entries.end(); ++it) {
        if (lru_shard == nullptr || it->second.last_used < lru->second.last_used) {
          lru_shard = &s;
          lru = it;
        }
      }
    }
    if (lru_shard != nullptr) {
      dropped.push_back(std::move(lru->second.context));
      lru_shard->entries.erase(lru);
      c.count.fetch_sub(1, std::memory_order_relaxed);
    }
  }
  auto context = std::make_shared<fusion::FusionState>();
  home.entries.emplace(id, Entry{context, now});
  if (c.count.fetch_add(1, std::memory_order_relaxed) == 0) c.oldest.store(now, std::memory_order_relaxed);
  else lower_oldest(c, now);
  return context;
}

}  // namespace

void context_set_clock(Clock clock) noexcept { g_clock.store(clock); }

size_t context_count() {
  Cache& c = cache();
  AllShards lock(c);
  return c.count.load(std::memory_order_relaxed);
}

std::shared_ptr<fusion::FusionState> context_get(uint64_t ctx_id) {
  const uint64_t id = ctx_id == 0 ? 1 : ctx_id;
  const Clock clock = g_clock.load(std::memory_order_relaxed);
  const uint64_t now = clock ? clock() : wall_clock();
  Cache& c = cache();
  Shard& home = shard_of(c, id);

  // The common case: no entry has been idle for an hour and the id is known.
  if (!idle(now, c.oldest.load(std::memory_order_relaxed))) {
    std::lock_guard lock(home.mu);
    if (auto it = home.entries.find(id); it != home.entries.end()) {
      // Written only when the second changed: threads sharing a context
      // would otherwise pull the entry's cache line to and fro on every
      // request.
      if (it->second.last_used != now) {
        it->second.last_used = now;
        lower_oldest(c, now);  // the clock went back
      }
      return it->second.context;
    }
  }

  // Contexts dropped here are destroyed after the locks are released: freeing
  // a context of millions of sources must not stall every other request.
  std::vector<std::shared_ptr<fusion::FusionState>> dropped;
  AllShards lock(c);
  sweep(c, now, dropped);
  if (auto it = home.entries.find(id); it != home.entries.end()) {
    it->second.last_used = now;
    lower_oldest(c, now);
    return it->second.context;
  }
  return insert(c, home, id, now, dropped);
}

}  // namespace bc::service
