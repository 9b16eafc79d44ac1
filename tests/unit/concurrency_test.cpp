// Many threads on shared and separate contexts, handles freed while in use.
// Also run under ThreadSanitizer by the sanitizer script.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <filesystem>
#include <thread>

#include "fusion/state.hpp"
#include "helpers.hpp"
#include "internal_helpers.hpp"
#include "registry/registry.hpp"
#include "service/context_cache.hpp"

using bc::test::call;
using bc::test::Rec;
namespace fs = std::filesystem;

namespace {

std::string run_request(uint64_t ctx, uint32_t aid, int value, const std::string& root) {
  std::string req = "{\"ctx_id\":" + std::to_string(ctx) + ",\"src_aid\":" + std::to_string(aid) +
                    ",\"raw_input\":\"s.AAAAAAAA|t>OK.C:" + std::to_string(value) + "|u>1.Z:0|\"";
  if (!root.empty()) req += ",\"registry_root\":\"" + root + "\"";
  return call(bc_fusion_run_json_v1, req + "}").bytes;
}

}  // namespace

// Each thread drives its own source through a context shared with the others
// (and through separate contexts): every packet is the one its own history
// calls for, and with a root every file ends with the thread's last value.
TEST(Concurrency, RunRequestsOnSharedAndSeparateContexts) {
  const bc::test::TempDir dir;
  const std::string root = dir.str();
  uint64_t base = 3000;
  for (const std::string& r : {std::string(), root}) {
    base += 100;
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 6; ++t)
      threads.emplace_back([&, t] {
        const uint64_t ctx = t % 2 == 0 ? base : base + 1 + t;  // half share one context
        const uint32_t aid = 100 + t;
        for (int i = 0; i < 200; ++i) {
          const std::string p = run_request(ctx, aid, i / 2, r);
          const char expect = i == 0 ? '\x3f' : (i % 2 == 0 ? '\xaa' : '\x7f');
          if (p.empty() || p[0] != expect) ++wrong;
        }
      });
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong, 0);
  }
  for (int t = 0; t < 6; ++t) {
    bc::fusion::SourceTable s;
    bc::registry::registry_load(s, 100 + t, root);
    ASSERT_NE(s.find(100 + t), nullptr);
    EXPECT_EQ(bc::test::source(s, 100 + t).values_of(24).value()[1], "99");
  }
}

// One source from many threads in one context: exactly one full packet for
// the new template, the rest heartbeats; nothing is lost or doubled.
TEST(Concurrency, SameSourceIsSerialised) {
  std::atomic<int> full{0}, heart{0}, other{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        const std::string p = run_request(3500, 7, 1, "");
        (p[0] == '\x3f' ? full : p[0] == '\x7f' ? heart : other)++;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(full, 1);
  EXPECT_EQ(heart, 1199);
  EXPECT_EQ(other, 0);
}

// Contexts dropped while other threads use them: two threads keep coming
// back to a few contexts (found through their own caches, without a lock)
// while two others create contexts past the cache's capacity, so the least
// recently used go all the time, and now and then move the clock an hour on,
// so that everything idle goes too, the busy contexts included, some of them
// mid-request. Every answer is a packet, none an error, and the busy threads
// see their contexts start afresh (full packets again); the sanitizer runs
// check that no context is freed under a request that pinned it.
namespace {
std::atomic<uint64_t> g_clock{1'000'000};
uint64_t test_clock() { return g_clock.load(); }
}  // namespace

TEST(Concurrency, ContextsDroppedWhileInUse) {
  bc::service::context_set_clock(test_clock);
  std::atomic<uint64_t> next_fresh{uint64_t{77} << 40};
  std::atomic<int> wrong{0}, restarts{0}, creating{2};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      const bool busy = t < 2;
      // The busy threads go on while the others create (bounded all the same).
      for (int i = 0; busy ? creating.load() > 0 && i < 1'000'000 : i < 3000; ++i) {
        if (!busy && i % 1500 == 1499) g_clock += bc::service::kIdleLimitSeconds + 1;
        const uint64_t ctx = busy ? 3900 + static_cast<uint64_t>(i % 3) : next_fresh.fetch_add(1);
        const std::string p = run_request(ctx, 10 + static_cast<uint32_t>(t), i / 2, "");
        if (p.empty() || (p[0] != '\x3f' && p[0] != '\x7f' && p[0] != '\xaa')) ++wrong;
        if (busy && i >= 3 && !p.empty() && p[0] == '\x3f') ++restarts;
      }
      if (!busy) --creating;
    });
  for (auto& th : threads) th.join();
  bc::service::context_set_clock(nullptr);
  EXPECT_EQ(wrong, 0);
  EXPECT_GT(restarts, 0);
  EXPECT_LE(bc::service::context_count(), bc::service::kContextCapacity);
}

// Handles of both kinds freed while other threads use them: a call that
// borrowed the object finishes with the full answer, a refusal is final (no
// success after it in any thread), and the handle is dead afterwards.
TEST(Concurrency, HandlesFreedDuringUse) {
  const std::string apply = Rec().u32(1).u8(0).str("s.{TS}|x>\x01:\x01|").u32(2).str("a").str("b").b;
  const std::string config(13, '\0');
  const std::string fact = Rec().str("n").str("s").f64(1).u32(1).str("id").str("st").f64(1.5).str("m")
                               .u32(0xFFFFFFFFu).u32(0xFFFFFFFFu).u32(0xFFFFFFFFu).b;
  struct Kind {
    const char* name;
    std::function<uint64_t()> create;
    std::function<int32_t(uint64_t)> destroy;
    std::function<bc::test::Answer(uint64_t)> use;
    std::function<bool(const std::string&)> whole;
  } kinds[] = {
      {"fusion state", [] { return bc_fusion_state_create_v1(); }, bc_fusion_state_free_v1,
       [&](uint64_t h) { return call(bc_fusion_state_apply_v1, h, apply); },
       [](const std::string& b) { return b.size() == 10 && (b[0] == '\x3f' || b[0] == '\x7f'); }},
      {"compressor", [&] { return bc_compressor_create_v1(bc::test::u8(config), config.size()); },
       bc_compressor_free_v1, [&](uint64_t h) { return call(bc_compress_fact_v1, h, fact); },
       [](const std::string& b) { return b.rfind("n.s.AAAAAAAB|id>st.m:", 0) == 0; }},
  };
  for (const Kind& k : kinds) {
    for (int round = 0; round < 30; ++round) {
      const uint64_t h = k.create();
      ASSERT_NE(h, 0u) << k.name;
      const auto first = k.use(h);
      ASSERT_TRUE(first.n > 0 && k.whole(first.bytes)) << k.name;
      std::atomic<int> broken{0};
      std::vector<std::thread> threads;
      for (int t = 0; t < 3; ++t)
        threads.emplace_back([&] {
          bool refused = false;
          for (int i = 0; i < 100; ++i) {
            const auto a = k.use(h);
            if (a.n > 0 && (refused || !k.whole(a.bytes))) ++broken;
            if (a.n == 0) refused = true;
            if (a.n < 0) ++broken;
          }
        });
      EXPECT_EQ(k.destroy(h), 1) << k.name;
      for (auto& th : threads) th.join();
      EXPECT_EQ(broken, 0) << k.name;
      EXPECT_EQ(k.use(h).n, 0) << k.name;
      EXPECT_EQ(k.destroy(h), 0) << k.name;
    }
  }
}
