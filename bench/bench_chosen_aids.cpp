// Source aids come from packets and requests, so a sender chooses which aids a
// context's source table holds. Each case runs a chosen set of 60,000 aids
// beside 60,000 random ones, interleaved, and reports the chosen set's cost
// and its ratio to the random set (x_random): inserting every aid into a
// fresh table, finding every aid in a full one, and a heartbeat run request
// per aid in a context that holds the set. Times are the thread's CPU time,
// which other processes on a shared machine disturb less than the wall clock.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "brindlecrest_tkcore.h"
#include "codec/hash.hpp"
#include "fusion/state.hpp"

namespace {

constexpr size_t kAids = 60000;

double cpu_now() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The multiplier of the unkeyed home slot, (aid * k) >> 32, that tables used
// before they were keyed: the sets below built against it show what a sender
// who knows the hash can do.
constexpr uint64_t kOldMultiplier = 0x9E3779B97F4A7C15ull;
uint64_t old_home(uint32_t aid) { return (uint64_t{aid} * kOldMultiplier) >> 32; }

// Distinct aids drawn at random until n pass the filter.
template <class Keep>
std::vector<uint32_t> drawn(uint64_t seed, size_t n, Keep keep) {
  std::mt19937_64 rng(seed);
  std::unordered_set<uint32_t> seen;
  std::vector<uint32_t> out;
  while (out.size() < n) {
    const auto aid = static_cast<uint32_t>(rng());
    if (keep(aid) && seen.insert(aid).second) out.push_back(aid);
  }
  return out;
}

struct AidSet {
  const char* name;
  std::vector<uint32_t> aids;
};

std::vector<AidSet> build_sets() {
  std::vector<AidSet> sets;
  sets.push_back({"random", drawn(1, kAids, [](uint32_t) { return true; })});
  std::vector<uint32_t> v(kAids);
  for (size_t i = 0; i < kAids; ++i) v[i] = static_cast<uint32_t>(i + 1);
  sets.push_back({"sequential", v});
  for (size_t i = 0; i < kAids; ++i) v[i] = static_cast<uint32_t>(i << 16);
  sets.push_back({"multiples of 2^16", v});
  sets.push_back({"equal low 12 bits", drawn(2, kAids, [](uint32_t a) { return (a & 0xFFF) == 0x5A5; })});
  sets.push_back({"equal high 12 bits", drawn(3, kAids, [](uint32_t a) { return (a >> 20) == 0xA5A; })});
  // One random aid in four: its old home slot lies in the first quarter of
  // the table 60,000 sources grow into (2^17 slots).
  sets.push_back({"old hash, first quarter", drawn(4, kAids, [](uint32_t a) { return (old_home(a) & 0x1FFFF) < 0x8000; })});
  // Aids whose old home slot is 0 in every table up to 4096 slots, found by
  // walking all aids in order.
  {
    std::vector<uint32_t> same;
    uint64_t product = 0;
    for (uint64_t a = 0; a <= 0xFFFFFFFFu && same.size() < kAids; ++a, product += kOldMultiplier)
      if (((product >> 32) & 0xFFF) == 0) same.push_back(static_cast<uint32_t>(a));
    sets.push_back({"old hash, one home slot", same});
  }
  // Built against the keyed hash under a guessed key (zero).
  sets.push_back({"keyed hash, guessed key", drawn(5, kAids, [](uint32_t a) {
                    return (bc::codec::siphash_u32<1, 3>(bc::codec::HashKey{}, a) & 0x1FFFF) < 0x8000;
                  })});
  // Blocks of 256 consecutive aids 2^20 apart: a grid, where a linear hash
  // (multiply-add-shift) clusters for some keys.
  for (size_t i = 0; i < kAids; ++i) v[i] = static_cast<uint32_t>((i >> 8) << 20 | (i & 0xFF));
  sets.push_back({"blocks of 256, 2^20 apart", v});
  return sets;
}

const std::vector<AidSet>& sets() {
  static const std::vector<AidSet> s = build_sets();
  return s;
}

// A random set of the same size, other than sets()[0], so both sides of every
// case insert fresh aids.
const std::vector<uint32_t>& baseline() {
  static const std::vector<uint32_t> b = drawn(99, kAids, [](uint32_t) { return true; });
  return b;
}

double seconds_since(double t) { return cpu_now() - t; }

void report(benchmark::State& state, const AidSet& set, double chosen, double random, double per) {
  state.counters["ns_per_aid"] = chosen / per * 1e9;
  state.counters["random_ns"] = random / per * 1e9;
  state.counters["x_random"] = chosen / random;
  state.SetLabel(set.name);
}

void BM_ChosenAidsInsert(benchmark::State& state) {
  const AidSet& set = sets()[static_cast<size_t>(state.range(0))];
  double chosen = 0, random = 0;
  auto insert_all = [](const std::vector<uint32_t>& aids) {
    auto table = std::make_unique<bc::fusion::SourceTable>();
    const double t = cpu_now();
    for (uint32_t aid : aids) benchmark::DoNotOptimize(&table->get_or_create(aid));
    const double s = seconds_since(t);
    table.reset();
    return s;
  };
  for (auto _ : state) {
    const double s = insert_all(set.aids);
    state.SetIterationTime(s);
    chosen += s;
    random += insert_all(baseline());
  }
  report(state, set, chosen, random, static_cast<double>(state.iterations() * kAids));
}
BENCHMARK(BM_ChosenAidsInsert)->DenseRange(0, 8)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ChosenAidsFind(benchmark::State& state) {
  const AidSet& set = sets()[static_cast<size_t>(state.range(0))];
  bc::fusion::SourceTable a, b;
  for (uint32_t aid : set.aids) a.get_or_create(aid);
  for (uint32_t aid : baseline()) b.get_or_create(aid);
  auto find_all = [](bc::fusion::SourceTable& table, const std::vector<uint32_t>& aids) {
    const double t = cpu_now();
    for (uint32_t aid : aids) benchmark::DoNotOptimize(table.find(aid));
    return seconds_since(t);
  };
  double chosen = 0, random = 0;
  for (auto _ : state) {
    const double s = find_all(a, set.aids);
    state.SetIterationTime(s);
    chosen += s;
    random += find_all(b, baseline());
  }
  report(state, set, chosen, random, static_cast<double>(state.iterations() * kAids));
}
BENCHMARK(BM_ChosenAidsFind)->DenseRange(0, 8)->UseManualTime()->Unit(benchmark::kMillisecond);

// One request per aid of a fact that repeats (a heartbeat) in a context that
// holds the whole set.
struct RoadContext {
  std::vector<std::string> requests;
  explicit RoadContext(uint64_t ctx, const std::vector<uint32_t>& aids) {
    for (uint32_t aid : aids)
      requests.push_back("{\"ctx_id\":" + std::to_string(ctx) + ",\"src_aid\":" + std::to_string(aid) +
                         ",\"raw_input\":\"n.AYvP5WgA|t>OK.C:1|\"}");
    for (const std::string& r : requests) call(r);
  }
  static int32_t call(const std::string& r) {
    uint8_t out[256];
    return bc_fusion_run_json_v1(reinterpret_cast<const uint8_t*>(r.data()), r.size(), out, sizeof out);
  }
};

void BM_ChosenAidsRun(benchmark::State& state) {
  const AidSet& set = sets()[static_cast<size_t>(state.range(0))];
  static const RoadContext b(0x5E7000, baseline());
  const RoadContext a(0x5E7001 + static_cast<uint64_t>(state.range(0)), set.aids);
  // 250 calls to a measurement: the CPU clock is a system call.
  constexpr size_t kBlock = 250;
  auto run_block = [](const RoadContext& road, size_t from) {
    const double t = cpu_now();
    for (size_t i = from; i < from + kBlock; ++i) benchmark::DoNotOptimize(RoadContext::call(road.requests[i]));
    return seconds_since(t);
  };
  double chosen = 0, random = 0;
  size_t from = 0;
  for (auto _ : state) {
    const double s = run_block(a, from);
    state.SetIterationTime(s);
    chosen += s;
    random += run_block(b, from);
    from = (from + kBlock) % kAids;
  }
  report(state, set, chosen, random, static_cast<double>(state.iterations() * kBlock));
  state.counters["ns_per_call"] = state.counters["ns_per_aid"];
  state.counters.erase("ns_per_aid");
}
BENCHMARK(BM_ChosenAidsRun)->DenseRange(0, 8)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
