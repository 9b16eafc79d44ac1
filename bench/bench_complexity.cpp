// Cost against input size for every entry point that takes outside bytes, from
// 1 KB to 1 MB, with Google Benchmark's complexity fit: each family must fit
// O(N) (or N log N), never N^2. The inputs are the shapes that once cost
// quadratic time: many keys, long digit runs in units, placeholder bytes in
// stored values.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench_checks.hpp"
#include "bench_common.hpp"
#include "brindlecrest_tkcore.h"
#include "codec/base64.hpp"
#include "fusion/packet.hpp"
#include "fusion/state.hpp"
#include "registry/registry.hpp"

namespace {

constexpr int64_t kMin = 1 << 10, kMax = 1 << 20;

const uint8_t* u8(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

std::vector<uint8_t>& out_buffer() {
  static std::vector<uint8_t> b(8 << 20);
  return b;
}

bool answered(int32_t n) { return n > 0; }
bool answered(bool ok) { return ok; }

// Times fn(input) once its first answer showed that the input is taken
// (malformed parts inside it aside): a rejection would time the early exit.
template <class Fn, class Check>
void run_sized(benchmark::State& state, const std::string& input, Fn&& fn, Check&& check) {
  if (!bench::answers(state, check(fn(input)), "input rejected")) return;
  for (auto _ : state) benchmark::DoNotOptimize(fn(input));
  state.SetComplexityN(static_cast<int64_t>(input.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(input.size()));
}

template <class Fn>
void run_sized(benchmark::State& state, const std::string& input, Fn&& fn) {
  run_sized(state, input, fn, [](auto result) { return answered(result); });
}

// `{"ctx_id":..,<fields>,"k0":0,"k1":0,...}` grown to n bytes with distinct
// unknown keys, the shape whose repeated-key check was quadratic.
std::string many_keys(const std::string& fields, size_t n) {
  std::string r = "{\"ctx_id\":77," + fields;
  for (size_t i = 0; r.size() + 16 < n; ++i) r += ",\"k" + std::to_string(i) + "\":0";
  return r + "}";
}

void BM_RunRequestManyKeys(benchmark::State& state) {
  const std::string req = many_keys("\"raw_input\":\"a.AYvP5WgA|t>OK.C:1|\"", static_cast<size_t>(state.range(0)));
  run_sized(
      state, req,
      [](const std::string& r) {
        return bc_fusion_run_json_v1(u8(r), r.size(), out_buffer().data(), out_buffer().size());
      },
      [](int32_t n) { return n > 0 && out_buffer()[0] != '{'; });
}
BENCHMARK(BM_RunRequestManyKeys)->RangeMultiplier(4)->Range(kMin, kMax)->Complexity();

void BM_DecompressRequestManyKeys(benchmark::State& state) {
  // The heartbeat is for source 7, template 24: registered first, so the
  // request is answered with a fact rather than an error.
  std::string full, b64;
  bc::fusion::packet_build(full, 63, 7, 24, "AYvP5WgA", "a.AYvP5WgA|t>OK.C:1|");
  bc::codec::base64_std_append(b64, full);
  const std::string known = "{\"ctx_id\":77,\"packet_b64\":\"" + b64 + "\"}";
  bc_fusion_decompress_json_v1(u8(known), known.size(), out_buffer().data(), out_buffer().size());
  const std::string req = many_keys("\"packet_b64\":\"fwEAAAAHGAGLz+WPEABAMw==\"", static_cast<size_t>(state.range(0)));
  run_sized(
      state, req,
      [](const std::string& r) {
        return bc_fusion_decompress_json_v1(u8(r), r.size(), out_buffer().data(), out_buffer().size());
      },
      [](int32_t n) { return bench::is_fact(n, out_buffer().data()); });
}
BENCHMARK(BM_DecompressRequestManyKeys)->RangeMultiplier(4)->Range(kMin, kMax)->Complexity();

// A one-reading binary fact whose unit is n bytes of: digits (0), letters (1),
// digits then letters (2), digits then letters under a compressor with unit
// aliases (3).
std::string unit_of(int kind, size_t n) {
  switch (kind) {
    case 0: return std::string(n, '7');
    case 1: return std::string(n, 'x');
    default: return std::string(n / 2, '7') + std::string(n - n / 2, 'k');
  }
}

std::string fact_with_readings(const std::vector<std::string>& units) {
  std::string f;
  bench::put_str(f, "n");
  bench::put_str(f, "OK");
  bench::put_f64(f, 1700000000.0);
  bench::put_u32(f, static_cast<uint32_t>(units.size()));
  for (const std::string& u : units) {
    bench::put_str(f, "t");
    bench::put_str(f, "OK");
    bench::put_f64(f, 21.5);
    bench::put_str(f, u);
  }
  for (int i = 0; i < 3; ++i) bench::put_u32(f, 0xFFFFFFFF);
  return f;
}

uint64_t compressor(bool aliases) {
  const std::string config = aliases ? bench::config_with_aliases() : std::string(13, '\0');
  return bc_compressor_create_v1(u8(config), config.size());
}

void BM_CompressLongUnit(benchmark::State& state, int kind) {
  const uint64_t c = compressor(kind == 3);
  const std::string fact = fact_with_readings({unit_of(kind, static_cast<size_t>(state.range(0)))});
  run_sized(state, fact, [c](const std::string& f) {
    return bc_compress_fact_v1(c, u8(f), f.size(), out_buffer().data(), out_buffer().size());
  });
  bc_compressor_free_v1(c);
}
BENCHMARK_CAPTURE(BM_CompressLongUnit, digits, 0)->RangeMultiplier(4)->Range(kMin, kMax)->Complexity();
BENCHMARK_CAPTURE(BM_CompressLongUnit, letters, 1)->RangeMultiplier(4)->Range(kMin, kMax)->Complexity();
BENCHMARK_CAPTURE(BM_CompressLongUnit, mixed, 2)->RangeMultiplier(4)->Range(kMin, kMax)->Complexity();
BENCHMARK_CAPTURE(BM_CompressLongUnit, mixed_aliases, 3)->RangeMultiplier(4)->Range(kMin, kMax)->Complexity();

void BM_CompressManyReadings(benchmark::State& state) {
  const uint64_t c = compressor(true);
  const std::vector<std::string> units(static_cast<size_t>(state.range(0)) / 40, "Cel");
  const std::string fact = fact_with_readings(units);
  run_sized(state, fact, [c](const std::string& f) {
    return bc_compress_fact_v1(c, u8(f), f.size(), out_buffer().data(), out_buffer().size());
  });
  bc_compressor_free_v1(c);
}
BENCHMARK(BM_CompressManyReadings)->RangeMultiplier(4)->Range(kMin, kMax)->Complexity();

// A heartbeat rebuilt from stored values that each hold the placeholder byte,
// so every value lands inside the one before it.
void BM_RebuildPlaceholderValues(benchmark::State& state) {
  const size_t values = static_cast<size_t>(state.range(0)) / 16;
  std::string sig = "h.{TS}|";
  for (size_t i = 0; i < values; ++i) sig += "r>\x01|";
  std::string seed;
  bench::put_u32(seed, 1);
  bench::put_u32(seed, 1);
  bench::put_u32(seed, 24);
  bench::put_str(seed, sig);
  bench::put_u32(seed, static_cast<uint32_t>(values));
  for (size_t i = 0; i < values; ++i) bench::put_str(seed, std::string("v\x01w", 3));
  const uint64_t h = bc_fusion_state_create_v1();
  if (!bench::answers(state, bc_fusion_state_seed_v1(h, u8(seed), seed.size()) == 1, "not seeded")) {
    bc_fusion_state_free_v1(h);
    return;
  }
  std::string rec;
  bench::put_u32(rec, 1);
  rec.push_back(static_cast<char>(127));
  bench::put_u32(rec, 24);
  bench::put_str(rec, "AYvP5WgB");
  bench::put_str(rec, "");
  const auto receive = [&] {
    return bc_fusion_state_receive_apply_v1(h, u8(rec), rec.size(), out_buffer().data(), out_buffer().size());
  };
  if (bench::answers(state, receive() > 0, "no rebuilt text"))
    for (auto _ : state) benchmark::DoNotOptimize(receive());
  state.SetComplexityN(static_cast<int64_t>(sig.size() + seed.size()));
  bc_fusion_state_free_v1(h);
}
BENCHMARK(BM_RebuildPlaceholderValues)->RangeMultiplier(4)->Range(kMin, kMax)->Complexity();

// A batch of n bytes of six-reading records, half of them malformed.
void BM_BatchManyRecords(benchmark::State& state) {
  const uint64_t c = compressor(true);
  const std::string good = bench::six_reading_fact();
  std::string batch;
  bench::put_u64(batch, c);
  bench::put_u64(batch, 88);
  const size_t count_at = batch.size();
  bench::put_u32(batch, 0);
  bench::put_str(batch, "");
  uint32_t count = 0;
  while (batch.size() < static_cast<size_t>(state.range(0))) {
    bench::put_u32(batch, 1000 + count % 64);
    batch.push_back(0);
    bench::put_str(batch, count % 2 ? good : good.substr(0, 40));
    ++count;
  }
  for (int s = 0; s < 4; ++s) batch[count_at + static_cast<size_t>(s)] = static_cast<char>(count >> (24 - 8 * s));
  run_sized(state, batch, [](const std::string& b) {
    return bc_pipeline_batch_v1(u8(b), b.size(), out_buffer().data(), out_buffer().size());
  });
  bc_compressor_free_v1(c);
}
BENCHMARK(BM_BatchManyRecords)->RangeMultiplier(4)->Range(kMin, kMax)->Complexity();

// A registry file of n bytes: many templates, a few values each.
void BM_RegistryFileManyTemplates(benchmark::State& state) {
  std::string doc = "{\"aid\":\"5\",\"templates\":{";
  for (uint32_t t = 24; doc.size() < static_cast<size_t>(state.range(0)); ++t) {
    if (t > 24) doc += ",";
    doc += "\"" + std::to_string(t) + "\":{\"sig\":\"s" + std::to_string(t) +
           ".{TS}|a>\\u0001:\\u0001|\",\"last_vals_bin\":[\"T0suQw==\",\"eUc=\"]}";
  }
  doc += "}}";
  run_sized(state, doc, [](const std::string& d) {
    bc::fusion::SourceTable table;
    bc::fusion::SourceState src(table.signatures());
    return bc::registry::registry_parse(d, src);
  });
}
BENCHMARK(BM_RegistryFileManyTemplates)->RangeMultiplier(4)->Range(kMin, kMax)->Complexity();

}  // namespace
