// Resident memory per source in one receiving context, and the cost of a
// request on a context of a million sources against one of a thousand.
// Sources are of one device kind: a 110-byte signature shared by all, six
// values of one to three bytes. Real sources name themselves in the head of
// their facts, so each has a signature of its own: the named cases give every
// source an 11-byte name of its own in a 110-byte signature whose tail is
// that of its kind.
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

// The source name of a device kind, padded so its signature is 110 bytes:
// "<name>.1.{TS}|" and three readings of two placeholders each.
std::string head(int kind) {
  std::string name = "env" + std::to_string(kind) + "-";
  name.resize(83, 'x');  // 83 + ".1.{TS}|" + 19 bytes of readings = 110
  return name;
}

std::string signature(int kind) {
  std::string sig = head(kind) + ".1.{TS}|";
  for (const char* r : {"t", "rh", "p"}) sig += std::string(r) + ">\x01:\x01|";
  return sig;
}

// Six values of one to three bytes, different per source.
void values_of(uint32_t aid, std::string (&v)[6]) {
  static const char* const states[] = {"1.C", "1.H", "1.kP", "1.#", "1.V", "1.dBm"};
  for (int i = 0; i < 6; ++i) {
    v[i] = (i % 2 == 0) ? std::string(states[i]).substr(0, 1 + (aid + static_cast<uint32_t>(i)) % 3)
                        : std::to_string((aid * 7 + static_cast<uint32_t>(i)) % 999);
  }
}

// The 11-byte name of a source: its own, or one shared by all.
std::string source_name(uint32_t aid, bool distinct) {
  std::string n = distinct ? std::to_string(aid) : "0";
  return "dev" + std::string(8 - n.size(), '0') + n;
}

// The text fact of a named source: "<name>.1.<ts>|" and three readings whose
// ids make the signature 110 bytes: 11 + ".1.{TS}|" + 76 bytes of ids and
// three times ">\x01:\x01|".
std::string named_text(uint32_t aid, bool distinct, const std::string (&v)[6]) {
  std::string text = source_name(aid, distinct) + ".1.AYvP5WgA|";
  size_t i = 0;
  for (const char* r : {"temperature_inner_sensorx", "humidity_relative_sensorx", "pressure_absolute_sensorxx"}) {
    text += std::string(r) + ">" + v[i] + ":" + v[i + 1] + "|";
    i += 2;
  }
  return text;
}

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

// One template per source from the text of a source named as its own: the
// signature is the decomposer's, so the text's heartbeat finds it.
void fill_named(bc::fusion::FusionState& state, uint32_t sources) {
  auto table = state.lock();
  std::string vals[6], sig, text;
  bc::fusion::DecomposedInput parts;
  for (uint32_t aid = 1; aid <= sources; ++aid) {
    values_of(aid, vals);
    text = named_text(aid, true, vals);  // the values are views of it
    if (!bc::fusion::decompose_raw_input(text, sig, parts)) std::abort();
    bc::fusion::fusion_register_full(*table, aid, 24, sig, parts.values.span());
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
// source, and what is left once the cache has dropped the context.
void BM_MemoryPerNamedSource(benchmark::State& state) {
  const auto sources = static_cast<uint32_t>(state.range(0));
  const bool distinct = state.range(1) != 0;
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
      const std::string text = named_text(aid, distinct, vals);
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
  state.SetLabel(distinct ? "a name per source" : "one shared name");
}
BENCHMARK(BM_MemoryPerNamedSource)->Args({300000, 1})->Args({300000, 0})->Iterations(1)->Unit(benchmark::kSecond);

// Heartbeats for sources drawn at random from a context of n sources: the
// decompress request (range 1 = 0) and the run request (range 1 = 1), on
// sources of one shared signature (range 2 = 0) or named as their own (1).
void BM_RequestAtScale(benchmark::State& state) {
  const auto sources = static_cast<uint32_t>(state.range(0));
  const bool run = state.range(1) != 0;
  const bool named = state.range(2) != 0;
  // One context per size and shape, filled once: repetitions reuse it rather
  // than piling up contexts of a million sources.
  const uint64_t ctx = (uint64_t{1} << 20) + sources * 2 + (named ? 1 : 0);
  static std::vector<uint64_t> filled;
  if (std::find(filled.begin(), filled.end(), ctx) == filled.end()) {
    if (named) {
      fill_named(*bc::service::context_get(ctx), sources);
    } else {
      fill(*bc::service::context_get(ctx), sources, 1);
    }
    filled.push_back(ctx);
  }
  const std::string sig = signature(0);
  std::mt19937 rng(5);
  std::vector<std::string> requests;
  std::string vals[6];
  for (int i = 0; i < 4096; ++i) {
    const uint32_t aid = 1 + static_cast<uint32_t>(rng() % sources);
    if (run) {
      // The text whose decomposition is the stored template: a heartbeat.
      values_of(aid, vals);
      std::string text = head(0) + ".1.AYvP5WgA|";
      size_t v = 0;
      for (const char* r : {"t", "rh", "p"}) {
        text += std::string(r) + ">" + vals[v] + ":" + vals[v + 1] + "|";
        v += 2;
      }
      if (named) text = named_text(aid, true, vals);
      requests.push_back("{\"ctx_id\":" + std::to_string(ctx) + ",\"src_aid\":" + std::to_string(aid) +
                         ",\"raw_input\":\"" + text + "\"}");
    } else {
      std::string packet;
      bc::fusion::packet_build(packet, 127, aid, 24, "AYvP5WgA", "");
      std::string b64;
      bc::codec::base64_std_append(b64, packet);
      requests.push_back("{\"ctx_id\":" + std::to_string(ctx) + ",\"packet_b64\":\"" + b64 + "\"}");
    }
  }
  std::vector<uint8_t> out(1 << 14);
  const std::string& first = requests[0];
  const int32_t answered = run ? bc_fusion_run_json_v1(u8(first), first.size(), out.data(), out.size())
                               : bc_fusion_decompress_json_v1(u8(first), first.size(), out.data(), out.size());
  if (!bench::answers(state, run ? bench::is_packet(answered, out.data(), 127) : bench::is_fact(answered, out.data()),
                      "no heartbeat answer"))
    return;
  size_t i = 0, failed = 0;
  for (auto _ : state) {
    const std::string& r = requests[i++ % requests.size()];
    const int32_t n = run ? bc_fusion_run_json_v1(u8(r), r.size(), out.data(), out.size())
                          : bc_fusion_decompress_json_v1(u8(r), r.size(), out.data(), out.size());
    // Every answer must be a heartbeat (run) or a fact object (decompress).
    if (n <= 0 || (run ? out[0] != 127 : std::string_view(reinterpret_cast<char*>(out.data()), 9) != "{\"__packe")) ++failed;
  }
  state.counters["failed"] = static_cast<double>(failed);
  state.SetLabel(std::string(run ? "run request" : "decompress request") + (named ? ", a name per source" : ""));
}
BENCHMARK(BM_RequestAtScale)->ArgsProduct({{1000, 1000000}, {0, 1}, {0, 1}});

}  // namespace
