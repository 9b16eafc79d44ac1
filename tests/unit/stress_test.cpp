// Many threads for a bounded time against shared and separate contexts,
// compressors and fusion states being freed under them; every answer must be
// one the interface allows. Also run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <thread>

#include "codec/base64.hpp"
#include "helpers.hpp"

using bc::test::call;
using bc::test::Rec;
using bc::test::u8;

namespace {

// Each worker loops until this long after the test starts.
constexpr auto kDuration = std::chrono::milliseconds(1500);

// A packet parses as exactly one header with slot 8 equal to 1. Its first slot is 63, 127 or 170,
// the 0x3f full, 0x7f heartbeat and 0xaa diff leading bytes.
bool is_packet(const std::string& p) {
  uint64_t f[BC_HEADER_SLOTS];
  return !p.empty() && bc_parse_header_min(u8(p), p.size(), f, BC_HEADER_SLOTS) == 1 && f[8] == 1 &&
         (f[0] == 63 || f[0] == 127 || f[0] == 170);
}

std::string fact(int value) {
  return Rec().str("n").str("OK").f64(1e12).u32(1).str("t").str("OK").f64(value).str("C").u32(0xFFFFFFFF)
      .u32(0xFFFFFFFF).u32(0xFFFFFFFF).b;
}

}  // namespace

// Every thread counts answers the interface does not allow into bad; senders hand up to 4096
// packets to the receiver through packets_mu.
TEST(Stress, EveryAnswerIsOneTheContractAllows) {
  const auto until = std::chrono::steady_clock::now() + kDuration;
  std::atomic<int> bad{0};
  std::atomic<uint64_t> compressor{0};
  std::mutex packets_mu;
  std::vector<std::string> packets;
  std::vector<std::thread> threads;

  // Senders on a shared context and on contexts of their own.
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([&, t] {
      std::mt19937 rng(t);
      while (std::chrono::steady_clock::now() < until) {
        // Thread 0 keeps to context 7000 while the others pick among 7000..7003, so some contexts
        // are driven by several threads at once. Varying src_aid and the value yields full, diff
        // and heartbeat packets.
        const uint64_t ctx = t == 0 ? 7000 : 7000 + rng() % 4;
        const std::string req = "{\"ctx_id\":" + std::to_string(ctx) + ",\"src_aid\":" + std::to_string(rng() % 3) +
                                ",\"raw_input\":\"s.AAAAAAAA|a>x.y:" + std::to_string(rng() % 3) + "|\"}";
        const auto a = call(bc_fusion_run_json_v1, req);
        if (!is_packet(a.bytes)) ++bad;
        std::lock_guard lock(packets_mu);
        if (packets.size() < 4096) packets.push_back(a.bytes);
      }
    });
  // A receiver: any packet, in any order, gets a JSON object back.
  threads.emplace_back([&] {
    std::mt19937 rng(9);
    while (std::chrono::steady_clock::now() < until) {
      std::string p;
      {
        std::lock_guard lock(packets_mu);
        // The lock is released as the block is left, so the receiver keeps polling until a sender
        // has stored a packet.
        if (packets.empty()) continue;
        p = packets[rng() % packets.size()];
      }
      // One packet in four gets a byte with its 0x20 bit flipped, so damaged packets reach the
      // decoder too.
      if (rng() % 4 == 0) p[rng() % p.size()] ^= 0x20;
      std::string b64;
      bc::codec::base64_std_append(b64, p);
      // Contexts 7100/7101 are not the senders'; even a damaged packet must be answered with a
      // brace-framed JSON object.
      const auto a = call(bc_fusion_decompress_json_v1, "{\"ctx_id\":" + std::to_string(7100 + rng() % 2) +
                                                            ",\"packet_b64\":\"" + b64 + "\"}");
      if (a.n <= 0 || a.bytes.front() != '{' || a.bytes.back() != '}') ++bad;
    }
  });
  // Compressors created and freed while two threads compress and batch with them.
  threads.emplace_back([&] {
    const std::string config(13, '\0');
    while (std::chrono::steady_clock::now() < until) {
      const uint64_t h = bc_compressor_create_v1(u8(config), config.size());
      // The new handle is published before the old one is freed, so compress threads may still be
      // using a handle as it goes. Each handle must free exactly once, returning 1.
      const uint64_t old = compressor.exchange(h);
      if (old != 0 && bc_compressor_free_v1(old) != 1) ++bad;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&, t] {
      const std::string f = fact(t);
      while (std::chrono::steady_clock::now() < until) {
        // h may be 0 before the first create or already freed; then an empty answer is the only
        // one allowed.
        const uint64_t h = compressor.load();
        const auto a = call(bc_compress_fact_v1, h, f);
        if (a.n != 0 && a.bytes.rfind("n.1.", 0) != 0 && a.bytes.rfind("n.OK.", 0) != 0) ++bad;
        const std::string batch = Rec().u64(h).u64(7200).u32(2).str("").u32(5).u8(0).str(f).u32(6).u8(1).str(f).b;
        const auto b = call(bc_pipeline_batch_v1, batch);
        // A non-empty batch answer must begin with the big-endian count 2.
        if (b.n != 0 && (b.n < 4 || b.bytes.substr(0, 4) != std::string("\0\0\0\2", 4))) ++bad;
      }
    });
  // Fusion states created, driven and freed, with another thread using them.
  std::atomic<uint64_t> state{0};
  threads.emplace_back([&] {
    while (std::chrono::steady_clock::now() < until) {
      const uint64_t h = bc_fusion_state_create_v1();
      const uint64_t old = state.exchange(h);
      if (old != 0 && bc_fusion_state_free_v1(old) != 1) ++bad;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });
  threads.emplace_back([&] {
    const std::string apply = Rec().u32(1).u8(0).str("s.{TS}|x>\x01:\x01|").u32(2).str("a").str("b").b;
    const std::string receive = Rec().u32(1).u8(127).u32(24).str("T").str("").b;
    while (std::chrono::steady_clock::now() < until) {
      const uint64_t h = state.load();
      const auto a = call(bc_fusion_state_apply_v1, h, apply);
      if (a.n != 0 && a.n != 10) ++bad;
      const auto r = call(bc_fusion_state_receive_apply_v1, h, receive);
      // A received 0x7f-led record for tid 24 rebuilds "s.T|x>a:b|" only from the values "a" and
      // "b" that apply stored. A freed or missing state gives an empty answer.
      if (r.n != 0 && r.bytes != "s.T|x>a:b|") ++bad;
    }
  });
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad, 0);
}
