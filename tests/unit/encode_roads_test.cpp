// The batch encode splits a converted text where the converter says it put
// its separators; the general road finds them by scanning the text. Both
// must give the same signature, values and timestamp for every fact, and a
// batch the same packets, byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "codec/text_fact.hpp"
#include "compressor/compressor.hpp"
#include "compressor/convert.hpp"
#include "fusion/decompose.hpp"
#include "helpers.hpp"
#include "service/pipeline_batch.hpp"
#include "service/scratch.hpp"

using namespace bc;
using bc::test::hex;
using bc::test::Rec;

namespace {

constexpr uint32_t kAbsent = 0xFFFFFFFF;

struct Reading {
  std::string id, state;
  double value;
  std::string unit;
};

struct Fact {
  std::string source, state;
  double ts;
  std::vector<Reading> readings;
  std::optional<std::string> text, link, blob;
};

std::string binary(const Fact& f) {
  Rec r;
  r.str(f.source).str(f.state).f64(f.ts).u32(static_cast<uint32_t>(f.readings.size()));
  for (const auto& x : f.readings) r.str(x.id).str(x.state).f64(x.value).str(x.unit);
  for (const auto& o : {f.text, f.link, f.blob}) {
    if (o) r.str(*o);
    else r.u32(kAbsent);
  }
  return r.b;
}

// Config: precision, autoscale, units (name, token), state aliases.
std::string config(uint32_t precision, const std::vector<std::pair<std::string, std::string>>& units = {},
                   const std::vector<std::pair<std::string, std::string>>& states = {}) {
  Rec r;
  r.u32(precision).u8(1).u32(static_cast<uint32_t>(units.size()));
  for (const auto& [k, v] : units) r.str(k).str(v);
  r.u32(static_cast<uint32_t>(states.size()));
  for (const auto& [k, v] : states) r.str(k).str(v);
  return r.b;
}

// Aliases and unit tokens that themselves hold separators.
const std::vector<std::pair<std::string, std::string>> kOddUnits = {
    {"Cel", "C"}, {"kPa", "kP"}, {"odd", "a|b:c>d;e"}, {"colon", "x:y"}, {"gt", "g>t"}};
const std::vector<std::pair<std::string, std::string>> kOddStates = {
    {"OK", "1"}, {"bar", "b|r"}, {"semi", "s;i"}, {"gt", "g>t"}, {"colon", "c:n"}, {"dot", "d.t"}};

// Six readings as both benchmark fleets send them, at one step of a walk.
std::vector<Reading> fleet_readings(int step) {
  const double w = 0.25 * (step % 7);
  return {{"t1", "OK", 21.5 + w, "Cel"},   {"t2", "OK", 24.5 - w, "Cel"},    {"p1", "OK", 101.325, "kPa"},
          {"p2", "OK", 99.8 + w, "kPa"},   {"h1", "OK", 45.0, "%RH"},        {"st", "OK", 0, "unknown"}};
}

// The table of shapes: the benchmark fleets, value edges, and fields that
// hold every separator and escapes. `clean`: no field holds ';', '|' or '>'
// once aliased, so the fast split must take the fact.
struct Shape {
  const char* what;
  Fact fact;
  bool clean;
};

std::vector<Shape> shapes() {
  std::vector<Shape> v;
  const double ts = 1700000000500.0;
  v.push_back({"fleet, shared text", {"node-0007", "OK", ts, fleet_readings(0), "shared-A", {}, {}}, true});
  v.push_back({"fleet, own location", {"node-0042", "OK", ts, fleet_readings(1), "u4pruydq", {}, {}}, true});
  v.push_back({"fleet, no text", {"node-0099", "OK", 1700000000.25, fleet_readings(2), {}, {}, {}}, true});
  v.push_back({"no readings", {"n", "OK", ts, {}, {}, {}, {}}, true});
  v.push_back({"empty fields", {"", "", 0, {{"", "", 0, ""}, {"", "", -0.0, ""}}, "", "", ""}, true});
  {
    std::vector<Reading> edges;
    const double values[] = {0.0,     -0.0,   -1.5,    0.5,     -0.5,    0.004,  0.005,   -0.005,  1e-19,
                             -1e-19,  9.9999, 99.995,  1e15,    1e18,    -1e18,  9.2e18,  -9.3e18, 1e300,
                             -1e300,  4.9e-324, NAN,   INFINITY, -INFINITY, 9223372036854775807.0,
                             -9223372036854775808.0, 123456789.987654321};
    int i = 0;
    for (const double x : values) edges.push_back({"v" + std::to_string(i++), "OK", x, "Cel"});
    v.push_back({"value edges", {"edge", "OK", ts, edges, {}, {}, {}}, true});
  }
  {
    std::vector<Reading> many;
    for (int i = 0; i < 140; ++i) many.push_back({"r" + std::to_string(i), "OK", i * 0.5 - 30, "kPa"});
    v.push_back({"140 readings", {"big", "OK", ts, many, "t", {}, {}}, true});
  }
  v.push_back({"long ids and units",
               {std::string(40, 'S'), "long-state-" + std::string(30, 's'), ts,
                {{std::string(17, 'i'), "OK", 1, std::string(30, 'u')}, {"caf\xC3\xA9", "OK", 2, "m/s2"}},
                std::string(100, 'x'), {}, {}},
               true});
  v.push_back({"escapes in text",
               {"n", "OK", ts, fleet_readings(3), std::string("quote\" back\\ tab\t nl\n nul") + '\0' + "!", {}, {}},
               true});
  v.push_back({"separators in extras",
               {"n", "OK", ts, fleet_readings(4), "a>b:c|d&e#f@g", "https://example.org/x?a=1", "blob:bytes"},
               true});
  v.push_back({"'.' and ':' in the head", {"a.b:c", "O.K:@", ts, fleet_readings(5), {}, {}, {}}, true});
  v.push_back({"':' '.' '@' in readings",
               {"n", "O:K", ts, {{"t:1", "a.b", 1, "m:s"}, {"x@y", "OK", 2, "a.b.c"}, {"p", "colon", 3, "colon"}},
                {}, {}, {}},
               true});
  // Separators that move a cut: the fast split must refuse or agree.
  v.push_back({"';' in the source id", {"a;b", "OK", ts, fleet_readings(0), {}, {}, {}}, false});
  v.push_back({"'|' in the source id", {"a|b", "OK", ts, fleet_readings(0), {}, {}, {}}, false});
  v.push_back({"'>' in the source id", {"a>b", "OK", ts, fleet_readings(0), {}, {}, {}}, false});
  v.push_back({"'|' in the state", {"n", "O|K", ts, fleet_readings(0), {}, {}, {}}, false});
  v.push_back({"a timestamp-like state", {"n", "OK.AAAAAAAB|x", ts, fleet_readings(0), {}, {}, {}}, false});
  v.push_back({"'>' in a sensor id", {"n", "OK", ts, {{"t>1", "OK", 1, "Cel"}, {"t2", "OK", 2, "Cel"}}, {}, {}, {}},
               false});
  v.push_back({"'|' in a sensor id", {"n", "OK", ts, {{"t|1", "OK", 1, "Cel"}}, {}, {}, {}}, false});
  v.push_back({"';' in a sensor id", {"n", "OK", ts, {{"t;1", "OK", 1, "Cel"}}, {}, {}, {}}, false});
  v.push_back({"'|' in a reading state", {"n", "OK", ts, {{"t", "O|K", 1, "Cel"}}, {}, {}, {}}, false});
  v.push_back({"'>' in a reading state", {"n", "OK", ts, {{"t", "O>K", 1, "Cel"}}, {}, {}, {}}, false});
  v.push_back({"'|' and ';' in a unit", {"n", "OK", ts, {{"t", "OK", 1, "m|s"}, {"u", "OK", 2, "m;s"}}, {}, {}, {}},
               false});
  v.push_back({"'>' in a unit", {"n", "OK", ts, {{"t", "OK", 1, "m>s"}}, {}, {}, {}}, false});
  v.push_back({"';' in the text", {"n", "OK", ts, fleet_readings(0), "x;y", {}, {}}, false});
  // Long runs of one separator: the counts run past what a byte lane holds.
  v.push_back({"4,096 '|' in the source id", {std::string(4096, '|'), "OK", ts, fleet_readings(0), {}, {}, {}},
               false});
  v.push_back({"a sensor id of 5,000 '>'",
               {"n", "OK", ts, {{std::string(5000, '>'), "OK", 1, "Cel"}, {"t", "OK", 2, "Cel"}}, {}, {}, {}},
               false});
  {
    // Clean but long: every lane counts the readings' own separators many times.
    std::vector<Reading> wide;
    for (int i = 0; i < 600; ++i) wide.push_back({"s" + std::to_string(i % 10), "OK", i * 1.0, "Cel"});
    v.push_back({"600 short readings", {"n", "OK", ts, wide, {}, {}, {}}, true});
  }
  v.push_back({"separators in aliases and tokens",
               {"n", "semi", ts,
                {{"t", "bar", 1, "odd"}, {"u", "gt", 2, "gt"}, {"w", "colon", 3, "colon"}, {"d", "dot", 4, "Cel"}},
                {}, {}, {}},
               false});
  return v;
}

std::vector<std::string> views(const fusion::DecomposedInput& parts) {
  return {parts.values.span().begin(), parts.values.span().end()};
}

}  // namespace

