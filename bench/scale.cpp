// What a request costs on a context of a million sources against one of a
// thousand: heartbeats of sources drawn at random, through the run request
// (sender) and the decompress request (receiver), for sources named as their
// own (an 11-byte name, a 110-byte signature, six short values) and for
// sources of one shared 83-byte head. Contexts are filled through requests as
// a user's would be. Rounds alternate the two sizes, so the machine's drift
// falls on both alike; the ratio is the median of the rounds' ratios. Every
// answer is checked.
//
//   build/bench/bc_scale [--requests N] [--rounds N] [--large N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "bench_common.hpp"
#include "brindlecrest_tkcore.h"
#include "codec/base64.hpp"

namespace {

const uint8_t* u8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

uint64_t g_ctx = uint64_t{11} << 40;

// The text of source aid: named as its own, or under the shared head.
std::string text_of(uint32_t aid, bool named) {
  std::string v[6];
  bench::values_of(aid, v);
  if (named) return bench::named_text(aid, true, v);
  std::string t = bench::head(0) + ".1.AYvP5WgA|";
  size_t i = 0;
  for (const char* r : {"t", "rh", "p"}) {
    t += std::string(r) + ">" + v[i] + ":" + v[i + 1] + "|";
    i += 2;
  }
  return t;
}

struct Requests {
  std::vector<std::string> run, decompress;  // heartbeats, in the same random order
};

// A sender and a receiver context of n sources, and 4,096 heartbeat requests
// to each for sources drawn at random.
Requests fill(uint32_t n, bool named) {
  const uint64_t sender = ++g_ctx, receiver = ++g_ctx;
  std::vector<uint8_t> out(1 << 14);
  auto run = [&](uint32_t aid) {
    return "{\"ctx_id\":" + std::to_string(sender) + ",\"src_aid\":" + std::to_string(aid) + ",\"raw_input\":\"" +
           text_of(aid, named) + "\"}";
  };
  auto decompress = [&](int32_t k) {
    std::string r = "{\"ctx_id\":" + std::to_string(receiver) + ",\"packet_b64\":\"";
    bc::codec::base64_std_append(r, std::string_view(reinterpret_cast<const char*>(out.data()), size_t(k)));
    return r + "\"}";
  };
  auto must = [](bool ok, const char* what) {
    if (!ok) {
      std::fprintf(stderr, "bc_scale: %s\n", what);
      std::exit(1);
    }
  };
  for (uint32_t aid = 1; aid <= n; ++aid) {
    const std::string r = run(aid);
    const int32_t k = bc_fusion_run_json_v1(u8(r), r.size(), out.data(), out.size());
    must(k > 0 && out[0] == 0x3f, "a first packet is not full");
    const std::string d = decompress(k);
    must(bc_fusion_decompress_json_v1(u8(d), d.size(), out.data(), out.size()) > 0 && out[0] == '{' &&
             std::string_view(reinterpret_cast<const char*>(out.data()), 20).find("error") == std::string_view::npos,
         "a full packet was not taken");
  }
  Requests q;
  std::mt19937 rng(5);
  for (int i = 0; i < 4096; ++i) {
    const uint32_t aid = 1 + static_cast<uint32_t>(rng() % n);
    q.run.push_back(run(aid));
    const int32_t k = bc_fusion_run_json_v1(u8(q.run.back()), q.run.back().size(), out.data(), out.size());
    must(k > 0 && out[0] == 127, "a repeat is not a heartbeat");
    q.decompress.push_back(decompress(k));
  }
  return q;
}

// Nanoseconds a request over n requests cycling through `requests`, after
// one untimed cycle.
double time_ns(const std::vector<std::string>& requests, bool run, size_t n) {
  std::vector<uint8_t> out(1 << 14);
  auto one = [&](const std::string& r) {
    const int32_t k = run ? bc_fusion_run_json_v1(u8(r), r.size(), out.data(), out.size())
                          : bc_fusion_decompress_json_v1(u8(r), r.size(), out.data(), out.size());
    return k > 0 && (run ? out[0] == 127 : std::string_view(reinterpret_cast<const char*>(out.data()), 9) == "{\"__packe");
  };
  for (const std::string& r : requests) one(r);
  size_t bad = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (size_t i = 0; i < n; ++i) bad += one(requests[i % requests.size()]) ? 0 : 1;
  const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
  if (bad != 0) {
    std::fprintf(stderr, "bc_scale: %zu answers are not heartbeats or facts\n", bad);
    std::exit(1);
  }
  return ns / static_cast<double>(n);
}

void usage() {
  std::puts(
      "usage: bc_scale [--requests N] [--rounds N] [--large N]\n"
      "\n"
      "Heartbeat run and decompress requests on contexts of 1,000 and of N sources\n"
      "(--large, default 1000000), named sources and sources of one shared head;\n"
      "N requests per measurement (default 200000), rounds (default 9) alternating\n"
      "the sizes; prints medians and the median ratio of the rounds.");
}

}  // namespace

int main(int argc, char** argv) {
  long requests = 200000, rounds = 9, large = 1000000;
  if (const int status =
          bench::read_counts(argc, argv, {{"--requests", &requests}, {"--rounds", &rounds}, {"--large", &large}}, usage);
      status >= 0)
    return status;

  std::printf("heartbeats of sources drawn at random; medians of %ld rounds alternating 1,000 and %ld sources\n\n",
              rounds, large);
  std::printf("| sources | request | 1,000 sources, ns | %ld sources, ns | ratio |\n|---|---|---:|---:|---:|\n", large);
  for (const bool named : {true, false}) {
    const Requests small = fill(1000, named), big = fill(static_cast<uint32_t>(large), named);
    for (const bool run : {true, false}) {
      std::vector<double> a, b, ratio;
      for (long r = 0; r < rounds; ++r) {
        a.push_back(time_ns(run ? small.run : small.decompress, run, static_cast<size_t>(requests)));
        b.push_back(time_ns(run ? big.run : big.decompress, run, static_cast<size_t>(requests)));
        ratio.push_back(b.back() / a.back());
      }
      std::printf("| %s | %s | %.0f | %.0f | %.2fx |\n", named ? "a name each" : "one shared head",
                  run ? "run" : "decompress", bench::median(a), bench::median(b), bench::median(ratio));
    }
  }
  return 0;
}
