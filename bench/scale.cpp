// What a request costs on a context of a million sources against one of a
// thousand: heartbeats of sources drawn at random, through the run request
// (sender) and the decompress request (receiver), for sources named as their
// own (an 11-byte name, a 110-byte signature, six short values), for sources
// of one shared 83-byte head, and for sources with a template of their own
// (six readings and a location text of their own). Contexts are filled
// through requests as a user's would be. Rounds alternate the two sizes, so
// the machine's drift falls on both alike; the ratio is the median of the
// rounds' ratios.
//
// Then the decompress request on contexts of the same number of sources
// (--template-sources, 300,000) holding 3, 300, 3,000, 30,000 or 300,000
// distinct templates (sources share a location text, so a template, in
// groups), heartbeats of every source once in a random order (--drawn N:
// N sources drawn at random instead), rounds alternating the five contexts;
// the ratio is each count's cost over the cost at 3. With every source
// drawn, every template is in use and nothing of a packet's source stays in
// the cache from one request to its next. Every answer is checked.
//
//   build/bench/bc_scale [--requests N] [--rounds N] [--large N] [--template-sources N] [--drawn N]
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

enum class Shape { Named, SharedHead, OwnTemplate };

// The text of source aid in a context of `templates` distinct templates (for
// OwnTemplate; 0: one per source).
std::string text_of(uint32_t aid, Shape shape, uint32_t templates = 0) {
  std::string v[6];
  bench::values_of(aid, v);
  if (shape == Shape::Named) return bench::named_text(aid, true, v);
  if (shape == Shape::OwnTemplate) return bench::located_text(aid, bench::location_of(templates == 0 ? aid : aid % templates));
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

// A sender and a receiver context of n sources, and `count` heartbeat
// requests to each for sources drawn at random (count 0: every source once,
// in a random order). Each decompress request is answered once here and
// checked: the source's name and location.
Requests fill(uint32_t n, Shape shape, uint32_t templates = 0, uint32_t count = 4096) {
  const uint64_t sender = ++g_ctx, receiver = ++g_ctx;
  std::vector<uint8_t> out(1 << 14);
  auto run = [&](uint32_t aid) {
    return "{\"ctx_id\":" + std::to_string(sender) + ",\"src_aid\":" + std::to_string(aid) + ",\"raw_input\":\"" +
           text_of(aid, shape, templates) + "\"}";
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
  std::vector<uint32_t> order;
  if (count == 0) {
    for (uint32_t aid = 1; aid <= n; ++aid) order.push_back(aid);
    std::shuffle(order.begin(), order.end(), rng);
  } else {
    for (uint32_t i = 0; i < count; ++i) order.push_back(1 + static_cast<uint32_t>(rng() % n));
  }
  for (const uint32_t aid : order) {
    q.run.push_back(run(aid));
    const int32_t k = bc_fusion_run_json_v1(u8(q.run.back()), q.run.back().size(), out.data(), out.size());
    must(k > 0 && out[0] == 127, "a repeat is not a heartbeat");
    q.decompress.push_back(decompress(k));
    const std::string& d = q.decompress.back();
    const int32_t m = bc_fusion_decompress_json_v1(u8(d), d.size(), out.data(), out.size());
    const std::string_view answer(reinterpret_cast<const char*>(out.data()), m > 0 ? static_cast<size_t>(m) : 0);
    must(answer.find("\"id\":\"" + bench::source_name(aid, true) + "\"") != std::string_view::npos ||
             shape == Shape::SharedHead,
         "an answer names another source");
    if (shape == Shape::OwnTemplate) {
      const std::string location = bench::location_of(templates == 0 ? aid : aid % templates);
      must(answer.find("\"geohash\":\"" + location + "\"") != std::string_view::npos &&
               answer.find("\"s6_id\":\"rssi\"") != std::string_view::npos,
           "an answer lacks its location or readings");
    }
  }
  // Timed in another order than the one answered here, so what the first
  // answers of a template built (its plan) does not lie in the order it is
  // asked for.
  std::vector<size_t> permutation(q.run.size());
  for (size_t i = 0; i < permutation.size(); ++i) permutation[i] = i;
  std::shuffle(permutation.begin(), permutation.end(), rng);
  Requests shuffled;
  for (const size_t i : permutation) {
    shuffled.run.push_back(q.run[i]);  // copies: the texts lie in the order they are read
    shuffled.decompress.push_back(q.decompress[i]);
  }
  return shuffled;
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
      "usage: bc_scale [--requests N] [--rounds N] [--large N] [--template-sources N] [--drawn N]\n"
      "\n"
      "Heartbeat run and decompress requests on contexts of 1,000 and of N sources\n"
      "(--large, default 1000000), named sources, sources of one shared head and\n"
      "sources of a template each; N requests per measurement (default 200000),\n"
      "rounds (default 9) alternating the sizes; prints medians and the median\n"
      "ratio of the rounds. Then decompress requests on contexts of N sources\n"
      "(--template-sources, default 300000) holding 3 to 300,000 templates,\n"
      "heartbeats of every source in a random order (--drawn N: N sources drawn\n"
      "at random instead).");
}

}  // namespace

