// The keyed hash that places source aids in a context's source table: it is
// SipHash, and no set of aids a sender can choose piles up in one run of an
// open-addressed table, whether built against the old unkeyed hash, against
// the keyed one under a guessed key, or following a simple pattern (a
// multiply-add hash, universal as it is, fails the progressions and grids
// here for about one key in three).
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "codec/hash.hpp"

using namespace bc;

namespace {

// The reference implementation's SipHash-2-4 for four-byte messages; the
// table uses the same function with one compression and three final rounds.
TEST(KeyedHash, SipHashMatchesTheReference) {
  ASSERT_GE(sodium_init(), 0);
  std::mt19937_64 rng(11);
  for (int i = 0; i < 1000; ++i) {
    unsigned char key[crypto_shorthash_siphash24_KEYBYTES];
    for (auto& b : key) b = static_cast<unsigned char>(rng());
    const auto x = static_cast<uint32_t>(i < 4 ? (i == 0 ? 0 : i == 1 ? 1 : i == 2 ? 0x80000000u : 0xFFFFFFFFu) : rng());
    const unsigned char msg[4] = {static_cast<unsigned char>(x), static_cast<unsigned char>(x >> 8),
                                  static_cast<unsigned char>(x >> 16), static_cast<unsigned char>(x >> 24)};
    unsigned char expected[crypto_shorthash_siphash24_BYTES];
    crypto_shorthash_siphash24(expected, msg, sizeof msg, key);
    codec::HashKey k;
    std::memcpy(&k.k0, key, 8);
    std::memcpy(&k.k1, key + 8, 8);
    const uint64_t got = codec::siphash_u32<2, 4>(k, x);
    unsigned char got_bytes[8];
    for (int b = 0; b < 8; ++b) got_bytes[b] = static_cast<unsigned char>(got >> (8 * b));
    ASSERT_EQ(0, std::memcmp(got_bytes, expected, 8)) << "x=" << x;
  }
}

// Linear probing as the source table does it, in a table of 2^17 slots (where
// 60,000 sources live): the mean number of slots a lookup walks past its home.
double mean_displacement(const std::vector<uint32_t>& aids) {
  constexpr size_t kSlots = size_t{1} << 17;
  std::vector<char> used(kSlots, 0);
  size_t total = 0;
  for (uint32_t aid : aids) {
    size_t i = codec::keyed_hash_u32(aid) & (kSlots - 1);
    while (used[i]) {
      i = (i + 1) & (kSlots - 1);
      ++total;
    }
    used[i] = 1;
  }
  return static_cast<double>(total) / static_cast<double>(aids.size());
}

template <class Keep>
std::vector<uint32_t> drawn(uint64_t seed, size_t n, Keep keep) {
  std::mt19937_64 rng(seed);
  std::unordered_set<uint32_t> seen;
  std::vector<uint32_t> out;
  while (out.size() < n) {
    const auto aid = static_cast<uint32_t>(rng());
    if (keep(aid) && seen.insert(aid).second) out.push_back(aid);
  }
  return out;
}

uint64_t old_home(uint32_t aid) { return (uint64_t{aid} * 0x9E3779B97F4A7C15ull) >> 32; }

TEST(KeyedHash, ChosenAidSetsCostWhatRandomOnesCost) {
  constexpr size_t n = 60000;
  const double random = mean_displacement(drawn(1, n, [](uint32_t) { return true; }));
  // At this load (0.46) linear probing walks about 0.42 slots on average.
  EXPECT_LT(random, 0.8);
  struct Case {
    const char* name;
    std::vector<uint32_t> aids;
  };
  std::vector<Case> cases;
  std::vector<uint32_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint32_t>(i);
  cases.push_back({"sequential", v});
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint32_t>(i << 16);
  cases.push_back({"multiples of 2^16", v});
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint32_t>(i << 16 | 0x1234);
  cases.push_back({"equal low 16 bits", v});
  cases.push_back({"equal high 12 bits", drawn(2, n, [](uint32_t a) { return (a >> 20) == 0x5A5; })});
  cases.push_back({"old hash, first quarter", drawn(3, n, [](uint32_t a) { return (old_home(a) & 0x1FFFF) < 0x8000; })});
  {
    // Walking the aids in order: every 4096th has old home slot 0 in tables
    // up to 4096 slots.
    std::vector<uint32_t> same;
    for (uint32_t a = 0; same.size() < n / 10; ++a)
      if ((old_home(a) & 0xFFF) == 0) same.push_back(a);
    cases.push_back({"old hash, one slot in 4096", same});
  }
  cases.push_back({"keyed hash under a guessed key", drawn(5, n, [](uint32_t a) {
                     return (codec::siphash_u32<1, 3>(codec::HashKey{}, a) & 0x1FFFF) < 0x8000;
                   })});
  // Blocks of 256 consecutive aids 2^20 apart: a grid, where a linear hash
  // clusters.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint32_t>((i >> 8) << 20 | (i & 0xFF));
  cases.push_back({"blocks of 256, 2^20 apart", v});
  for (const Case& c : cases) {
    const double d = mean_displacement(c.aids);
    const double expected = c.aids.size() == n ? random : 0.1;  // the smaller set fills a tenth as much
    EXPECT_LT(d, expected * 2 + 0.1) << c.name << ": " << d << " slots against " << random << " for random aids";
  }
}

}  // namespace

// Signatures a sender could choose offline against a fixed hash: texts that
// share a home slot under the unkeyed string hash, and texts whose block
// zeroes an unkeyed multiply (then everything before it is forgotten). Under
// this process's key they spread over the slots as random texts do.
TEST(KeyedHash, ChosenSignaturesDoNotShareHomeSlots) {
  constexpr uint64_t kMask = (1u << 12) - 1;
  const std::string tail = "|temperature_inner_sensorx>\x01:\x01|humidity_relative_sensorx>\x01:\x01|";
  std::vector<std::string> same_home, zeroing;
  const auto home = [&](const std::string& s) { return codec::StringHash{}(s) & kMask; };
  for (uint64_t i = 0; same_home.size() < 1000; ++i) {
    std::string s = "dev" + std::to_string(i) + ".1.{TS}" + tail;
    if (home(s) == 0) same_home.push_back(std::move(s));
  }
  char zero_block[8];
  const uint64_t zero = 0xA0761D6478BD642Full;  // the unkeyed hash's first block constant
  std::memcpy(zero_block, &zero, 8);
  for (int i = 0; i < 1000; ++i)
    zeroing.push_back("n" + std::to_string(i) + std::string(15 - std::to_string(i).size(), '.') +
                      std::string(zero_block, 8) + std::string(8, 'x') + tail);
  for (const auto* set : {&same_home, &zeroing}) {
    std::unordered_set<uint64_t> unkeyed, keyed;
    for (const std::string& s : *set) {
      unkeyed.insert(home(s));
      keyed.insert(codec::keyed_text_hash(s) & kMask);
    }
    // 1,000 random texts in 4,096 slots take about 885 homes.
    EXPECT_LE(unkeyed.size(), 1u);
    EXPECT_GT(keyed.size(), 800u);
  }
}
