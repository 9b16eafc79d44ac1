// A template's answer plan is made either with a new pooled text (a full
// packet received for a text the context did not hold) or on the text's
// first answer (a text the sender side pooled first, a source loaded from its
// registry file, a redefined tid). Whichever made it, every packet must get
// the same answer, byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "codec/base64.hpp"
#include "fusion/state.hpp"
#include "helpers.hpp"
#include "service/fact_object.hpp"

using bc::test::call;

namespace {

std::string b64(std::string_view bytes) {
  std::string out;
  bc::codec::base64_std_append(out, bytes);
  return out;
}

std::string decompress(uint64_t ctx, std::string_view packet, std::string_view root = {}) {
  std::string req = "{\"ctx_id\":" + std::to_string(ctx) + ",\"packet_b64\":\"" + b64(packet) + "\"";
  if (!root.empty()) req += ",\"registry_root\":\"" + std::string(root) + "\"";
  return call(bc_fusion_decompress_json_v1, req + "}").bytes;
}

std::string run(uint64_t ctx, std::string_view raw, std::string_view extra = {}) {
  return call(bc_fusion_run_json_v1,
              "{\"ctx_id\":" + std::to_string(ctx) + ",\"raw_input\":\"" + std::string(raw) + "\"" + std::string(extra) + "}")
      .bytes;
}

// A fact of `readings` readings whose texts mix ASCII, multi-byte
// characters, units with '/', long values and a long head.
std::string fact(std::mt19937& rng, int readings, const std::string& ts, int changed, bool extras) {
  static const char* const ids[] = {"t", "temp", "\xc3\xa9t\xc3\xa9", "\xe6\xb8\xa9\xe5\xba\xa6", "r", "x_1"};
  static const char* const units[] = {"C", "m/s", "km/h", "\xc2\xb0" "C", "%", "kWh/m/s", "u"};
  static const char* const states[] = {"OK", "WARN", "1", "\xc3\x9c"};
  static const char* const heads[] = {"n1", "SN-000012345678901234", "dev\xc3\xa9", "L"};
  std::uniform_int_distribution<int> pick(0, 1000);
  std::string f = std::string(heads[pick(rng) % 4]) + "." + states[pick(rng) % 4] + "." + ts + "|";
  for (int i = 0; i < readings; ++i) {
    std::string value = std::to_string(pick(rng) % 3 == 0 ? pick(rng) * 7919 : pick(rng) % 50);
    if (pick(rng) % 11 == 0) value = std::string(30, 'z');
    if (i == changed) value = "99999";
    f += std::string(ids[pick(rng) % 6]) + std::to_string(i) + ">" + states[pick(rng) % 4] + "." + units[pick(rng) % 7] +
         ":" + value + "|";
  }
  if (extras) f += "&u9x|@aGk";
  return f;
}

}  // namespace

