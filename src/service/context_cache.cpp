#include "service/context_cache.hpp"

#include <atomic>
#include <ctime>
#include <mutex>
#include <unordered_map>
#include <vector>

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

struct Cache {
  std::mutex mu;
  std::unordered_map<uint64_t, Entry> entries;
  // No entry was used before this; lets most calls skip the idle scan while
  // evicting exactly what a scan on every call would.
  uint64_t oldest = 0;
};

Cache& cache() {
  static Cache* c = new Cache;  // never destroyed: requests may run during exit
  return *c;
}

bool idle(uint64_t now, uint64_t last_used) noexcept { return now > last_used && now - last_used > kIdleLimitSeconds; }

}  // namespace

void context_set_clock(Clock clock) noexcept { g_clock.store(clock); }

size_t context_count() {
  Cache& c = cache();
  std::lock_guard lock(c.mu);
  return c.entries.size();
}

std::shared_ptr<fusion::FusionState> context_get(uint64_t ctx_id) {
  const uint64_t id = ctx_id == 0 ? 1 : ctx_id;
  const Clock clock = g_clock.load();
  const uint64_t now = clock ? clock() : wall_clock();
  Cache& c = cache();
  // Contexts dropped here are destroyed after the lock is released: freeing
  // a context of millions of sources must not stall every other request.
  std::vector<std::shared_ptr<fusion::FusionState>> dropped;
  std::lock_guard lock(c.mu);

  if (!c.entries.empty() && idle(now, c.oldest)) {
    uint64_t oldest = UINT64_MAX;
    for (auto it = c.entries.begin(); it != c.entries.end();) {
      if (idle(now, it->second.last_used)) {
        dropped.push_back(std::move(it->second.context));
        it = c.entries.erase(it);
      } else {
        oldest = std::min(oldest, it->second.last_used);
        ++it;
      }
    }
    c.oldest = oldest;
  }

  if (auto it = c.entries.find(id); it != c.entries.end()) {
    it->second.last_used = now;
    if (now < c.oldest) c.oldest = now;  // the clock went back
    return it->second.context;
  }

  if (c.entries.size() >= kContextCapacity) {
    auto lru = c.entries.begin();
    for (auto it = c.entries.begin(); it != c.entries.end(); ++it)
      if (it->second.last_used < lru->second.last_used) lru = it;
    dropped.push_back(std::move(lru->second.context));
    c.entries.erase(lru);
  }
  auto context = std::make_shared<fusion::FusionState>();
  if (c.entries.empty() || now < c.oldest) c.oldest = now;
  c.entries.emplace(id, Entry{context, now});
  return context;
}

}  // namespace bc::service
