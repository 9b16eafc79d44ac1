#include "service/context_cache.hpp"

#include <array>
#include <atomic>
#include <ctime>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "sync/pin.hpp"
#include "sync/spin_mutex.hpp"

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

// The last use sits with the context, not in the table, so that a request
// found through its thread's cache can refresh it without the shard's lock.
// It is written only when the second changed: threads sharing a context
// would otherwise pull its cache line to and fro on every request.
struct CachedContext {
  fusion::FusionState state;
  std::atomic<uint64_t> last_used{0};
};

struct Entry {
  std::shared_ptr<CachedContext> context;
  uint64_t last_used() const noexcept { return context->last_used.load(std::memory_order_relaxed); }
};

// The entries are spread over shards by id, each with its own lock on its own
// cache line, so requests on different contexts do not queue behind one lock.
// A request on a known context takes only its shard's lock; whatever looks at
// every entry (the idle sweep, a new context and the LRU eviction it may
// need) takes all shard locks, in index order.
constexpr size_t kShards = 16;

struct alignas(64) Shard {
  sync::SpinMutex mu;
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
  // Raised whenever an entry leaves (see sync/pin.hpp).
  alignas(64) std::atomic<uint64_t> epoch{0};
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
void sweep(Cache& c, uint64_t now, std::vector<std::shared_ptr<CachedContext>>& dropped) {
  if (c.count.load(std::memory_order_relaxed) == 0 || !idle(now, c.oldest.load(std::memory_order_relaxed))) return;
  uint64_t oldest = UINT64_MAX;
  size_t count = 0;
  for (Shard& s : c.shards) {
    for (auto it = s.entries.begin(); it != s.entries.end();) {
      if (idle(now, it->second.last_used())) {
        dropped.push_back(std::move(it->second.context));
        it = s.entries.erase(it);
      } else {
        oldest = std::min(oldest, it->second.last_used());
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
CachedContext* insert(Cache& c, Shard& home, uint64_t id, uint64_t now,
                      std::vector<std::shared_ptr<CachedContext>>& dropped) {
  if (c.count.load(std::memory_order_relaxed) >= kContextCapacity) {
    Shard* lru_shard = nullptr;
    std::unordered_map<uint64_t, Entry>::iterator lru;
    for (Shard& s : c.shards) {
      for (auto it = s.entries.begin(); it != s.entries.end(); ++it) {
        if (lru_shard == nullptr || it->second.last_used() < lru->second.last_used()) {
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
  auto context = std::make_shared<CachedContext>();
  context->last_used.store(now, std::memory_order_relaxed);
  CachedContext* p = context.get();
  home.entries.emplace(id, Entry{std::move(context)});
  if (c.count.fetch_add(1, std::memory_order_relaxed) == 0) c.oldest.store(now, std::memory_order_relaxed);
  else lower_oldest(c, now);
  return p;
}

void touch(Cache& c, CachedContext& context, uint64_t now) noexcept {
  if (context.last_used.load(std::memory_order_relaxed) != now) {
    context.last_used.store(now, std::memory_order_relaxed);
    lower_oldest(c, now);  // the clock went back
  }
}

// The context pinned for the caller (see sync/pin.hpp), or lent by
// reference when all of this thread's pin slots are in use.
ContextRef lend(const std::shared_ptr<CachedContext>& context) {
  if (sync::PinSlot* slot = sync::pin(context.get())) return ContextRef::by_pin(&context->state, slot);
  return ContextRef::by_reference(std::shared_ptr<fusion::FusionState>(context, &context->state));
}

thread_local sync::PinCache<CachedContext> t_recent;

}  // namespace

void context_set_clock(Clock clock) noexcept { g_clock.store(clock); }

size_t context_count() {
  Cache& c = cache();
  AllShards lock(c);
  return c.count.load(std::memory_order_relaxed);
}

ContextRef context_get(uint64_t ctx_id) {
  const uint64_t id = ctx_id == 0 ? 1 : ctx_id;
  const Clock clock = g_clock.load(std::memory_order_relaxed);
  const uint64_t now = clock ? clock() : wall_clock();
  Cache& c = cache();
  const bool sweep_due = idle(now, c.oldest.load(std::memory_order_relaxed));

  // The common case: this thread met the id lately and nothing left the
  // cache since, so no lock is taken and no shared line written.
  auto& way = t_recent.way(id);
  if (!sweep_due && way.object != nullptr && way.table == &c && way.key == id &&
      way.epoch == c.epoch.load(std::memory_order_relaxed)) {
    if (sync::PinSlot* slot = sync::pin(way.object)) {
      if (c.epoch.load(std::memory_order_seq_cst) == way.epoch) {
        touch(c, *way.object, now);
        return ContextRef::by_pin(&way.object->state, slot);
      }
      sync::unpin(slot);
    }
  }

  Shard& home = shard_of(c, id);
  if (!sweep_due) {
    std::lock_guard lock(home.mu);
    if (auto it = home.entries.find(id); it != home.entries.end()) {
      touch(c, *it->second.context, now);
      way = {&c, id, c.epoch.load(std::memory_order_relaxed), it->second.context.get()};
      return lend(it->second.context);
    }
  }

  // Contexts dropped here are destroyed after the locks are released, or
  // by their last user: freeing a context of millions of sources must not
  // stall every other request.
  std::vector<std::shared_ptr<CachedContext>> dropped;
  ContextRef found;
  {
    AllShards lock(c);
    sweep(c, now, dropped);
    CachedContext* context = nullptr;
    if (auto it = home.entries.find(id); it != home.entries.end()) {
      touch(c, *it->second.context, now);
      context = it->second.context.get();
      found = lend(it->second.context);
    } else {
      context = insert(c, home, id, now, dropped);
      found = lend(home.entries.find(id)->second.context);
    }
    if (!dropped.empty()) c.epoch.fetch_add(1, std::memory_order_seq_cst);
    way = {&c, id, c.epoch.load(std::memory_order_relaxed), context};
  }
  for (auto& d : dropped) sync::retire(std::move(d));
  return found;
}

}  // namespace bc::service
