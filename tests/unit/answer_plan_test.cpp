// Heartbeat and diff answers written straight from a template's values must
// be the bytes the general road gives: the signature filled into text, read
// back and written.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>

#include "codec/base64.hpp"
#include "codec/text_fact.hpp"
#include "codec/utf8.hpp"
#include "fusion/decoder.hpp"
#include "fusion/decompose.hpp"
#include "service/fact_object.hpp"

using namespace bc;
namespace fs = std::filesystem;

namespace {

const service::PacketMeta kMeta{170, 170, false, 4242, 24, 0x0123456789ABull, true};

// The general road's answer, or nullopt where it fails to rebuild.
std::optional<std::string> general_answer(std::string_view sig, std::span<const std::string_view> values) {
  char ts[8];
  codec::timestamp_text(kMeta.timestamp_raw, ts);
  const std::string_view ts_text(ts, sizeof ts);
  std::string rebuilt;
  if (!fusion::rebuild(sig, ts_text, values, rebuilt)) return std::nullopt;
  const std::string_view text = codec::utf8_valid(rebuilt) ? std::string_view(rebuilt) : std::string_view();
  service::FactObject fact;
  service::read_text_fact(codec::text_fact::strip_source_prefix(text), fact, {ts_text, kMeta.timestamp_raw});
  std::string out;
  service::fact_json_append(out, fact, kMeta);
  return out;
}

// Checks one case with the signature pooled whole and, as a context pools
// it for a source whose head is cut off, from its first '.'; true when the
// direct answer took it. The plans stay with `pool`'s texts, as in a
// context, so later cases meet plans built before.
bool same_answer(fusion::SignaturePool& pool, std::string_view sig, std::span<const std::string_view> values) {
  std::optional<bool> taken;
  std::vector<std::string_view> forms = {sig};
  if (const size_t dot = sig.find('.'); dot != std::string_view::npos) forms.push_back(sig.substr(dot));
  for (const std::string_view form : forms) {
    const fusion::Signature* pooled = pool.acquire(form);
    std::string fast = "prefix";
    const bool direct = service::answer_direct(fast, sig, *pooled, values, kMeta);
    if (!direct) {
      EXPECT_EQ(fast, "prefix");
    } else {
      const auto general = general_answer(sig, values);
      EXPECT_TRUE(general.has_value()) << testing::PrintToString(std::string(sig));
      if (general) {
        EXPECT_EQ(fast, "prefix" + *general) << testing::PrintToString(std::string(sig));
      }
    }
    // Whether a fact is answered directly does not depend on how its
    // signature is pooled.
    if (taken) {
      EXPECT_EQ(*taken, direct) << testing::PrintToString(std::string(sig));
    }
    taken = direct;
    pool.release(pooled);
  }
  return *taken;
}

std::string url64(std::string_view s) {
  std::string out;
  codec::base64_url_append(out, s);
  return out;
}

}  // namespace

