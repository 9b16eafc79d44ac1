// Fact compression and the pipeline batch.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>

#include "bench_checks.hpp"
#include "bench_common.hpp"
#include "brindlecrest_tkcore.h"

namespace {

const uint8_t* u8(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Five readings with mixed-case statuses and several units, then trailing fields ("r1",
// 0xFFFFFFFF, "hi") laid out differently from the three 0xFFFFFFFF words that end
// six_reading_fact.
std::string five_readings_with_trailers() {
  std::string f;
  bench::put_str(f, "node7");
  bench::put_str(f, "OK");
  bench::put_f64(f, 1700000000.5);
  bench::put_u32(f, 5);
  struct R {
    const char *id, *st;
    double v;
    const char* u;
  } rs[] = {{"t1", "OK", 21.456, "Cel"}, {"p1", "ok", 101.325, "kPa"}, {"f1", "WARN", 3.0, "100ms"},
            {"x", "OK", -0.004, "unknown"}, {"q", "err", 2.5, "m/s2"}};
  for (const auto& r : rs) {
    bench::put_str(f, r.id);
    bench::put_str(f, r.st);
    bench::put_f64(f, r.v);
    bench::put_str(f, r.u);
  }
  bench::put_str(f, "r1");
  bench::put_u32(f, 0xFFFFFFFF);
  bench::put_str(f, "hi");
  return f;
}

// range(0) picks the fact: 0 the five-reading one, 1 the six-reading one. The check does not
// return early, so the compressor handle is freed on both paths.
void BM_CompressFact(benchmark::State& state) {
  const std::string config = bench::config_with_aliases();
  const uint64_t h = bc_compressor_create_v1(u8(config), config.size());
  const std::string f = state.range(0) ? bench::six_reading_fact() : five_readings_with_trailers();
  uint8_t out[512];
  if (bench::answers(state, bc_compress_fact_v1(h, u8(f), f.size(), out, sizeof out) > 0, "no text fact")) {
    for (auto _ : state) benchmark::DoNotOptimize(bc_compress_fact_v1(h, u8(f), f.size(), out, sizeof out));
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(state.range(0) ? "6 readings" : "5 readings");
  bc_compressor_free_v1(h);
}
BENCHMARK(BM_CompressFact)->Arg(0)->Arg(1);

// 256 facts from 64 sources whose values mostly repeat, so heartbeats and
// diffs dominate; without and with a registry root.
void BM_PipelineBatch(benchmark::State& state) {
  const std::string config = bench::config_with_aliases();
  const uint64_t h = bc_compressor_create_v1(u8(config), config.size());
  std::string root;
  if (state.range(0)) {
    // The registry case works in a fresh temporary directory, removed with everything in it at the
    // end of the case.
    char tmpl[] = "/tmp/bc_bench_XXXXXX";
    root = ::mkdtemp(tmpl);
  }
  std::mt19937 rng(1);
  std::vector<std::string> batches;
  for (int b = 0; b < 8; ++b) {
    std::string req;
    bench::put_u64(req, h);
    // Context 3000 or 3001, so the memory-only and registry cases keep separate state.
    bench::put_u64(req, 3000 + static_cast<uint64_t>(state.range(0)));
    bench::put_u32(req, 256);
    bench::put_str(req, root);
    for (int i = 0; i < 256; ++i) {
      // rng() % 10 == 0 holds for about one fact in ten, which then carries t1 = 22.0 instead of
      // 21.5.
      const double t1 = 21.5 + ((rng() % 10) == 0 ? 0.5 : 0.0);  // one in ten facts changes
      // Timestamps advance 4 seconds per batch and 1 second per 64 records within it (i / 64 is 0
      // to 3).
      const std::string f = bench::six_reading_fact(t1, 1700000000.0 + b * 4 + i / 64);
      // Source ids run 100 to 163, so each of the 64 sources sends four facts per batch.
      bench::put_u32(req, static_cast<uint32_t>(100 + i % 64));
      req.push_back(0);
      bench::put_str(req, f);
    }
    batches.push_back(std::move(req));
  }
  std::vector<uint8_t> out(1 << 20);
  // Each batch once, so the timed rounds see the steady state they measure.
  bool ok = true;
  // The && stops running batches after the first response in which any record lacks a packet.
  for (const std::string& r : batches) ok = ok && bench::all_packets(bc_pipeline_batch_v1(u8(r), r.size(), out.data(), out.size()), out.data());
  size_t k = 0;
  if (bench::answers(state, ok, "no batch response")) {
    for (auto _ : state) {
      // Cycles through the eight prepared batches in order.
      const std::string& r = batches[k++ % batches.size()];
      benchmark::DoNotOptimize(bc_pipeline_batch_v1(u8(r), r.size(), out.data(), out.size()));
    }
  }
  // Each timed call carries 256 records.
  state.SetItemsProcessed(state.iterations() * 256);
  state.SetLabel(state.range(0) ? "registry root" : "memory only");
  bc_compressor_free_v1(h);
  if (!root.empty()) std::filesystem::remove_all(root);
}
BENCHMARK(BM_PipelineBatch)->Arg(0)->Arg(1);

}  // namespace