// The same packets, received on several roads that make the plan in
// different ways; each answer is compared with the one of the road that
// places the plan with the text.
TEST(PlanRoads, EveryRoadAnswersAlike) {
  const bc::test::TempDir dir;
  const std::string root = dir.str();
  std::mt19937 rng(27);
  size_t compared = 0, differed = 0;
  std::string first_difference;
  std::vector<int> counts;
  for (int n = 1; n <= 40; ++n) counts.push_back(n);
  // Plans of many readings, up to ones too big to keep.
  counts.insert(counts.end(), {100, 250});
  for (const int n : counts) {
    const uint32_t aid = 100 + static_cast<uint32_t>(n);
    const uint64_t base = 50000 + static_cast<uint64_t>(n) * 10;
    std::mt19937 seed(static_cast<unsigned>(n));
    const bool extras = n % 2 == 0;
    std::mt19937 r1 = seed;
    const std::string f0 = fact(r1, n, "AYvP5WgA", -1, extras);
    r1 = seed;
    const std::string f1 = fact(r1, n, "AYvP5WgB", -1, extras);
    r1 = seed;
    const std::string f2 = fact(r1, n, "AYvP5WgC", std::min(n / 2, 30), extras);
    r1 = seed;
    const std::string f3 = fact(r1, n, "AYvP5WgD", std::min(n / 2, 30), extras);
    // One sender makes the packets: full, heartbeat, diff, heartbeat.
    std::vector<std::string> packets;
    for (const std::string& f : {f0, f1, f2, f3}) {
      packets.push_back(run(base, std::to_string(aid) + ";" + f));
      ASSERT_FALSE(packets.back().empty()) << f;
    }
    std::string kinds;
    for (const std::string& p : packets) kinds += p[0] == 63 ? 'F' : p[0] == 127 ? 'H' : 'D';
    // Past 64 readings a change travels as a full packet.
    EXPECT_EQ(kinds, n <= 64 ? "FHDH" : "FHFH") << n;
    // Road A: a fresh receiver; the full packet places the plan.
    std::vector<std::string> placed;
    for (const std::string& p : packets) placed.push_back(decompress(base + 1, p));
    // Road B: the same text was sent from this context first (another
    // source), so it is pooled already and its plan is built lazily.
    ASSERT_FALSE(run(base + 2, std::to_string(aid + 5000) + ";" + f0).empty());
    // Road C: the receiver keeps a registry file; a later context reads
    // the source back from it and builds the plan lazily.
    // Road D: the tid was first defined by another text, then redefined.
    ASSERT_FALSE(decompress(base + 4, run(base + 5, std::to_string(aid) + ";" + fact(rng, n % 7 + 1, "AYvP5WgA", -1, false)))
                     .empty());
    std::vector<std::string> roads[3];
    for (size_t i = 0; i < packets.size(); ++i) {
      roads[0].push_back(decompress(base + 2, packets[i]));
      // Each packet in a context of its own: every one reloads from the file.
      roads[1].push_back(decompress(base + 3 + (i == 0 ? 0 : 100000 + i), packets[i], root));
      roads[2].push_back(decompress(base + 4, packets[i]));
    }
    for (const auto& road : roads) {
      for (size_t i = 0; i < packets.size(); ++i) {
        ++compared;
        if (road[i] != placed[i]) {
          ++differed;
          if (first_difference.empty()) first_difference = placed[i] + "\n" + road[i];
        }
      }
    }
    EXPECT_EQ(placed[1].find("error"), std::string::npos) << placed[1];
  }
  EXPECT_EQ(differed, 0u) << "of " << compared << "; first:\n" << first_difference;
}

// Two sources of one context share a placed text; the one that placed it
// redefines its tid (its reference to the text goes), the other still reads
// the plan; then a third source defines the text again, and heartbeats of
// all are answered as before.
TEST(PlanRoads, SharedTextOutlivesItsPlacer) {
  const std::string f = "n1.OK.AYvP5WgA|t>OK.m/s:12|h>\xc3\x9c.C:7|";
  const std::string g = "n1.OK.AYvP5WgB|t>OK.m/s:12|h>\xc3\x9c.C:7|";
  const std::string other = "n9.OK.AYvP5WgA|q>OK.C:1|";
  const std::string p1 = run(61000, "1;" + f), p2 = run(61001, "2;" + f);
  const std::string h1 = run(61000, "1;" + g), h2 = run(61001, "2;" + g);
  ASSERT_EQ(h2[0], '\x7f');
  std::string reference = decompress(61100, p2);
  reference += decompress(61100, h2);
  for (int round = 0; round < 3; ++round) {
    const uint64_t ctx = 61200 + static_cast<uint64_t>(round);
    decompress(ctx, p1);
    decompress(ctx, p2);
    // Source 1's tid now names another text: its reference to f goes.
    const std::string q = run(61300 + static_cast<uint64_t>(round), "1;" + other);
    ASSERT_EQ(q[6], p1[6]) << "the same tid";
    decompress(ctx, q);
    std::string got = decompress(ctx, p2);
    got += decompress(ctx, h2);
    EXPECT_EQ(got, reference) << round;
    EXPECT_EQ(decompress(ctx, h1).find("error"), std::string::npos);
  }
}