// Every shape under every precision and under aliases that hold separators:
// the marked split equals the scanning one whenever it takes the text, and
// takes every clean one.
TEST(EncodeRoads, MarkedSplitMatchesTheScanningSplit) {
  std::vector<std::unique_ptr<compressor::Compressor>> compressors;
  for (uint32_t precision = 0; precision <= 18; ++precision)
    compressors.push_back(compressor::compressor_parse(config(precision)));
  compressors.push_back(compressor::compressor_parse(config(2, kOddUnits, kOddStates)));
  const auto table = shapes();
  size_t fast = 0;
  for (const auto& c : compressors) {
    ASSERT_TRUE(c);
    const bool odd_aliases = !c->state_aliases.empty();
    compressor::UnitTokenCache units;
    for (const Shape& s : table) {
      SCOPED_TRACE(s.what);
      const std::string f = binary(s.fact);
      // A text already in the buffer must not confuse the marks.
      std::string text = "stale;|>";
      text.clear();
      codec::text_fact::Marks marks;
      compressor::TimestampToken token;
      ASSERT_TRUE(compressor::convert_fact(*c, f, text, &units, &token, &marks));

      std::string general_sig = "old", marked_sig = "old";
      fusion::DecomposedInput general, marked;
      const bool general_ok = fusion::decompose_raw_input(text, general_sig, general);
      const bool marked_ok = fusion::decompose_marked(text, marks, marked_sig, marked);
      if (s.clean && !odd_aliases) {
        EXPECT_TRUE(marked_ok);
      }
      if (!marked_ok) {
        EXPECT_EQ(marked_sig, "old");  // untouched
        continue;
      }
      ++fast;
      ASSERT_TRUE(general_ok);
      EXPECT_EQ(marked_sig, general_sig);
      EXPECT_EQ(views(marked), views(general));
      EXPECT_EQ(marked.timestamp, general.timestamp);
      EXPECT_EQ(marked.timestamp.data(), text.data() + token.offset);
    }
  }
  EXPECT_GT(fast, 0u);
}