TEST(AnswerPlan, FixedCases) {
  fusion::SignaturePool plans;
  const struct {
    std::string sig;
    std::vector<std::string> values;
    bool direct;
  } cases[] = {
      {"n1.OK.{TS}|t>\x01:\x01|", {"OK.Cel", "3s"}, true},
      {"n1.OK.{TS}|t>\x01:\x01|&u4pruy|#" + url64("x.io/a?b=\"c\"") + "|", {"1.%RH", "-zz"}, true},
      // Fixed readings, empty pieces, a piece without slots, escapes.
      {"n\"1.O\\K.{TS}||a>b.c:Z|plain|q\n>\x01:\x01|&g|&h|", {"st\t.un\"it", "Q"}, true},
      {"n1.OK.{TS}|t>\x01:\x01", {"OK", ""}, true},
      {"n1.OK.{TS}|t>\x01:\x01|", {"OK.Cel", "abc.d"}, true},          // a token that does not read
      {"n1.OK.{TS}|t>\x01:\x01|", {"OK.Cel", "zzzzzzzzzzzz"}, true},  // past the exact range
      {"n1.OK.{TS}|>\x01:\x01|", {"é.°C", "1"}, true},
      // Shapes left to the general road.
      {"n1.OK.{TS}|t>\x01:\x01|", {"OK:x", "1"}, false},
      {"n1.OK.{TS}|t>\x01:\x01|", {"OK", "1|x>y.z:2"}, false},
      {"n1.OK.{TS}|t>\x01:\x01|", {"OK", "1@eA"}, false},
      {"n1.OK.{TS}|t>\x01:\x01|", {"OK", "\x01"}, false},
      {"n1.OK.{TS}|t>\x01:\x01|", {"O;K", "1"}, false},
      {"n1.OK.{TS}|t>\x01:\x01|", {"\xff", "1"}, false},
      {"n1.OK.{TS}|t>\x01:\x01|", {"OK"}, false},
      {"n1.OK.{TS}|t>\x01:\x01|@" + url64("blob"), {"OK", "1"}, false},
      {"n1.OK.x.{TS}|t>\x01:\x01|", {"OK", "1"}, false},
      {"n1.{TS}|t>\x01:\x01|", {"OK", "1"}, false},
      {"n{TS}1.OK.{TS}|t>\x01:\x01|", {"OK", "1"}, false},
      {"n1.OK.{TS}|&t>\x01:\x01|", {"OK", "1"}, false},
      {"n1.OK.{TS}|t>\x01:x:\x01|", {"OK", "1"}, false},
  };
  for (const auto& c : cases) {
    std::vector<std::string_view> views(c.values.begin(), c.values.end());
    EXPECT_EQ(same_answer(plans, c.sig, views), c.direct) << testing::PrintToString(c.sig);
  }
}

// Random signatures and values over the bytes every reader decides by.
TEST(AnswerPlan, RandomSignaturesAndValues) {
  std::mt19937 rng(7);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  static const std::string_view kAtoms[] = {"a", "Z", "0", ".", ":", ">", "|", "@", ";", "&", "#", "\"", "\\",
                                            "\n", "\x01", "{TS}", "é", "\xff", "-", "_", "OK", "Cel"};
  auto word = [&](size_t most) {
    std::string s;
    for (size_t n = pick(most + 1); n > 0; --n) {
      if (pick(3) == 0) {
        s += kAtoms[pick(std::size(kAtoms))];
      } else {
        s += "abc.Q"[pick(5)];
      }
    }
    return s;
  };
  fusion::SignaturePool plans;
  size_t direct = 0;
  constexpr size_t kCases = 20000;
  for (size_t i = 0; i < kCases; ++i) {
    std::string sig = pick(8) == 0 ? word(6) : "src" + std::to_string(pick(50)) + ".OK";
    sig += pick(10) == 0 ? word(3) : ".{TS}";
    sig += '|';
    size_t slots = 0;
    const size_t pieces = pick(4) == 0 ? 9 + pick(4) : pick(7);
    for (size_t p = 0; p < pieces; ++p) {
      switch (pick(8)) {
        case 0: sig += word(8) + '|'; break;
        case 1: sig += "&" + word(4) + '|'; break;
        case 2: sig += "#" + url64(word(5)) + '|'; break;
        case 3: sig += "f" + std::to_string(p) + ">OK.V:" + std::string(1, "019aZ-"[pick(6)]) + '|'; break;
        default: sig += "r" + std::to_string(p) + ">\x01:\x01|"; slots += 2; break;
      }
    }
    if (pick(10) == 0) sig += "@" + url64(word(4));
    if (pick(10) == 0) sig.pop_back();
    if (pick(20) == 0) ++slots;
    std::vector<std::string> values;
    for (size_t v = 0; v < slots; ++v) {
      if (v % 2 == 0) values.push_back(pick(6) == 0 ? word(6) : std::string(pick(2) ? "OK.Cel" : "WARN.%RH"));
      else values.push_back(pick(6) == 0 ? word(4) : std::string(1 + pick(4), "0aZz-"[pick(5)]));
    }
    std::vector<std::string_view> views(values.begin(), values.end());
    direct += same_answer(plans, sig, views) ? 1 : 0;
  }
  // Most cases must take the direct road, or the comparison shows little.
  EXPECT_GT(direct, kCases / 3);
}