// Blocks freed with a placed plan and with a heap plan are reused by texts
// made the other way; every plan ends with its text (the sanitised runs see
// one freed wrongly or left behind) and answers as a fresh one does.
TEST(PlanRoads, PoolReuseMixesPlacedAndBuiltPlans) {
  const bc::service::PacketMeta meta{170, 170, false, 4242, 24, 0x0123456789ABull, true};
  bc::fusion::SignaturePool pool;
  std::mt19937 rng(5);
  std::vector<std::string> texts;
  for (int i = 0; i < 24; ++i) {
    std::string sig = "n1.OK.{TS}|";
    for (int r = 0; r <= i % 9; ++r) sig += "t" + std::to_string(r) + ">\x01:\x01|";
    if (i % 5 == 0) sig += std::string(3000, 'q') + "|";
    texts.push_back(sig);
  }
  std::vector<const bc::fusion::Signature*> held(texts.size(), nullptr);
  size_t answered = 0;
  for (int step = 0; step < 4000; ++step) {
    const size_t i = rng() % texts.size();
    if (held[i] != nullptr && rng() % 2 == 0) {
      pool.release(held[i]);
      held[i] = nullptr;
      continue;
    }
    const bool place = rng() % 2 == 0;
    bc::service::AnswerPlanPlacer placer;
    const bc::fusion::Signature* s = pool.acquire(texts[i], place ? &placer : nullptr);
    if (held[i] != nullptr) {
      EXPECT_EQ(s, held[i]);
      pool.release(s);
    }
    held[i] = s;
    std::vector<std::string_view> values;
    for (int r = 0; r <= static_cast<int>(i) % 9; ++r) values.insert(values.end(), {"OK", "12"});
    bc::fusion::SignaturePool fresh;
    const bc::fusion::Signature* f = fresh.acquire(texts[i]);
    std::string a, b;
    const bool direct = bc::service::answer_direct(a, texts[i], *s, values, meta);
    EXPECT_EQ(direct, bc::service::answer_direct(b, texts[i], *f, values, meta));
    answered += direct ? 1 : 0;
    EXPECT_EQ(a, b) << step;
    fresh.release(f);
  }
  for (const auto* s : held)
    if (s != nullptr) pool.release(s);
  EXPECT_EQ(pool.size(), 0u);
  EXPECT_GT(answered, 1000u) << "the plans are usable ones";
}

// Threads on one context and on contexts of their own receive sources with
// templates of their own; every answer is the one a single thread got.
TEST(PlanRoads, ThreadsAnswerAsOneThreadDoes) {
  constexpr int kSources = 60, kThreads = 4;
  std::vector<std::vector<std::string>> packets(kSources);
  for (int s = 0; s < kSources; ++s) {
    const std::string loc = "l" + std::to_string(100 + s).substr(1) + "\xc3\xa9x";  // 6 bytes: Base64 without padding
    for (const char* ts : {"AYvP5WgA", "AYvP5WgB", "AYvP5WgC"}) {
      const std::string f = "n1.OK." + std::string(ts) + "|t>OK.C:" + (ts[7] == 'C' ? "5" : "4") + "|h>OK.m/s:7|@" +
                            b64(loc);
      packets[s].push_back(run(62000, std::to_string(1000 + s) + ";" + f));
      ASSERT_FALSE(packets[s].back().empty());
    }
  }
  std::vector<std::string> reference;
  for (int s = 0; s < kSources; ++s)
    for (const std::string& p : packets[s]) reference.push_back(decompress(62001, p));
  std::vector<std::vector<std::string>> got(kThreads * 2);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads * 2; ++t) {
    threads.emplace_back([&, t] {
      // Even threads share context 62002, odd ones have their own.
      const uint64_t ctx = t % 2 == 0 ? 62002 : 62100 + static_cast<uint64_t>(t);
      // Threads sharing the context take sources of their own, so each
      // source's packets still arrive in order.
      for (int s = 0; s < kSources; ++s) {
        const bool mine = t % 2 == 1 || s % kThreads == t / 2;
        for (const std::string& p : packets[s]) got[t].push_back(mine ? decompress(ctx, p) : std::string());
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads * 2; ++t) {
    if (t % 2 == 1) {
      EXPECT_EQ(got[t], reference) << t;
      continue;
    }
    for (size_t i = 0; i < reference.size(); ++i) {
      if (static_cast<int>(i / 3) % kThreads == t / 2) {
        EXPECT_EQ(got[t][i], reference[i]) << t << " " << i;
      }
    }
  }
}
