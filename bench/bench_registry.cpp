// Registry persistence on a real disk and in memory: one save, and a
// 1,000-source fleet through both roads with and without a registry root.
// Every figure names the file system its registry folder is on.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/vfs.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_checks.hpp"
#include "bench_common.hpp"
#include "brindlecrest_tkcore.h"
#include "codec/base64.hpp"
#include "fleet.hpp"
#include "fusion/decoder.hpp"
#include "fusion/state.hpp"
#include "registry/registry.hpp"

namespace {

namespace fs = std::filesystem;

const uint8_t* u8(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Where a registry lives: 0 none, 1 /tmp, 2 /dev/shm.
const char* const kBases[] = {nullptr, "/tmp", "/dev/shm"};

std::string file_system_name(const std::string& dir) {
  struct statfs st {};
  if (::statfs(dir.c_str(), &st) != 0) return "?";
  switch (static_cast<unsigned long>(st.f_type)) {
    case 0xEF53: return "ext4";
    case 0x01021994: return "tmpfs";
    case 0x58465342: return "xfs";
    case 0x9123683E: return "btrfs";
    default: {
      char hex[24];
      std::snprintf(hex, sizeof hex, "fs 0x%lx", static_cast<unsigned long>(st.f_type));
      return hex;
    }
  }
}

// A scratch folder under base, removed at the end of the benchmark.
class Folder {
 public:
  explicit Folder(const char* base) {
    if (base == nullptr) return;
    std::string tmpl = std::string(base) + "/bc_bench_registry_XXXXXX";
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~Folder() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const std::string& path() const noexcept { return path_; }
  std::string label() const { return path_.empty() ? "no registry" : file_system_name(path_) + " " + path_; }

 private:
  std::string path_;
};

// One source with `templates` templates of a 110-byte signature and six short
// values, saved again after each change of a value.
void BM_RegistrySave(benchmark::State& state) {
  const Folder dir(kBases[state.range(0)]);
  const auto templates = static_cast<uint32_t>(state.range(1));
  bc::fusion::SourceTable table;
  std::string sig = "env42.1.{TS}|";
  for (const char* r : {"t", "rh", "p", "co2", "bat", "rssi"}) sig += std::string(r) + ">\x01:\x01|";
  sig.resize(110, 'x');
  const std::string_view values[] = {"1.C", "2Dq", "1.H", "Kq", "1.kP", "yG"};
  for (uint32_t t = 0; t < templates; ++t) {
    sig[20] = static_cast<char>('a' + t % 26);
    sig[21] = static_cast<char>('a' + t / 26);
    bc::fusion::fusion_register_full(table, 42, 24 + t, sig, values);
  }
  // A save that writes nothing (a root it cannot use) would time nothing.
  if (bc::registry::registry_save(table, 42, dir.path()) != 0) state.SkipWithError("save failed");
  std::error_code ec;
  const bool saved = !dir.path().empty() && fs::recursive_directory_iterator(dir.path(), ec) != fs::recursive_directory_iterator();
  if (!bench::answers(state, saved, "no registry file")) return;
  std::string changing[2] = {"yG", "yH"};
  size_t i = 0;
  for (auto _ : state) {
    const std::string_view v[] = {"1.C", "2Dq", "1.H", "Kq", "1.kP", changing[++i % 2]};
    bc::fusion::fusion_register_full(table, 42, 24, sig, v);
    if (bc::registry::registry_save(table, 42, dir.path()) != 0) state.SkipWithError("save failed");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetLabel(dir.label());
}
BENCHMARK(BM_RegistrySave)->ArgsProduct({{1, 2}, {1, 50}})->UseRealTime();

constexpr size_t kFleet = 1000;
constexpr size_t kBatch = 256;
constexpr int kRounds = 8;

// The fleet's batches for kRounds reports per source, prepared once.
struct FleetRun {
  uint64_t compressor = 0;
  bench::Batches batches{kBatch};
  std::vector<std::string> packets_b64;

  FleetRun() {
    const std::string config = bench::fleet_compressor_config();
    compressor = bc_compressor_create_v1(u8(config), config.size());
    bench::Fleet fleet(kFleet);
    for (int round = 0; round < kRounds; ++round) {
      for (size_t i = 0; i < fleet.size(); ++i) {
        fleet.step(i);
        batches.add(fleet.source(i).aid,
                    fleet.binary_fact(i, 1700000000.0 + round * 10 + static_cast<double>(i) * 0.001));
      }
    }
    batches.close();
    // The packets these batches give, for the receiving benchmarks.
    std::vector<uint8_t> out(1 << 20);
    for (size_t b = 0; b < batches.size(); ++b) {
      const std::string req = request(b, 7777, "");
      const int32_t n = bc_pipeline_batch_v1(u8(req), req.size(), out.data(), out.size());
      size_t at = 4;
      while (n > 0 && at + 4 <= static_cast<size_t>(n)) {
        const uint32_t len = (uint32_t{out[at]} << 24) | (uint32_t{out[at + 1]} << 16) | (uint32_t{out[at + 2]} << 8) | out[at + 3];
        std::string b64;
        bc::codec::base64_std_append(b64, std::string_view(reinterpret_cast<char*>(out.data() + at + 4), len));
        packets_b64.push_back(std::move(b64));
        at += 4 + len;
      }
    }
  }

  std::string request(size_t b, uint64_t ctx, const std::string& root) const {
    return batches.request(b, compressor, ctx, root);
  }
};

const FleetRun& fleet_run() {
  static const FleetRun run;
  return run;
}

uint64_t fresh_context() {
  static uint64_t next = 1u << 30;
  return ++next;
}

// Facts through bc_pipeline_batch_v1, 256 to a call.
void BM_FleetSend(benchmark::State& state) {
  const FleetRun& run = fleet_run();
  const Folder dir(kBases[state.range(0)]);
  const uint64_t ctx = fresh_context();
  std::vector<std::string> requests;
  for (size_t b = 0; b < run.batches.size(); ++b) requests.push_back(run.request(b, ctx, dir.path()));
  std::vector<uint8_t> out(1 << 20);
  // The first batch once, untimed; the timed rounds go on from the second.
  const std::string& first = requests[0];
  if (!bench::answers(state, bench::all_packets(bc_pipeline_batch_v1(u8(first), first.size(), out.data(), out.size()), out.data()),
                      "a record without a packet"))
    return;
  size_t b = 1 % requests.size(), facts = 0;
  for (auto _ : state) {
    const std::string& r = requests[b];
    benchmark::DoNotOptimize(bc_pipeline_batch_v1(u8(r), r.size(), out.data(), out.size()));
    facts += run.batches.facts(b);
    b = (b + 1) % requests.size();
  }
  state.SetItemsProcessed(static_cast<int64_t>(facts));
  state.counters["ns_per_fact"] = benchmark::Counter(static_cast<double>(facts) * 1e-9,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.SetLabel(dir.label());
}
BENCHMARK(BM_FleetSend)->Arg(0)->Arg(1)->Arg(2)->UseRealTime()->MinTime(1.0);

// Each packet through bc_fusion_decompress_json_v1, as a remote receiver gets them.
void BM_FleetReceive(benchmark::State& state) {
  const FleetRun& run = fleet_run();
  const Folder dir(kBases[state.range(0)]);
  const uint64_t ctx = fresh_context();
  std::vector<std::string> requests;
  for (const std::string& p : run.packets_b64) {
    std::string r = "{\"ctx_id\":" + std::to_string(ctx) + ",\"packet_b64\":\"" + p + "\"";
    if (!dir.path().empty()) r += ",\"registry_root\":\"" + dir.path() + "\"";
    requests.push_back(r + "}");
  }
  std::vector<uint8_t> out(1 << 16);
  // The first packet once, untimed; the timed rounds go on from the second.
  const std::string& first = requests.at(0);
  if (!bench::answers(state, bench::is_fact(bc_fusion_decompress_json_v1(u8(first), first.size(), out.data(), out.size()), out.data()),
                      "no fact object"))
    return;
  size_t i = 1 % requests.size();
  for (auto _ : state) {
    const std::string& r = requests[i];
    benchmark::DoNotOptimize(bc_fusion_decompress_json_v1(u8(r), r.size(), out.data(), out.size()));
    i = (i + 1) % requests.size();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["ns_per_fact"] = benchmark::Counter(static_cast<double>(state.iterations()) * 1e-9,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.SetLabel(dir.label());
}
BENCHMARK(BM_FleetReceive)->Arg(0)->Arg(1)->Arg(2)->UseRealTime()->MinTime(1.0);

}  // namespace