int main(int argc, char** argv) {
  long requests = 200000, rounds = 9, large = 1000000, template_sources = 300000, drawn = 0;
  if (const int status = bench::read_counts(argc, argv,
                                            {{"--requests", &requests},
                                             {"--rounds", &rounds},
                                             {"--large", &large},
                                             {"--template-sources", &template_sources},
                                             {"--drawn", &drawn}},
                                            usage);
      status >= 0)
    return status;

  std::printf("heartbeats of sources drawn at random; medians of %ld rounds alternating 1,000 and %ld sources\n\n",
              rounds, large);
  std::printf("| sources | request | 1,000 sources, ns | %ld sources, ns | ratio |\n|---|---|---:|---:|---:|\n", large);
  for (const Shape shape : {Shape::Named, Shape::SharedHead, Shape::OwnTemplate}) {
    const Requests small = fill(1000, shape), big = fill(static_cast<uint32_t>(large), shape);
    for (const bool run : {true, false}) {
      std::vector<double> a, b, ratio;
      for (long r = 0; r < rounds; ++r) {
        a.push_back(time_ns(run ? small.run : small.decompress, run, static_cast<size_t>(requests)));
        b.push_back(time_ns(run ? big.run : big.decompress, run, static_cast<size_t>(requests)));
        ratio.push_back(b.back() / a.back());
      }
      static const char* const kNames[] = {"a name each", "one shared head", "a template each"};
      std::printf("| %s | %s | %.0f | %.0f | %.2fx |\n", kNames[static_cast<int>(shape)],
                  run ? "run" : "decompress", bench::median(a), bench::median(b), bench::median(ratio));
    }
  }

  // The decompress request against the number of distinct templates.
  const auto n = static_cast<uint32_t>(template_sources);
  std::vector<uint32_t> counts;
  for (const uint32_t t : {3u, 300u, 3000u, 30000u, 300000u})
    if (t <= n) counts.push_back(t);
  std::vector<Requests> contexts;
  for (const uint32_t t : counts) contexts.push_back(fill(n, Shape::OwnTemplate, t, static_cast<uint32_t>(drawn)));
  std::vector<std::vector<double>> ns(counts.size()), ratio(counts.size());
  for (long r = 0; r < rounds; ++r) {
    for (size_t c = 0; c < counts.size(); ++c)
      ns[c].push_back(time_ns(contexts[c].decompress, false, static_cast<size_t>(requests)));
    for (size_t c = 0; c < counts.size(); ++c) ratio[c].push_back(ns[c].back() / ns[0].back());
  }
  if (drawn == 0)
    std::printf("\ndecompress requests (heartbeats of every source, in a random order) on contexts of %u sources\n", n);
  else
    std::printf("\ndecompress requests (heartbeats of %ld sources drawn at random) on contexts of %u sources\n", drawn,
                n);
  std::printf("of six readings and a location text, sources sharing a location in groups; medians of %ld rounds\n\n",
              rounds);
  std::printf("| distinct templates | ns a request | vs 3 templates |\n|---:|---:|---:|\n");
  for (size_t c = 0; c < counts.size(); ++c)
    std::printf("| %u | %.0f | %.2fx |\n", counts[c], bench::median(ns[c]), bench::median(ratio[c]));
  return 0;
}