// Marks that do not belong to the text are refused, never read out of range.
TEST(EncodeRoads, MarksThatDoNotFitAreRefused) {
  const auto c = compressor::compressor_parse(config(2));
  ASSERT_TRUE(c);
  const Fact f{"node-1", "OK", 1700000000500.0, fleet_readings(0), "loc", {}, {}};
  std::string text;
  codec::text_fact::Marks good;
  ASSERT_TRUE(compressor::convert_fact(*c, binary(f), text, nullptr, nullptr, &good));
  std::string sig;
  fusion::DecomposedInput parts;
  ASSERT_TRUE(fusion::decompose_marked(text, good, sig, parts));

  const auto spoil = [&](auto&& change) {
    codec::text_fact::Marks m = good;
    change(m);
    std::string s = "old";
    fusion::DecomposedInput p;
    return fusion::decompose_marked(text, m, s, p) || s != "old";
  };
  EXPECT_FALSE(spoil([](auto& m) { m.count += 1; }));  // more readings than marked
  EXPECT_FALSE(spoil([](auto& m) { m.count -= 1; }));  // a reading left over
  EXPECT_FALSE(spoil([](auto& m) { m.head_dot += 1; }));
  EXPECT_FALSE(spoil([](auto& m) { m.head_end += 1; }));
  EXPECT_FALSE(spoil([&](auto& m) { m.tail = text.size() + 1; }));
  EXPECT_FALSE(spoil([](auto& m) { m.readings[0] += 1; }));
  EXPECT_FALSE(spoil([](auto& m) { m.readings[4] = m.readings[0]; }));
  EXPECT_FALSE(spoil([](auto& m) { m.readings[2] = 0xFFFFFFF0u; }));
  EXPECT_FALSE(spoil([](auto& m) { m.readings.clear(); }));
  EXPECT_FALSE(fusion::decompose_marked(std::string_view(text).substr(0, good.tail - 1), good, sig, parts));
}

