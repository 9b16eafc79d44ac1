// Codec throughput: CRCs at packet-like and bulk sizes, base62 both ways.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench_checks.hpp"
#include "codec/base62.hpp"
#include "codec/base64.hpp"
#include "codec/crc.hpp"

namespace {

// Deterministic filler whose byte i is (i * 131 + 7) mod 256, e.g. 7, 138, 13 for i = 0, 1, 2, so
// the checksum loops never see a constant run.
std::vector<uint8_t> data_of(size_t n) {
  std::vector<uint8_t> d(n);
  for (size_t i = 0; i < n; ++i) d[i] = static_cast<uint8_t>(i * 131 + 7);
  return d;
}

// range(0) is the input length in bytes; SetBytesProcessed turns the per-iteration time into
// throughput over the 16, 64 and 1024 byte cases registered below.
void BM_Crc16(benchmark::State& state) {
  const auto d = data_of(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(bc::codec::crc16(d.data(), d.size(), 0x1021, 0xFFFF));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Crc16)->Arg(16)->Arg(64)->Arg(1024);

// Same loop as BM_Crc16 with polynomial 0x8005 and initial value 0, so the two parameter sets can
// be compared at 16 and 1024 bytes.
void BM_Crc16OtherPoly(benchmark::State& state) {
  const auto d = data_of(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(bc::codec::crc16(d.data(), d.size(), 0x8005, 0));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Crc16OtherPoly)->Arg(16)->Arg(1024);

void BM_Crc8(benchmark::State& state) {
  const auto d = data_of(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(bc::codec::crc8(d.data(), d.size(), 0x07, 0));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Crc8)->Arg(16)->Arg(64)->Arg(1024);

// The value starts at the largest int64, which needs 11 base62 digits (62^10 ≈ 8.4e17 < 9.2e18 <
// 62^11), and falls by 7919 each round so every call formats a different number.
void BM_Base62Encode(benchmark::State& state) {
  int64_t v = 9223372036854775807;
  char buf[12];
  for (auto _ : state) {
    benchmark::DoNotOptimize(bc::codec::base62_format(v, buf));
    v -= 7919;
  }
}
BENCHMARK(BM_Base62Encode);

void BM_Base62Decode(benchmark::State& state) {
  // Fails the case before timing if the text does not parse, so the loop never times a rejection
  // path.
  if (!bench::answers(state, bc::codec::base62_parse_wrapping("aZl8N0y58M7").has_value(), "no number")) return;
  for (auto _ : state) benchmark::DoNotOptimize(bc::codec::base62_parse_wrapping("aZl8N0y58M7"));
}
BENCHMARK(BM_Base62Decode);

// 1024 filler bytes encode to 1368 characters (4 × ceil(1024 / 3)); decode appends, so out is
// cleared each round to keep its size fixed.
void BM_Base64StdDecode(benchmark::State& state) {
  std::string text;
  const auto d = data_of(1024);
  bc::codec::base64_std_append(text, std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
  std::string out;
  if (!bench::answers(state, bc::codec::base64_std_decode_append(out, text), "not decoded")) return;
  for (auto _ : state) {
    out.clear();
    benchmark::DoNotOptimize(bc::codec::base64_std_decode_append(out, text));
  }
  // Throughput is counted over the encoded text, not the 1024 decoded bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Base64StdDecode);

}  // namespace