// The texts of the fuzz corpora, decomposed as a full packet would be, then
// answered with their own values and with the values moved around.
TEST(AnswerPlan, FuzzCorpusTexts) {
  fusion::SignaturePool plans;
  std::mt19937 rng(11);
  for (const char* dir : {"round_trip", "decompose", "compress_fact"}) {
    for (const auto& entry : fs::directory_iterator(fs::path(BC_TESTDATA_DIR) / ".." / "fuzz_corpus" / dir)) {
      std::ifstream in(entry.path(), std::ios::binary);
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      std::string sig;
      fusion::DecomposedInput parts;
      if (!fusion::decompose_raw_input(text, sig, parts)) continue;
      std::vector<std::string_view> views(parts.values.span().begin(), parts.values.span().end());
      same_answer(plans, sig, views);
      std::shuffle(views.begin(), views.end(), rng);
      same_answer(plans, sig, views);
    }
  }
}

// The answer writer formats integers itself; every length must read as
// std::to_chars writes it, and values as the shortest double text.
TEST(AnswerPlan, NumbersAtEveryLength) {
  std::vector<uint64_t> numbers = {0, UINT64_MAX, UINT64_MAX - 1};
  for (uint64_t p = 1; p <= UINT64_MAX / 10; p *= 10) {
    for (uint64_t v : {p - 1, p, p + 1, p * 9 + p - 1}) numbers.push_back(v);
  }
  for (const uint64_t v : numbers) {
    service::PacketMeta meta = kMeta;
    meta.timestamp_raw = v;
    meta.source_aid = static_cast<uint32_t>(v);
    std::string out;
    service::packet_meta_append(out, meta);
    EXPECT_NE(out.find("\"source_aid\":" + std::to_string(static_cast<uint32_t>(v)) + ","), std::string::npos) << out;
    EXPECT_NE(out.find("\"timestamp_raw\":" + std::to_string(v) + "}"), std::string::npos) << out;
    // Values m / 10000 below 2^38, through the writer and through a double.
    const int64_t m = static_cast<int64_t>(v % (uint64_t{1} << 38) * 10000 / 7);
    for (const int64_t signed_m : {m, -m}) {
      std::string direct, via_double;
      service::value_e4_append(direct, signed_m);
      service::double_append(via_double, static_cast<double>(signed_m) / 10000.0);
      EXPECT_EQ(direct, via_double) << signed_m;
    }
  }
}

// A plan is kept with its pooled signature, built once, grows with the text
// it was built from, and goes with the text.
TEST(AnswerPlan, KeptWithItsSignature) {
  fusion::SignaturePool pool;
  const std::vector<std::string_view> values = {"OK.Cel", "1"};
  for (const std::string& tail : {std::string("t>\x01:\x01|"), "t>\x01:\x01|" + std::string(100000, 'x') + "|",
                                  "t>\x01:\x01|" + std::string(20000, '"') + "|"}) {
    const std::string sig = "n1.OK.{TS}|" + tail;
    const fusion::Signature* pooled = pool.acquire(sig);
    EXPECT_EQ(service::answer_plan_bytes(*pooled), 0u);
    std::string out;
    ASSERT_TRUE(service::answer_direct(out, sig, *pooled, values, kMeta));
    const size_t bytes = service::answer_plan_bytes(*pooled);
    EXPECT_GT(bytes, 0u);
    EXPECT_LE(bytes, 256 + 6 * sig.size());
    std::string again;
    ASSERT_TRUE(service::answer_direct(again, sig, *pooled, values, kMeta));
    EXPECT_EQ(again, out);
    EXPECT_EQ(service::answer_plan_bytes(*pooled), bytes);
    pool.release(pooled);  // the plan goes with it (the sanitised runs see a leak)
  }
  // Many readings, every one slotted.
  std::string sig = "n1.OK.{TS}|";
  std::vector<std::string_view> many;
  for (int i = 0; i < 3000; ++i) {
    sig += "r" + std::to_string(i) + ">\x01:\x01|";
    many.push_back(values[0]);
    many.push_back(values[1]);
  }
  const fusion::Signature* pooled = pool.acquire(sig);
  EXPECT_TRUE(same_answer(pool, sig, many));
  EXPECT_LE(service::answer_plan_bytes(*pooled), 256 + 6 * sig.size());
  pool.release(pooled);
  // Fixed readings of escaped one-byte fields grow most: their plan is not
  // kept, and their answers go the general road.
  std::string grown = "n1.OK.{TS}|t>\x01:\x01|";
  for (int i = 0; i < 2000; ++i) grown += "\x02>\x02.\x02:1|";
  pooled = pool.acquire(grown);
  std::string out;
  EXPECT_FALSE(service::answer_direct(out, grown, *pooled, values, kMeta));
  EXPECT_LE(service::answer_plan_bytes(*pooled), 256u);
  pool.release(pooled);
  EXPECT_EQ(pool.size(), 0u);
}

