// The sending and receiving roads: decomposition, encoder, framing, the JSON
// requests end to end, and the fusion-state handle calls.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "bench_checks.hpp"
#include "bench_common.hpp"
#include "brindlecrest_tkcore.h"
#include "codec/base64.hpp"
#include "fusion/encoder.hpp"
#include "fusion/packet.hpp"
#include "fusion/decompose.hpp"

namespace {

const uint8_t* u8(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// sig and parts are reused across rounds, as a caller decoding many facts would reuse them.
void BM_Decompose(benchmark::State& state) {
  const std::string text = bench::six_reading_text();
  std::string sig;
  bc::fusion::DecomposedInput parts;
  if (!bench::answers(state, bc::fusion::decompose_raw_input(text, sig, parts), "no decomposition")) return;
  for (auto _ : state) benchmark::DoNotOptimize(bc::fusion::decompose_raw_input(text, sig, parts));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Decompose);

// Encoder paths on a decomposed six-reading fact: heartbeat (nothing changed),
// diff (one value alternates) and forced full.
void BM_Encode(benchmark::State& state) {
  const int mode = static_cast<int>(state.range(0));
  // The two texts differ only in the last character of t2's value ('a' versus 'b'), so one value
  // alternates.
  const std::string a = bench::six_reading_text(0), b = bench::six_reading_text(1);
  std::string sig;
  bc::fusion::DecomposedInput pa, pb;
  bc::fusion::decompose_raw_input(a, sig, pa);
  bc::fusion::decompose_raw_input(b, sig, pb);
  bc::fusion::SourceTable s;
  std::string body;
  // The first encode for source 7 stores the values, so later calls compare against them.
  bc::fusion::fusion_encode(s, 7, false, sig, pa.values.span(), body);
  // The diff case alternates b and a; checking both leaves a stored again.
  auto gives = [&](const bc::fusion::DecomposedInput& p, uint8_t cmd) {
    const auto r = bc::fusion::fusion_encode(s, 7, mode == 2, sig, p.values.span(), body);
    return r && r->cmd == cmd;
  };
  // Expected first bytes: 127 for the heartbeat mode, 170 for each diff, 63 when the full packet
  // is forced.
  const bool ok = mode == 0 ? gives(pa, 127) : mode == 1 ? gives(pb, 170) && gives(pa, 170) : gives(pa, 63);
  if (!bench::answers(state, ok, "unexpected encoder result")) return;
  bool flip = false;
  for (auto _ : state) {
    // flip turns true before its first use, so the first timed diff sends pb against the pa left
    // stored by the check.
    const auto& p = mode == 1 && (flip = !flip) ? pb : pa;
    benchmark::DoNotOptimize(bc::fusion::fusion_encode(s, 7, mode == 2, sig, p.values.span(), body));
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(mode == 0 ? "heartbeat" : mode == 1 ? "diff" : "full");
}
BENCHMARK(BM_Encode)->Arg(0)->Arg(1)->Arg(2);

void BM_PacketBuild(benchmark::State& state) {
  const std::string body = bench::six_reading_text();
  std::string out;
  // packet_build appends to out, so the loop clears it each round.
  if (!bench::answers(state, bc::fusion::packet_build(out, 63, 7, 24, "AYvP5WgA", body), "no packet")) return;
  for (auto _ : state) {
    out.clear();
    benchmark::DoNotOptimize(bc::fusion::packet_build(out, 63, 7, 24, "AYvP5WgA", body));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PacketBuild);

std::string run_request(uint64_t ctx, const std::string& text, const std::string& root) {
  std::string r = "{\"ctx_id\":" + std::to_string(ctx) + ",\"raw_input\":\"42;" + text + "\"";
  if (!root.empty()) r += ",\"registry_root\":\"" + root + "\"";
  return r + "}";
}

// A six-reading fact whose values repeat (heartbeats), without and with a
// registry root; the root only costs a load on first use.
void BM_RunRequest(benchmark::State& state) {
  std::string root;
  if (state.range(0)) {
    char tmpl[] = "/tmp/bc_bench_XXXXXX";
    root = ::mkdtemp(tmpl);
  }
  // Context 1000 or 1001 keeps the two cases' state apart.
  const std::string req = run_request(1000 + static_cast<uint64_t>(state.range(0)), bench::six_reading_text(), root);
  uint8_t out[512];
  // The first call stores the values and goes unchecked; only the second, a repeat, must come back
  // as a packet starting with 127.
  bc_fusion_run_json_v1(u8(req), req.size(), out, sizeof out);
  if (!bench::answers(state, bench::is_packet(bc_fusion_run_json_v1(u8(req), req.size(), out, sizeof out), out, 127),
                      "no heartbeat"))
    return;
  for (auto _ : state) benchmark::DoNotOptimize(bc_fusion_run_json_v1(u8(req), req.size(), out, sizeof out));
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(state.range(0) ? "registry root" : "memory only");
  if (!root.empty()) std::filesystem::remove_all(root);
}
BENCHMARK(BM_RunRequest)->Arg(0)->Arg(1);

// Every fact changes one value: a diff and a registry rewrite per request.
void BM_RunRequestDiffWithRegistry(benchmark::State& state) {
  char tmpl[] = "/tmp/bc_bench_XXXXXX";
  const std::string root = ::mkdtemp(tmpl);
  const std::string a = run_request(1100, bench::six_reading_text(0), root);
  const std::string b = run_request(1100, bench::six_reading_text(1), root);
  uint8_t out[512];
  // Storing b first makes a a change, and b a change after it; the loop then starts with a while b
  // is stored, so every timed call is a diff.
  bc_fusion_run_json_v1(u8(b), b.size(), out, sizeof out);
  if (!bench::answers(state, bench::is_packet(bc_fusion_run_json_v1(u8(a), a.size(), out, sizeof out), out, 170) &&
                                 bench::is_packet(bc_fusion_run_json_v1(u8(b), b.size(), out, sizeof out), out, 170),
                      "no diff"))
    return;
  bool flip = false;
  for (auto _ : state) {
    const std::string& r = (flip = !flip) ? a : b;
    benchmark::DoNotOptimize(bc_fusion_run_json_v1(u8(r), r.size(), out, sizeof out));
  }
  state.SetItemsProcessed(state.iterations());
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_RunRequestDiffWithRegistry);

// Wraps a packet in a decompress request, base64-encoded into the packet_b64 field.
std::string decompress_request(uint64_t ctx, const std::string& packet) {
  std::string b64;
  bc::codec::base64_std_append(b64, packet);
  return "{\"ctx_id\":" + std::to_string(ctx) + ",\"packet_b64\":\"" + b64 + "\"}";
}

// Sends the text through a run request and returns the packet; an answer starting with '{' is a
// JSON object rather than a packet, and the case aborts.
std::string packet_for(uint64_t ctx, const std::string& text) {
  const std::string r = run_request(ctx, text, "");
  uint8_t out[512];
  const int32_t n = bc_fusion_run_json_v1(u8(r), r.size(), out, sizeof out);
  if (n <= 0 || out[0] == '{') std::abort();  // no packet to receive
  return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}

// Receiving a six-reading fact: full (registers each time), diff (one value
// alternates) and heartbeat.
void BM_Decompress(benchmark::State& state) {
  const int mode = static_cast<int>(state.range(0));
  // Fresh contexts on every call of the case, so the first packet is a full one.
  static uint64_t last_ctx = 2000;
  const uint64_t send = last_ctx += 2, recv = send + 1;
  // Sent in this order the four texts yield a full packet, a diff, a diff back and a repeat, which
  // the check below confirms by first byte.
  const std::string full = packet_for(send, bench::six_reading_text(0));
  const std::string diff1 = packet_for(send, bench::six_reading_text(1));
  const std::string diff0 = packet_for(send, bench::six_reading_text(0));
  const std::string heart = packet_for(send, bench::six_reading_text(0));
  const std::string rf = decompress_request(recv, full), r1 = decompress_request(recv, diff1),
                    r0 = decompress_request(recv, diff0), rh = decompress_request(recv, heart);
  uint8_t out[1024];
  auto fact = [&](const std::string& r) {
    return bench::is_fact(bc_fusion_decompress_json_v1(u8(r), r.size(), out, sizeof out), out);
  };
  // The diff case alternates r1 and r0; checking both leaves r0's values stored.
  const bool ok = full[0] == 63 && diff1[0] == '\xaa' && diff0[0] == '\xaa' && heart[0] == 127 && fact(rf) &&
                  (mode != 1 || (fact(r1) && fact(r0))) && (mode != 2 || fact(rh));
  if (!bench::answers(state, ok, "no fact object")) return;
  bool flip = false;
  for (auto _ : state) {
    const std::string& r = mode == 0 ? rf : mode == 1 ? ((flip = !flip) ? r1 : r0) : rh;
    benchmark::DoNotOptimize(bc_fusion_decompress_json_v1(u8(r), r.size(), out, sizeof out));
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(mode == 0 ? "full" : mode == 1 ? "diff" : "heartbeat");
}
BENCHMARK(BM_Decompress)->Arg(0)->Arg(1)->Arg(2);

// An apply record: the number 7, a zero byte, the signature, the value count and each value as a
// length-prefixed string.
std::string apply_record(const std::string& text) {
  std::string sig;
  bc::fusion::DecomposedInput p;
  bc::fusion::decompose_raw_input(text, sig, p);
  std::string r;
  bench::put_u32(r, 7);
  r.push_back(0);
  bench::put_str(r, sig);
  bench::put_u32(r, static_cast<uint32_t>(p.values.size()));
  for (size_t i = 0; i < p.values.size(); ++i) bench::put_str(r, p.values[i]);
  return r;
}

void BM_StateApply(benchmark::State& state) {
  const uint64_t h = bc_fusion_state_create_v1();
  const std::string a = apply_record(bench::six_reading_text(0)), b = apply_record(bench::six_reading_text(1));
  uint8_t out[BC_APPLY_OUTPUT_BOUND];
  auto gives = [&](const std::string& r, uint8_t cmd) {
    // A valid answer here is at least 10 bytes and starts with the expected command byte.
    return bc_fusion_state_apply_v1(h, u8(r), r.size(), out, sizeof out) >= 10 && out[0] == cmd;
  };
  // The diff case alternates b and a; checking both leaves a stored again.
  const bool ok = gives(a, 63) && (state.range(0) ? gives(b, 170) && gives(a, 170) : gives(a, 127));
  if (!bench::answers(state, ok, "unexpected apply record")) {
    bc_fusion_state_free_v1(h);
    return;
  }
  bool flip = false;
  for (auto _ : state) {
    const std::string& r = state.range(0) && (flip = !flip) ? b : a;
    benchmark::DoNotOptimize(bc_fusion_state_apply_v1(h, u8(r), r.size(), out, sizeof out));
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(state.range(0) ? "diff" : "heartbeat");
  bc_fusion_state_free_v1(h);
}
BENCHMARK(BM_StateApply)->Arg(0)->Arg(1);

void BM_StateReceive(benchmark::State& state) {
  const uint64_t sender = bc_fusion_state_create_v1(), receiver = bc_fusion_state_create_v1();
  const std::string a = apply_record(bench::six_reading_text(0));
  // Seed the receiver with the template the sender registers.
  std::string sig;
  bc::fusion::DecomposedInput p;
  const std::string text = bench::six_reading_text(0);
  bc::fusion::decompose_raw_input(text, sig, p);
  // Seed layout: 7, 1, template 24, the signature, then the stored values, the same values a
  // sender would have registered.
  std::string seed;
  bench::put_u32(seed, 7);
  bench::put_u32(seed, 1);
  bench::put_u32(seed, 24);
  bench::put_str(seed, sig);
  bench::put_u32(seed, static_cast<uint32_t>(p.values.size()));
  for (size_t i = 0; i < p.values.size(); ++i) bench::put_str(seed, p.values[i]);
  const int32_t seeded = bc_fusion_state_seed_v1(receiver, u8(seed), seed.size());
  // A receive record for 7 with command byte 127, template 24 and an empty body, so the text is
  // rebuilt from the seeded values.
  std::string rec;
  bench::put_u32(rec, 7);
  rec.push_back(static_cast<char>(127));
  bench::put_u32(rec, 24);
  bench::put_str(rec, "AYvP5WgB");
  bench::put_str(rec, "");
  uint8_t out[512];
  // The case runs only if seeding reported 1 and one receive produced text.
  const bool ok = seeded == 1 && bc_fusion_state_receive_apply_v1(receiver, u8(rec), rec.size(), out, sizeof out) > 0;
  if (bench::answers(state, ok, "no rebuilt text")) {
    for (auto _ : state)
      benchmark::DoNotOptimize(bc_fusion_state_receive_apply_v1(receiver, u8(rec), rec.size(), out, sizeof out));
  }
  state.SetItemsProcessed(state.iterations());
  bc_fusion_state_free_v1(sender);
  bc_fusion_state_free_v1(receiver);
}
BENCHMARK(BM_StateReceive);

}  // namespace