// A batch of every shape, each source sending a few steps (full, diffs,
// heartbeats, forced fulls), split the marked way and by scanning, each on a
// context of its own: the responses, packets and their framing, are the same
// byte for byte.
TEST(EncodeRoads, BatchPacketsMatchTheScanningRoadByteForByte) {
  const auto table = shapes();
  std::vector<std::pair<uint32_t, std::string>> records;  // (aid and strategy byte, fact)
  for (int step = 0; step < 4; ++step) {
    for (size_t i = 0; i < table.size(); ++i) {
      Fact f = table[i].fact;
      f.ts += step * 1000.0;
      // Walk some values and states and keep the others: diffs (whose
      // bodies carry both kinds of value) and heartbeats.
      for (size_t k = 0; k < f.readings.size(); ++k) {
        if ((k + static_cast<size_t>(step)) % 3 == 0 && std::isfinite(f.readings[k].value))
          f.readings[k].value += step * 0.5;
        if (step == 2 && k % 4 == 1) f.readings[k].state = k % 8 == 1 ? "WARN" : "bar";
      }
      records.emplace_back(static_cast<uint32_t>(100 + i), binary(f));
    }
  }
  uint64_t ctx = 27000;
  for (const std::string& cfg : {config(2), config(0), config(18), config(4, kOddUnits, kOddStates)}) {
    const auto c = compressor::compressor_parse(cfg);
    ASSERT_TRUE(c);
    const uint64_t marked_ctx = ++ctx, scanned_ctx = ++ctx;
    auto scratch = std::make_unique<service::Scratch>();
    size_t packets = 0;
    // Batches of 64, as a sender would cut them; the last step forces fulls.
    for (size_t at = 0; at < records.size(); at += 64) {
      const size_t n = std::min<size_t>(64, records.size() - at);
      std::string responses[2];
      for (const auto split : {service::BatchSplit::Marked, service::BatchSplit::Scanned}) {
        Rec r;
        r.u64(0).u64(split == service::BatchSplit::Marked ? marked_ctx : scanned_ctx).u32(static_cast<uint32_t>(n)).str("");
        for (size_t k = at; k < at + n; ++k)
          r.u32(records[k].first).u8(k + 64 >= records.size() && k % 2 == 0 ? 1 : 0).str(records[k].second);
        service::BatchHeader h;
        ASSERT_TRUE(service::batch_header_parse(r.b, h));
        std::string& out = responses[split == service::BatchSplit::Marked ? 0 : 1];
        service::pipeline_batch(h, *c, *scratch, out, split);
      }
      ASSERT_EQ(hex(responses[0]), hex(responses[1])) << "batch at " << at;
      // Entries with a packet: longer than the header and CRCs.
      for (size_t p = 4; p + 4 <= responses[0].size();) {
        const uint32_t len = (uint32_t{uint8_t(responses[0][p])} << 24) |
                             (uint32_t{uint8_t(responses[0][p + 1])} << 16) |
                             (uint32_t{uint8_t(responses[0][p + 2])} << 8) | uint8_t(responses[0][p + 3]);
        packets += len > 0;
        p += 4 + len;
      }
    }
    // Most facts travel (a few shapes cannot split or send a diff).
    EXPECT_GT(packets, records.size() * 3 / 4);
  }
}
