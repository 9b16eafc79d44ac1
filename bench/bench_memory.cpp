// Resident memory per source in one receiving context, and the cost of a
// request on a context of a million sources against one of a thousand.
// Sources are of one device kind: a 110-byte signature shared by all, six
// values of one to three bytes. Real sources name themselves in the head of
// their facts, so each has a signature of its own: the named cases give every
// source an 11-byte name of its own in a 110-byte signature whose tail is
// that of its kind. The located case is the shape of real fleets: an 11-byte
// name, six readings of short names, and an 8-character location text of
// its own, so every source has a template (a pooled signature) of its own.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_checks.hpp"
#include "bench_common.hpp"
#include "brindlecrest_tkcore.h"
#include "codec/base64.hpp"
#include "fusion/decompose.hpp"
#include "fusion/decoder.hpp"
#include "fusion/packet.hpp"
#include "fusion/state.hpp"
#include "service/context_cache.hpp"

namespace {

const uint8_t* u8(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

size_t resident_bytes() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<size_t>(resident) * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

using bench::head;
using bench::named_text;
using bench::signature;
using bench::values_of;

void fill(bc::fusion::FusionState& state, uint32_t sources, int templates) {
  auto table = state.lock();
  std::string vals[6];
  for (int t = 0; t < templates; ++t) {
    const std::string sig = signature(t);
    for (uint32_t aid = 1; aid <= sources; ++aid) {
      values_of(aid, vals);
      const std::string_view views[] = {vals[0], vals[1], vals[2], vals[3], vals[4], vals[5]};
      bc::fusion::fusion_register_full(*table, aid, 24 + static_cast<uint32_t>(t), sig, views);
    }
  }
}

// Bytes of resident memory per source, and what is left once the context is dropped.
void BM_MemoryPerSource(benchmark::State& state) {
  const auto sources = static_cast<uint32_t>(state.range(0));
  const int templates = static_cast<int>(state.range(1));
  double per_source = 0, left = 0;
  for (auto _ : state) {
    ::malloc_trim(0);
    const size_t before = resident_bytes();
    auto context = std::make_shared<bc::fusion::FusionState>();
    fill(*context, sources, templates);
    const size_t filled = resident_bytes();
    if (!bench::answers(state, context->lock()->size() == sources, "sources missing")) return;
    context.reset();
    ::malloc_trim(0);
    const size_t after = resident_bytes();
    per_source = static_cast<double>(filled - before) / sources;
    left = static_cast<double>(after > before ? after - before : 0) / sources;
  }
  state.counters["bytes_per_source"] = per_source;
  state.counters["left_after_drop"] = left;
}
BENCHMARK(BM_MemoryPerSource)->Args({1000000, 1})->Args({1000000, 3})->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_MemoryPerSource)->Name("BM_MemoryPerSource10M")->Args({10000000, 1})->Iterations(1)->Unit(benchmark::kSecond);

// A fake clock that the drop step moves past the idle limit.
std::atomic<uint64_t> g_now{2000000000};
uint64_t fake_clock() { return g_now.load(); }

// Run requests for n sources onto a fresh context: resident bytes per
// source, and what is left once the cache has dropped the context. The
// second argument: 0 one shared name, 1 a name each, 2 a name and a
// location each with six readings.
void BM_MemoryPerNamedSource(benchmark::State& state) {
  const auto sources = static_cast<uint32_t>(state.range(0));
  const bool distinct = state.range(1) != 0;
  const bool located = state.range(1) == 2;
  double per_source = 0, left = 0;
  size_t signature_bytes = 0;
  bc::service::context_set_clock(fake_clock);
  for (auto _ : state) {
    static uint64_t next_ctx = uint64_t{9} << 40;
    const uint64_t ctx = ++next_ctx;
    const std::string prefix = "{\"ctx_id\":" + std::to_string(ctx) + ",\"src_aid\":";
    std::vector<uint8_t> out(1 << 12);
    std::string vals[6], request;
    ::malloc_trim(0);
    const size_t before = resident_bytes();
    for (uint32_t aid = 1; aid <= sources; ++aid) {
      values_of(aid, vals);
      const std::string text =
          located ? bench::located_text(aid, bench::location_of(aid)) : named_text(aid, distinct, vals);
      request = prefix + std::to_string(aid) + ",\"raw_input\":\"" + text + "\"}";
      if (bc_fusion_run_json_v1(u8(request), request.size(), out.data(), out.size()) <= 0 || out[0] == '{') {
        state.SkipWithError("a run request failed");
        break;
      }
      if (aid == 1) {
        std::string sig;
        bc::fusion::DecomposedInput parts;
        bc::fusion::decompose_raw_input(text, sig, parts);
        signature_bytes = sig.size();
      }
    }
    const size_t filled = resident_bytes();
    // An hour and more later, a request on another context drops this one.
    g_now += bc::service::kIdleLimitSeconds + 1;
    bc::service::context_get(ctx + (uint64_t{1} << 39));
    ::malloc_trim(0);
    const size_t after = resident_bytes();
    per_source = static_cast<double>(filled - before) / sources;
    left = static_cast<double>(after > before ? after - before : 0) / sources;
  }
  bc::service::context_set_clock(nullptr);
  state.counters["bytes_per_source"] = per_source;
  state.counters["left_after_drop"] = left;
  state.counters["signature_bytes"] = static_cast<double>(signature_bytes);
  state.SetLabel(located    ? "six readings and a location per source"
                 : distinct ? "a name per source"
                            : "one shared name");
}
BENCHMARK(BM_MemoryPerNamedSource)
    ->Args({300000, 1})
    ->Args({300000, 0})
    ->Args({300000, 2})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