// A plan placed in its text's block when the text is made answers as the
// plan built on the text's first answer does, and ends with the text.
TEST(AnswerPlan, PlacedWithItsText) {
  fusion::SignaturePool lazy, placed;
  const std::vector<std::string_view> values = {"OK.Cel", "1"};
  std::string grown = "n1.OK.{TS}|t>\x01:\x01|";  // a plan not kept: the unusable one is placed
  for (int i = 0; i < 2000; ++i) grown += "\x02>\x02.\x02:1|";
  for (const std::string& sig : {std::string("n1.OK.{TS}|t>\x01:\x01|"), std::string("n1.OK.{TS}|t>\x01:\x01|g@u9x|"),
                                 "n1.OK.{TS}|t>\x01:\x01|" + std::string(20000, '"') + "|", grown}) {
    service::AnswerPlanPlacer placer;
    const fusion::Signature* a = lazy.acquire(sig);
    const fusion::Signature* b = placed.acquire(sig, &placer);
    ASSERT_NE(b->note(), nullptr);
    EXPECT_EQ(b->text(), sig);
    std::string from_lazy, from_placed;
    const bool direct = service::answer_direct(from_lazy, sig, *a, values, kMeta);
    EXPECT_EQ(service::answer_direct(from_placed, sig, *b, values, kMeta), direct);
    EXPECT_EQ(from_placed, from_lazy);
    EXPECT_EQ(service::answer_plan_bytes(*b), service::answer_plan_bytes(*a));
    // A text already pooled keeps what it has: no second plan.
    service::AnswerPlanPlacer unused;
    EXPECT_EQ(placed.acquire(sig, &unused), b);
    placed.release(b);
    lazy.release(a);
    placed.release(b);  // the sanitised runs see a plan freed wrongly or left behind
  }
  EXPECT_EQ(placed.size(), 0u);
}

// Through a source's templates: heartbeats answered from the plan of the
// signature the template has now, also after a full packet redefined it
// (the old signature and its plan are freed then).
TEST(AnswerPlan, FollowsRedefinedTemplates) {
  fusion::FusionState state;
  auto table = state.lock();
  struct Sink final : fusion::RebuildSink {
    std::string out;
    bool take(std::string_view sig, const fusion::Signature& pooled, fusion::ValueViews values) override {
      out.clear();
      const bool direct = service::answer_direct(out, sig, pooled, values, kMeta);
      EXPECT_TRUE(direct);
      const auto general = general_answer(sig, values);
      EXPECT_TRUE(general.has_value());
      if (direct && general) {
        EXPECT_EQ(out, *general);
      }
      return direct;
    }
  } sink;
  std::vector<std::string_view> views;
  std::string scratch;
  const std::vector<std::string_view> values = {"1.C", "2s", "1.H", "-q"};
  std::set<std::string_view> seen;
  for (const char* location : {"u4pruydq", "u4pruyde", "u4pruydq"}) {
    seen.insert(location);
    for (uint32_t aid = 1; aid <= 3; ++aid) {
      const std::string sig = "dev" + std::to_string(aid) + ".OK.{TS}|t>\x01:\x01|rh>\x01:\x01|&" + location + "|";
      fusion::fusion_register_full(*table, aid, 24, sig, values);
      ASSERT_TRUE(fusion::fusion_decode(*table, aid, 127, 24, "", views, scratch, sink));
      EXPECT_NE(sink.out.find(std::string("\"geohash\":\"") + location + "\""), std::string::npos) << sink.out;
      EXPECT_NE(sink.out.find("\"id\":\"dev" + std::to_string(aid) + "\""), std::string::npos) << sink.out;
    }
    // The three sources share one pooled signature a location, and with it
    // one plan; a redefined template's earlier signature still names it.
    EXPECT_EQ(table->signatures().size(), seen.size());
  }
}
