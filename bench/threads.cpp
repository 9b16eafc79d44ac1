// What a second thread adds: requests per second of one thread, of two
// threads on contexts (or state handles) of their own, and of two threads on
// one. Requests are run and decompress requests, state-handle applies, and
// pipeline batches of a few facts (small, so that finding the compressor and
// the context weighs as much as it can). Each thread drives 1,000 sources of its own, no registry. Rounds
// interleave the three set-ups; medians of the rounds and their ratios to one
// thread. Every answer is checked once, outside the timed part.
//
// On a loaded machine two threads seldom get two cores, so the wall-clock
// figure understates what a second thread adds; the CPU time the threads
// consumed tells the cost of sharing apart from the lack of cores: requests
// per CPU-second of two threads against one (1.0 when sharing costs nothing;
// spinning on a lock counts, sleeping in the kernel does not).
//
//   build/bench/bc_threads [--requests N] [--rounds N]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_common.hpp"
#include "brindlecrest_tkcore.h"
#include "codec/base64.hpp"
#include "fusion/decompose.hpp"

namespace {

using Clock = std::chrono::steady_clock;

const uint8_t* u8(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

constexpr uint32_t kSources = 1000;

// Source s of thread t: its own name and aid, six readings; the variant
// changes one value, so alternating variants makes every packet a diff.
uint32_t aid_of(int thread, uint32_t s) { return static_cast<uint32_t>(thread) * 100000 + 1 + s; }

std::string text_of(int thread, uint32_t s, int variant) {
  std::string t = bench::six_reading_text(variant);
  return "n" + std::to_string(aid_of(thread, s)) + t.substr(t.find('.'));
}

std::string run_request(uint64_t ctx, int thread, uint32_t s, int variant) {
  return "{\"ctx_id\":" + std::to_string(ctx) + ",\"src_aid\":" + std::to_string(aid_of(thread, s)) +
         ",\"raw_input\":\"" + text_of(thread, s, variant) + "\"}";
}

std::string apply_record(int thread, uint32_t s, int variant) {
  std::string sig;
  bc::fusion::DecomposedInput p;
  if (!bc::fusion::decompose_raw_input(text_of(thread, s, variant), sig, p)) std::abort();
  std::string r;
  bench::put_u32(r, aid_of(thread, s));
  r.push_back(0);
  bench::put_str(r, sig);
  bench::put_u32(r, static_cast<uint32_t>(p.values.size()));
  for (size_t i = 0; i < p.values.size(); ++i) bench::put_str(r, p.values[i]);
  return r;
}

// Binary facts of four sources a batch; the variant changes one value.
constexpr uint32_t kBatchFacts = 4;
uint64_t g_compressor = 0;

std::string batch_request(uint64_t ctx, int thread, uint32_t first, int variant) {
  std::string r;
  bench::put_u64(r, g_compressor);
  bench::put_u64(r, ctx);
  bench::put_u32(r, kBatchFacts);
  bench::put_u32(r, 0);  // no registry
  for (uint32_t s = first; s < first + kBatchFacts; ++s) {
    bench::put_u32(r, aid_of(thread, s));
    r.push_back(0);
    bench::put_str(r, bench::six_reading_fact(variant == 0 ? 21.456 : 22.5));
  }
  return r;
}

// Every entry of a batch response holds a diff or a heartbeat.
bool batch_gave_diffs(const uint8_t* out, int32_t n) {
  size_t at = 4;
  for (uint32_t i = 0; i < kBatchFacts; ++i) {
    if (at + 4 > static_cast<size_t>(n)) return false;
    const uint32_t len = (uint32_t{out[at]} << 24) | (uint32_t{out[at + 1]} << 16) | (uint32_t{out[at + 2]} << 8) |
                         out[at + 3];
    if (len == 0 || at + 4 + len > static_cast<size_t>(n) || (out[at + 4] != 170 && out[at + 4] != 127))
      return false;
    at += 4 + len;
  }
  return at == static_cast<size_t>(n);
}

enum class Kind { Run, Decompress, StateApply, Batch };

// One thread's work: the requests it cycles through, in an order that keeps
// each source's packets in sequence.
struct Work {
  Kind kind;
  uint64_t handle = 0;  // the state handle (StateApply)
  std::vector<std::string> requests;
};

uint64_t g_ctx = uint64_t{7} << 40;

// Builds thread t's requests on the context (or state handle) `target`.
Work make_work(Kind kind, int thread, uint64_t target) {
  Work w{kind, target, {}};
  std::vector<uint8_t> out(1 << 14);
  if (kind == Kind::Batch) {
    for (int variant : {0, 1})
      for (uint32_t s = 0; s < kSources; s += kBatchFacts)
        w.requests.push_back(batch_request(target, thread, s, variant));
  } else if (kind == Kind::Run) {
    for (int variant : {0, 1})
      for (uint32_t s = 0; s < kSources; ++s) w.requests.push_back(run_request(target, thread, s, variant));
  } else if (kind == Kind::StateApply) {
    for (int variant : {0, 1})
      for (uint32_t s = 0; s < kSources; ++s) w.requests.push_back(apply_record(thread, s, variant));
  } else {
    // Packets from a sender context of this thread: full, then diffs to
    // variant 1 and back to 0; the receiver gets the full packets now and
    // the two diffs, alternating, in the timed loop.
    const uint64_t sender = ++g_ctx;
    std::vector<std::string> packets[3];
    for (int step = 0; step < 3; ++step) {
      for (uint32_t s = 0; s < kSources; ++s) {
        const std::string r = run_request(sender, thread, s, step % 2);
        const int32_t n = bc_fusion_run_json_v1(u8(r), r.size(), out.data(), out.size());
        if (n <= 0 || out[0] == '{') std::abort();
        std::string req = "{\"ctx_id\":" + std::to_string(target) + ",\"packet_b64\":\"";
        bc::codec::base64_std_append(req, std::string_view(reinterpret_cast<const char*>(out.data()), size_t(n)));
        packets[step].push_back(req + "\"}");
      }
    }
    for (const std::string& r : packets[0]) {
      const int32_t n = bc_fusion_decompress_json_v1(u8(r), r.size(), out.data(), out.size());
      if (n <= 0 || std::string_view(reinterpret_cast<const char*>(out.data()), size_t(n)).find("error") != std::string_view::npos)
        std::abort();
    }
    for (int step : {1, 2}) w.requests.insert(w.requests.end(), packets[step].begin(), packets[step].end());
  }
  return w;
}

// Runs n requests of w; false when an answer is not what the kind gives.
bool drive(const Work& w, size_t n, bool check) {
  std::vector<uint8_t> out(BC_APPLY_OUTPUT_BOUND);
  const size_t m = w.requests.size();
  int32_t all = 1;
  for (size_t i = 0; i < n; ++i) {
    const std::string& r = w.requests[i % m];
    int32_t k = 0;
    switch (w.kind) {
      case Kind::Run:
        k = bc_fusion_run_json_v1(u8(r), r.size(), out.data(), out.size());
        if (check && (k <= 0 || (out[0] != 170 && out[0] != 127))) return false;  // a diff or heartbeat
        break;
      case Kind::Decompress:
        k = bc_fusion_decompress_json_v1(u8(r), r.size(), out.data(), out.size());
        if (check && (k <= 0 || std::string_view(reinterpret_cast<const char*>(out.data()), size_t(k))
                                        .find("error") != std::string_view::npos))
          return false;
        break;
      case Kind::StateApply:
        k = bc_fusion_state_apply_v1(w.handle, u8(r), r.size(), out.data(), out.size());
        if (check && k < 10) return false;
        break;
      case Kind::Batch:
        k = bc_pipeline_batch_v1(u8(r), r.size(), out.data(), out.size());
        if (check && !batch_gave_diffs(out.data(), k)) return false;
        break;
    }
    all &= k > 0 ? 1 : 0;
  }
  return all == 1;
}

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Rate {
  double wall = 0, cpu = 0;  // requests per second, per CPU-second
};

// Requests per second of the works, one thread each, started together.
Rate run_threads(const std::vector<const Work*>& works, size_t per_thread) {
  std::atomic<int> ready{0};
  std::atomic<bool> go{false}, failed{false};
  std::atomic<double> cpu{0};
  std::vector<std::thread> threads;
  for (const Work* w : works) {
    threads.emplace_back([&, w] {
      ready.fetch_add(1);
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      const double c0 = thread_cpu_seconds();
      if (!drive(*w, per_thread, false)) failed = true;
      const double used = thread_cpu_seconds() - c0;
      double seen = cpu.load();
      while (!cpu.compare_exchange_weak(seen, seen + used)) {
      }
    });
  }
  // Yielding, not spinning: under a real-time policy (chrt) a spinning
  // thread would keep the others off the cores.
  while (ready.load() != static_cast<int>(works.size())) std::this_thread::yield();
  const auto t0 = Clock::now();
  go.store(true, std::memory_order_release);
  for (std::thread& t : threads) t.join();
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  if (failed) std::abort();
  const auto n = static_cast<double>(per_thread * works.size());
  return {n / s, n / cpu.load()};
}

void usage() {
  std::puts(
      "usage: bc_threads [--requests N] [--rounds N]\n"
      "\n"
      "Run requests, decompress requests, state-handle applies and pipeline batches\n"
      "of 4 facts, 1,000 sources a thread: one thread, two threads on contexts of\n"
      "their own, two on one context.\n"
      "N requests a thread per measurement (default 300000), rounds (default 5)\n"
      "interleaved; prints medians of requests per second and ratios to one thread.");
}

}  // namespace

int main(int argc, char** argv) {
  long requests_arg = 300000, rounds_arg = 5;
  if (const int status = bench::read_counts(argc, argv, {{"--requests", &requests_arg}, {"--rounds", &rounds_arg}}, usage);
      status >= 0)
    return status;
  const auto requests = static_cast<size_t>(requests_arg);
  const auto rounds = static_cast<int>(rounds_arg);

  struct Row {
    const char* name;
    Kind kind;
    std::vector<Rate> one, own, shared;
  } rows[] = {{"run request", Kind::Run, {}, {}, {}},
              {"decompress request", Kind::Decompress, {}, {}, {}},
              {"state handle apply", Kind::StateApply, {}, {}, {}},
              {"pipeline batch, 4 facts", Kind::Batch, {}, {}, {}}};
  {
    const std::string config = bench::config_with_aliases(4);
    g_compressor = bc_compressor_create_v1(u8(config), config.size());
    if (g_compressor == 0) std::abort();
  }

  int bad = 0;
  for (Row& row : rows) {
    // Two threads' works on targets of their own, and on one shared target.
    uint64_t own[2], shared;
    if (row.kind == Kind::StateApply) {
      own[0] = bc_fusion_state_create_v1();
      own[1] = bc_fusion_state_create_v1();
      shared = bc_fusion_state_create_v1();
    } else {
      own[0] = ++g_ctx;
      own[1] = ++g_ctx;
      shared = ++g_ctx;
    }
    const Work a = make_work(row.kind, 0, own[0]), b = make_work(row.kind, 1, own[1]);
    const Work sa = make_work(row.kind, 0, shared), sb = make_work(row.kind, 1, shared);
    // Warm every target once through its whole cycle, then check a cycle.
    for (const Work* w : {&a, &b, &sa, &sb}) {
      drive(*w, w->requests.size(), false);
      if (!drive(*w, w->requests.size(), true)) {
        std::fprintf(stderr, "%s: an answer is not what it should be\n", row.name);
        ++bad;
      }
    }
    for (int round = 0; round < rounds; ++round) {
      row.one.push_back(run_threads({&a}, requests));
      row.own.push_back(run_threads({&a, &b}, requests));
      row.shared.push_back(run_threads({&sa, &sb}, requests));
    }
  }

  std::printf("%u sources a thread, %zu requests a thread per measurement; medians of %d interleaved rounds\n\n",
              kSources, requests, rounds);
  auto pick = [](const std::vector<Rate>& v, double Rate::*m) {
    std::vector<double> x;
    for (const Rate& r : v) x.push_back(r.*m);
    return bench::median(x);
  };
  std::printf("| requests | 1 thread, M/s | 2 threads, own contexts, M/s | 2 threads, one context, M/s | own vs 1 | one vs 1 |"
              " own vs 1, per CPU-second | one vs 1, per CPU-second |\n");
  std::printf("|---|---:|---:|---:|---:|---:|---:|---:|\n");
  for (const Row& row : rows) {
    const double one = pick(row.one, &Rate::wall), own = pick(row.own, &Rate::wall),
                 shared = pick(row.shared, &Rate::wall);
    const double one_cpu = pick(row.one, &Rate::cpu), own_cpu = pick(row.own, &Rate::cpu),
                 shared_cpu = pick(row.shared, &Rate::cpu);
    std::printf("| %s | %.2f | %.2f | %.2f | %.2fx | %.2fx | %.2fx | %.2fx |\n", row.name, one / 1e6, own / 1e6,
                shared / 1e6, own / one, shared / one, own_cpu / one_cpu, shared_cpu / one_cpu);
  }
  std::printf("\nratios per round (own, one), wall clock:");
  for (const Row& row : rows) {
    std::printf("\n  %s:", row.name);
    for (size_t i = 0; i < row.one.size(); ++i)
      std::printf(" %.2f/%.2f", row.own[i].wall / row.one[i].wall, row.shared[i].wall / row.one[i].wall);
  }
  std::printf("\n");
  return bad == 0 ? 0 : 1;
}
