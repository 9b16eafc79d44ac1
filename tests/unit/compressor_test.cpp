// Compressor configuration, fact conversion and its token writers.
#include <gtest/gtest.h>

#include <cmath>
#include <iterator>
#include <memory>
#include <random>
#include <regex>
#include <thread>

#include "compressor/compressor.hpp"
#include "compressor/convert.hpp"
#include "compressor/tokens.hpp"
#include "codec/ascii.hpp"
#include "codec/text_fact.hpp"
#include "codec/utf8.hpp"
#include "helpers.hpp"

using namespace bc;
using namespace bc::compressor;
using bc::test::call;
using bc::test::Rec;
using bc::test::u8;
using bc::test::unhex;

namespace {

// Serialised configuration that the Parsing test expects to give scale 100, seconds autoscale on,
// two unit aliases and two state aliases; FiveReadingsAndTrailers passes it to the C entry point.
const std::string kConfig62 = unhex(
    "00 00 00 02 01 00 00 00 02 00 00 00 03 43 65 6c 00 00 00 01 43 00 00 00 03 6b 50 61 00 00 00 02 6b 50 00 00 00 "
    "02 00 00 00 02 4f 4b 00 00 00 01 31 00 00 00 04 57 41 52 4e 00 00 00 01 32");

// Length word that fact() writes in place of a trailer string to mark that trailer as absent.
constexpr uint32_t kAbsent = 0xFFFFFFFF;

// One reading of a fact; fact() serialises its fields in the order id, state, value, unit.
struct Reading {
  std::string id, state;
  double value;
  std::string unit;
};

// Builds a serialised fact with Rec: source, state, f64 timestamp, u32 reading count, each
// reading, then the trailers text, link and blob, each written as a string or as kAbsent. With
// empty strings, no readings and no trailers this comes to 4+4+8+4+3*4 = 32 bytes, the size of the
// shortest fact in ShapesAndFailures.
std::string fact(std::string_view source, std::string_view state, double ts, const std::vector<Reading>& readings,
                 std::optional<std::string> text = {}, std::optional<std::string> link = {},
                 std::optional<std::string> blob = {}) {
  Rec r;
  r.str(source).str(state).f64(ts).u32(static_cast<uint32_t>(readings.size()));
  for (const auto& x : readings) r.str(x.id).str(x.state).f64(x.value).str(x.unit);
  // The initializer list fixes the trailer order text, link, blob, which the converter marks with
  // &, # and @ in that order.
  for (const auto& o : {text, link, blob}) {
    if (o) r.str(*o);
    else r.u32(kAbsent);
  }
  return r.b;
}

// Compressor left at its defaults apart from scale; scale 1 leaves values multiplied by one.
Compressor plain(int64_t scale = 1) {
  Compressor c;
  c.scale = scale;
  return c;
}

// Maps a failed conversion to the literal "<failed>", so it can never compare equal to real
// output.
std::string convert(const Compressor& c, std::string_view f) {
  std::string out;
  return convert_fact(c, f, out) ? out : "<failed>";
}

// Encodes one unit onto an empty buffer; by default the compressor has scale 100 and no aliases.
std::string unit(std::string_view u, const Compressor& c = plain(100)) {
  std::string out;
  encode_unit(out, c, u);
  return out;
}

// Scale 100 by default, as the ScaledValues cases assume.
std::string scaled(double v, int64_t scale = 100) {
  std::string out;
  render_scaled(out, scale, v);
  return out;
}

}  // namespace

TEST(CompressorConfig, Parsing) {
  const auto c = compressor_parse(kConfig62);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->scale, 100);
  EXPECT_TRUE(c->seconds_autoscale);
  EXPECT_EQ(c->unit_aliases.find("cel"), "C");
  EXPECT_EQ(c->unit_aliases.find("kpa"), "kP");
  EXPECT_EQ(c->state_aliases.find("ok"), "1");
  EXPECT_EQ(c->state_aliases.find("warn"), "2");
  EXPECT_EQ(c->state_aliases.find("OK"), std::nullopt);  // keys are stored lower-cased

  // The smallest configuration is 13 zero bytes: a u32 precision, a flag byte and two u32 alias
  // counts. Precision 0 gives scale 10^0 = 1.
  const std::string zero(13, '\0');
  ASSERT_TRUE(compressor_parse(zero));
  EXPECT_EQ(compressor_parse(zero)->scale, 1);
  // One trailing byte, or a cut at any field boundary, is rejected.
  EXPECT_FALSE(compressor_parse(zero + "x"));
  EXPECT_FALSE(compressor_parse(zero.substr(0, 9)));
  EXPECT_FALSE(compressor_parse(zero.substr(0, 4)));
  // The first u32 is a power of ten: 18 gives 10^18, the largest that fits int64_t, and 19 is
  // refused.
  EXPECT_EQ(compressor_parse(Rec().u32(18).u8(0).u32(0).u32(0).b)->scale, 1000000000000000000);
  EXPECT_FALSE(compressor_parse(Rec().u32(19).u8(0).u32(0).u32(0).b));
  // Any non-zero flag byte, here 2, turns seconds_autoscale on.
  EXPECT_TRUE(compressor_parse(Rec().u32(0).u8(2).u32(0).u32(0).b)->seconds_autoscale);
  // Keys that differ only in ASCII case collapse to one entry, and the later value wins.
  const auto last = compressor_parse(Rec().u32(0).u8(0).u32(2).str("Cel").str("A").str("CEL").str("B").u32(0).b);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->unit_aliases.size(), 1u);
  EXPECT_EQ(last->unit_aliases.find("cel"), "B");
  // Invalid UTF-8 in a key (a lone 0xFF) or in a value (a truncated lead byte) fails the whole
  // parse.
  EXPECT_FALSE(compressor_parse(Rec().u32(0).u8(0).u32(1).str("k\xFF").str("v").u32(0).b));
  EXPECT_FALSE(compressor_parse(Rec().u32(0).u8(0).u32(0).u32(1).str("k").str("\xC3").b));
  EXPECT_FALSE(compressor_parse(Rec().u32(0).u8(0).u32(1).str("k").u32(99).b));  // runs past the end
}

TEST(CompressFact, FiveReadingsAndTrailers) {
  // A handle of 0 would mean the configuration was refused.
  const uint64_t h = bc_compressor_create_v1(u8(kConfig62), kConfig62.size());
  ASSERT_NE(h, 0u);
  const std::string f = fact("node7", "OK", 1700000000.5,
                             {{"t1", "OK", 21.456, "Cel"},
                              {"p1", "ok", 101.325, "kPa"},
                              {"f1", "WARN", 3.0, "100ms"},
                              {"x", "OK", -0.004, "unknown"},
                              {"q", "err", 2.5, "m/s2"}},
                             "r1", std::nullopt, "hi");
  // 186 = 27 header bytes (4+5 source, 4+2 state, 8 timestamp, 4 count) + 143 for the five
  // readings + 16 for the trailers (4+2 text, a 4-byte absent link, 4+2 blob).
  ASSERT_EQ(f.size(), 186u);
  EXPECT_EQ(bc::test::hex(f.substr(0, 27)),
            "00 00 00 05 6e 6f 64 65 37 00 00 00 02 4f 4b 41 d9 54 fc 40 20 00 00 00 00 00 05");
  // Reading states go through the state aliases case-insensitively, so OK, ok and WARN become
  // digits, while err has no alias and is kept. Values are scaled by 100, so -0.004 becomes -0.4,
  // which rounds to plain 0 with no sign.
  const std::string expect = "node7.1.AYvP5Wn0|t1>1.C:yC|p1>1.kP:2Dq|f1>2.a,dams:4Q|x>1.Z:0|q>err.m/s2:42|&r1|@aGk";
  ASSERT_EQ(expect.size(), 84u);
  // Called without a buffer, the function returns the needed length negated.
  EXPECT_EQ(bc_compress_fact_v1(h, u8(f), f.size(), nullptr, 0), -84);
  std::string out(84, '#');
  EXPECT_EQ(bc_compress_fact_v1(h, u8(f), f.size(), reinterpret_cast<uint8_t*>(out.data()), 84), 84);
  EXPECT_EQ(out, expect);
  // Handle 0 answers 0. After free returns 1, the same handle also answers 0.
  EXPECT_EQ(bc_compress_fact_v1(0, u8(f), f.size(), nullptr, 0), 0);
  EXPECT_EQ(bc_compressor_free_v1(h), 1);
  EXPECT_EQ(bc_compress_fact_v1(h, u8(f), f.size(), nullptr, 0), 0);
}

TEST(CompressFact, ShapesAndFailures) {
  const Compressor c = plain();
  const std::string shortest = unhex("00000000 00000000 0000000000000000 00000000 ffffffff ffffffff ffffffff");
  ASSERT_EQ(shortest.size(), 32u);
  // Empty source and state leave only the two dots. Timestamp 0 becomes eight A's. With no
  // trailers, nothing follows the bar after the header.
  EXPECT_EQ(convert(c, shortest), "..AAAAAAAA|");
  EXPECT_EQ(convert(c, fact("", "", 0, {}, "", "", "")), "..AAAAAAAA|&|#|@");
  EXPECT_EQ(convert(c, fact("", "", 0, {}, std::nullopt, "https://")), "..AAAAAAAA|#|");
  EXPECT_EQ(convert(c, fact("", "", 0, {}, std::nullopt, "https://ab")), "..AAAAAAAA|#YWI|");
  EXPECT_EQ(convert(c, fact("", "", 0, {}, std::nullopt, "HTTPS://")), "..AAAAAAAA|#SFRUUFM6Ly8|");
  // A separator inside a field stands as it is.
  EXPECT_EQ(convert(c, fact("a|b", "s.t", 0, {{"x>y", "", 1, "m"}})), "a|b.s.t.AAAAAAAA|x>y>.m:1|");
  // Any byte after the last trailer fails the conversion.
  EXPECT_EQ(convert(c, shortest + "x"), "<failed>");
  EXPECT_EQ(convert(c, fact("", "", 0, {{"\xFF", "", 1, ""}})), "<failed>");
  // Four billion announced readings and none present: fails without reserving for them.
  std::string huge = shortest;
  // Bytes 16..19 hold the reading count (after 4+4 for the empty strings and 8 for the timestamp);
  // setting all four to 0xFF announces 4294967295 readings.
  huge[19] = huge[18] = huge[17] = huge[16] = '\xff';
  std::string out;
  EXPECT_FALSE(convert_fact(c, huge, out));
  // The small capacity shows the announced count was not used to reserve space before the readings
  // were read.
  EXPECT_LT(out.capacity(), 4096u);
  std::string missing = fact("", "", 0, {{"a", "b", 1, "c"}});
  // The count's low byte becomes 2 while only one reading follows, so the input runs out
  // mid-reading.
  missing[19] = 2;
  EXPECT_EQ(convert(c, missing), "<failed>");
}

TEST(CompressFact, TimestampToken) {
  Compressor on = plain();
  on.seconds_autoscale = true;
  const Compressor off = plain();
  // A timestamp token is eight base64url characters of a 48-bit value, so 1e11 and 99999999999
  // differ only at the end. Negative and NaN inputs give zero, and 1e30 saturates to all ones.
  // With autoscale on, values below 1e11 count as seconds and are multiplied by 1000. So
  // 1700000000.5 s matches 1700000000500.9 ms with its fraction dropped.
  struct Case {
    const Compressor* c;
    double t;
    const char* token;
  } cases[] = {{&on, 1e11, "ABdIdugA"},  {&on, 99999999999.0, "WvMQejwY"}, {&off, 99999999999.0, "ABdIduf_"},
               {&off, -5, "AAAAAAAA"},   {&off, NAN, "AAAAAAAA"},           {&off, 1e30, "________"},
               {&on, -5, "AAAAAAAA"},    {&off, 1700000000500.9, "AYvP5Wn0"}, {&on, 1700000000.5, "AYvP5Wn0"}};
  for (const auto& c : cases) {
    std::string out;
    timestamp_token(out, *c.c, c.t);
    EXPECT_EQ(out, c.token) << c.t;
  }
}

TEST(Tokens, ScaledValues) {
  struct Case {
    double v;
    const char* token;
  } cases[] = {{21.456, "yC"},    {101.325, "2Dq"}, {0.125, "c"},      {0.375, "C"},     {-0.125, "-c"},
               {-0.004, "0"},     {INFINITY, "0"},  {-INFINITY, "0"},  {NAN, "0"},       {0.005, "0"},
               {0.015, "2"},      {1e300, "aZl8N0y58M7"}, {-1e300, "-aZl8N0y58M8"}};
  // Tokens are signed base 62 with digits 0-9, a-z, A-Z. For example, 21.456*100 = 2145.6 rounds
  // to 2146 = 34*62+38, written yC. Ties go to even: 12.5 becomes 12 (c), 37.5 becomes 38 (C) and
  // 0.5 becomes 0. Non-finite inputs give 0, and ±1e300 saturate at the int64 ends.
  for (const auto& c : cases) EXPECT_EQ(scaled(c.v), c.token) << c.v;
  std::string m;
  render_multiplier(m, 100, 3.0000000000001);
  render_multiplier(m, 100, 3);
  render_multiplier(m, 100, 2.9999999999999);
  // 3.0000000000001 is taken as whole and written 3, while 2.9999999999999 is scaled instead; 300
  // = 4*62+52 is written 4Q.
  EXPECT_EQ(m, "3" "3" "4Q");  // 2.9999999999999 is not whole: scaled to 300
}

TEST(Tokens, UnitTable) {
  struct Case {
    std::string_view in, out;
  } cases[] = {{"unknown", "Z"},     {"", "Z"},          {"Unknown", "Unknown"}, {"m2", "m2"},       {"kg/m3", "kg/m3"},
               {" m / s ", "m/s"},   {"m//s", "m//s"},   {"   ", ""},            {"100ms", "a,dams"}, {"2500m", "42,dam"},
               {"15m", "f,m"},       {"2.5kg", "42,kg"}, {"0.5l", "O,l"},        {".5l", "O,l"},     {"1e3m", "1,km"},
               {"1E3m", "1,km"},     {"1000000g", "1,Mg"}, {"-5m", "-5,m"},      {"+7x", "7,x"},     {"3 m", "3, m"},
               {"10", "10"},         {"nanometer", "0,ometer"}, {"Infinity", "0"}, {"5e9Hz", "5,GHz"},
               {"\xE2\x80\x83m\xC2\xA0", "m"}, {"1e400m", "0,m"}, {"1e-400m", "0,m"}, {"2e1.5", "2,da.5"}};
  // A leading number is rewritten as a base-62 coefficient and a comma before the rest of the
  // unit. unknown and the empty unit become Z, but matching is case-sensitive, so Unknown is kept.
  // The grammar accepts nan and infinity, which is why nanometer becomes 0,ometer and Infinity
  // becomes 0.
  for (const auto& c : cases) EXPECT_EQ(unit(c.in), c.out) << c.in;
  Compressor aliases = plain(100);
  // Alias keys are matched against the lower-cased unit, so Mg finds the alias stored under mg.
  aliases.unit_aliases = AliasTable(AliasMap{{"mg", "MG!"}, {"", "E"}});
  EXPECT_EQ(unit("Mg", aliases), "MG!");
  EXPECT_EQ(unit("12", aliases), "E12");
  // The rest after the prefix is cut to 68 bytes, at a character boundary.
  const std::string long_rest = "5" + std::string(67, 'x') + "\xC3\xA9" "z";
  // The 67 x's plus the two-byte é would reach byte 69, past the 68-byte limit, so the cut falls
  // before é.
  EXPECT_EQ(unit(long_rest), "5," + std::string(67, 'x'));
  EXPECT_EQ(unit("5" + std::string(80, 'y')), "5," + std::string(68, 'y'));
}

TEST(Tokens, AliasTableFindsEveryKey) {
  AliasMap many;
  for (int i = 0; i < 300; ++i) many.emplace("key" + std::to_string(i), "v" + std::to_string(i));
  const AliasTable t(many);
  const AliasTable copy = t;  // copies keep working
  EXPECT_EQ(t.size(), 300u);
  for (int i = 0; i < 300; ++i) ASSERT_EQ(copy.find("key" + std::to_string(i)), "v" + std::to_string(i));
  // key300 is one past the inserted range and must miss.
  EXPECT_EQ(t.find("key300"), std::nullopt);
  EXPECT_EQ(t.find(""), std::nullopt);
}

// Folding on the fly finds exactly what lower-casing first finds, for every
// key length around the short-key paths and for non-ASCII bytes.
TEST(Tokens, FoldedLookupMatchesLowerCasedLookup) {
  std::mt19937 rng(8);
  // Besides the letters, the alphabet holds @ [ ` {, the bytes just outside the ASCII letter
  // ranges that must not fold, and non-ASCII bytes.
  const std::string alphabet = "aAzZ@[`{09_\xC3\xA9\xC4";
  AliasMap keys;
  std::vector<std::string> probes;
  for (int i = 0; i < 400; ++i) {
    std::string k(rng() % 24, ' ');
    for (char& c : k) c = alphabet[rng() % alphabet.size()];
    std::string lower = k;
    for (char& c : lower) c = bc::codec::ascii_lower(c);
    // Only odd iterations store their key, so about half the probes miss.
    if (i % 2) keys.emplace(lower, "v" + std::to_string(i));
    probes.push_back(k);
  }
  const AliasTable t(keys);
  for (const std::string& p : probes) {
    std::string lower = p;
    for (char& c : lower) c = bc::codec::ascii_lower(c);
    ASSERT_EQ(t.find_folded(p), t.find(lower)) << p;
  }
}

TEST(Tokens, AliasLookupKeepsCaseOfMisses) {
  const AliasTable m(AliasMap{{"ok", "1"}});
  std::string out;
  // A hit writes the alias (OK gives 1). Misses are copied with their case kept: Err, the
  // 100-character key, and any key looked up in an empty table.
  alias_lookup(out, m, "OK");
  alias_lookup(out, m, "Err");
  alias_lookup(out, m, std::string(100, 'O'));
  alias_lookup(out, AliasTable{}, "Ok");
  EXPECT_EQ(out, "1Err" + std::string(100, 'O') + "Ok");
}

// The number grammar against a regular expression and strtod.
TEST(Tokens, NumberGrammarMatchesAnIndependentOracle) {
  // Optional sign, then inf, infinity or nan, or a decimal with at least one digit and an optional
  // exponent that must have digits; icase lets INF and E match.
  const std::regex grammar(R"(^[+-]?((inf|infinity|nan)|(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?)$)", std::regex::icase);
  const std::string alphabet = "0123456789.eE+-infatyIN x";
  std::mt19937 rng(17);
  size_t accepted = 0;
  for (int i = 0; i < 200000; ++i) {
    std::string s(1 + rng() % 8, ' ');
    for (auto& ch : s) ch = alphabet[rng() % alphabet.size()];
    const auto v = parse_number(s);
    const bool expect = std::regex_match(s, grammar);
    ASSERT_EQ(v.has_value(), expect) << "'" << s << "'";
    if (!v) continue;
    ++accepted;
    const double ref = std::strtod(s.c_str(), nullptr);
    // NaN never equals itself, so a NaN result is checked with isnan alone.
    if (std::isnan(ref)) {
      ASSERT_TRUE(std::isnan(*v)) << s;
    } else {
      ASSERT_EQ(*v, ref) << s;
    }
  }
  // Guards against random strings that almost never reach the accepting side.
  EXPECT_GT(accepted, 1000u);
}

// The one-pass numeric prefix of a unit against trying every prefix with the
// same regular expression.
TEST(Tokens, NumericPrefixMatchesEveryPrefixTried) {
  const std::regex grammar(R"(^[+-]?((inf|infinity|nan)|(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?)$)", std::regex::icase);
  const std::string alphabet = "0123456789.eE+-infatyINFATY/x";
  std::mt19937 rng(23);
  size_t with_prefix = 0;
  for (int i = 0; i < 50000; ++i) {
    std::string s(1 + rng() % 14, ' ');
    for (auto& ch : s) ch = alphabet[rng() % alphabet.size()];
    size_t longest = 0;
    for (size_t len = 1; len <= s.size(); ++len)
      if (std::regex_match(s.substr(0, len), grammar)) longest = len;
    // numeric_prefix_length must be the longest prefix the grammar accepts, or 0. So 1e+ gives 1,
    // -Infinit gives 4 (-Inf), 12.5.6 gives 4 and infinityx gives 8.
    ASSERT_EQ(numeric_prefix_length(s), longest) << "'" << s << "'";
    with_prefix += longest > 0;
  }
  EXPECT_GT(with_prefix, 5000u);
  for (std::string_view s : {"infinityx", "-Infinit", "nan7", "+.5e-3x", "1e+", "12.5.6"}) {
    size_t longest = 0;
    for (size_t len = 1; len <= s.size(); ++len)
      if (std::regex_match(std::string(s.substr(0, len)), grammar)) longest = len;
    EXPECT_EQ(numeric_prefix_length(s), longest) << s;
  }
}

namespace {

// 128-bit integers hold the exact products the oracle compares.
__extension__ typedef __int128 i128;

// render_scaled's integer by exact arithmetic on the double product: c is
// M * 2^E exactly, so floor and the fraction follow from integer operations
// and the band is compared exactly.
std::optional<int64_t> exact_scaled(int64_t scale, double v) {
  const double c = v * static_cast<double>(scale);
  if (!std::isfinite(c)) return 0;
  int e;
  const double m = std::frexp(c, &e);  // c = m * 2^e, 0.5 <= |m| < 1
  // Scaling the mantissa by 2^53 is exact, so M is the double's whole significand and c = M * 2^E.
  const auto M = static_cast<i128>(std::ldexp(m, 53));
  const int E = e - 53;
  if (E >= 0) {
    if (E > 9) return std::nullopt;  // saturation territory, out of this oracle's range
    return static_cast<int64_t>(M << E);
  }
  const int k = -E;
  // Beyond k = 70 the oracle gives up. Up to there, 500000000001 * 2^k stays below 2^110, well
  // within i128.
  if (k > 70) return std::nullopt;
  const i128 one = static_cast<i128>(1) << k;
  // Floor division that also holds for negative M: M = -3 with one = 2 gives -((3+1)/2) = -2 =
  // floor(-1.5).
  i128 fl = M >= 0 ? M / one : -((-M + one - 1) / one);
  const i128 num = M - fl * one;  // 0 <= num < 2^k
  const i128 t = static_cast<i128>(1000000000000);
  // A fraction below 0.499999999999 rounds down and one above 0.500000000001 rounds up. Anything
  // inside that band counts as a tie and goes to the even integer.
  if (num * t < static_cast<i128>(499999999999) * one) return static_cast<int64_t>(fl);
  if (num * t > static_cast<i128>(500000000001) * one) return static_cast<int64_t>(fl + 1);
  return static_cast<int64_t>(fl % 2 == 0 ? fl : fl + 1);
}

}  // namespace

TEST(Tokens, RoundingMatchesExactArithmetic) {
  std::mt19937_64 rng(23);
  std::uniform_real_distribution<double> wide(-1e6, 1e6);
  size_t compared = 0;
  for (int i = 0; i < 300000; ++i) {
    // Precision 0..6 gives a scale from 1 to 10^6.
    const int precision = static_cast<int>(rng() % 7);
    int64_t scale = 1;
    for (int p = 0; p < precision; ++p) scale *= 10;
    double v;
    switch (i % 3) {
      case 0: v = wide(rng); break;
      // v = n / (2*scale) puts v*scale exactly on halves, so every case here is a tie.
      case 1: v = static_cast<double>(static_cast<int64_t>(rng() % 2000001) - 1000000) / (2.0 * scale); break;  // ties
      // Half-integers nudged by -1e-13, 0 or +1e-13 probe both edges of the tie band.
      default: v = (static_cast<double>(static_cast<int64_t>(rng() % 200001) - 100000) + 0.5) / scale +
                   (static_cast<double>(rng() % 3) - 1) * 1e-13; break;  // around the band
    }
    const auto expect = exact_scaled(scale, v);
    // Cases the oracle declines are skipped; the count check below keeps that share small.
    if (!expect) continue;
    ASSERT_EQ(scaled_integer(scale, v), *expect) << v << " scale " << scale;
    ++compared;
  }
  EXPECT_GT(compared, 250000u);
}


// Unit tokens from the per-thread cache equal fresh ones, with two
// compressors of different aliases and precisions taking turns, units that
// share cache slots, and units too long to be kept.
TEST(Tokens, UnitTokenCacheAnswersAsEncodeUnit) {
  // Precision 2 (scale 100) with no aliases, against precision 0 (scale 1) with unit aliases for
  // cel and k.
  const auto plain = compressor_parse(Rec().u32(2).u8(0).u32(0).u32(0).b);
  const auto aliased = compressor_parse(Rec().u32(0).u8(0).u32(2).str("cel").str("C").str("k").str("kilo").u32(0).b);
  ASSERT_TRUE(plain && aliased);
  UnitTokenCache cache;
  std::mt19937 rng(31);
  const std::string alphabet = "Cel/k2 .5mM";
  for (int i = 0; i < 20000; ++i) {
    std::string unit(rng() % 30, ' ');
    for (auto& ch : unit) ch = alphabet[rng() % alphabet.size()];
    // A third of the draws use fixed common units so the cache sees repeats.
    if (rng() % 3 == 0) unit = std::vector<std::string>{"Cel", "kPa", "2.5kW", "m/s2", "100ms"}[rng() % 5];
    // The two compressors take turns on one cache, so an entry made under one must never answer
    // for the other.
    const Compressor& c = (rng() % 2) ? *plain : *aliased;
    std::string cached, fresh;
    cache.append(cached, c, unit);
    encode_unit(fresh, c, unit);
    ASSERT_EQ(cached, fresh) << "'" << unit << "'";
  }
}

// The conversion writes through its own cursor; the oracle is the routine it
// replaced, one append per field through the public token writers. Values
// run over every precision and the edges of rounding and saturation; ids,
// aliases and units over every length the copy branches and the buffer's
// growth meet, with and without the unit cache, onto a non-empty output.
namespace {

// The expected conversion, one field at a time: source.state.timestamp| header, then
// id>state.unit:value| per reading, then the text trailer through extra_append. Link and blob stay
// absent in every fact compared with it.
std::string convert_by_appends(const Compressor& c, const std::string& source, const std::string& state, double ts,
                               const std::vector<Reading>& readings, const std::optional<std::string>& text) {
  std::string out;
  auto state_token = [&](const std::string& s) { alias_lookup(out, c.state_aliases, s); };
  out += source + '.';
  state_token(state);
  out += '.';
  timestamp_token(out, c, ts);
  out += '|';
  for (const auto& r : readings) {
    out += r.id + '>';
    state_token(r.state);
    out += '.';
    encode_unit(out, c, r.unit);
    out += ':';
    render_scaled(out, c.scale, r.value);
    out += '|';
  }
  if (text) codec::text_fact::extra_append(out, codec::text_fact::Extra::Text, *text);
  return out;
}

}  // namespace

TEST(CompressFact, CursorWriterMatchesAppendingOracle) {
  const std::string long_alias(200, 'L');
  // Flag 1 turns autoscale on. A 90-character unit alias and a 200-character state alias make the
  // writer copy long strings.
  const auto aliased = compressor_parse(
      Rec().u32(0).u8(1).u32(2).str("cel").str("C").str("w").str(std::string(90, 'W')).u32(3)
          .str("ok").str("1").str("long").str(long_alias).str("warning-level-three").str("w3").b);
  ASSERT_TRUE(aliased);
  std::vector<std::unique_ptr<Compressor>> compressors;
  // One compressor for each precision 0..18, that is scale 1 through 10^18.
  for (uint32_t precision = 0; precision <= 18; ++precision)
    compressors.push_back(compressor_parse(Rec().u32(precision).u8(0).u32(0).u32(0).b));

  // Ties, values that round to zero, a denormal, the int64 ends, values past them, and non-finite
  // inputs.
  const double values[] = {0.0,   -0.0,   0.5,    -0.5,   1.5,     2.5,      0.125,   -0.125,  1e-19,   -1e-19,
                           0.004, -0.004, 0.005,  0.015,  21.456,  -21.456,  101.325, 9.999,   99.995,  1e6,
                           -1e6,  1e15,   1e18,   -1e18,  9.2e18,  -9.3e18,  1e300,   -1e300,  4.9e-324, 123456789.987654321,
                           NAN,   INFINITY, -INFINITY, 9223372036854775807.0, -9223372036854775808.0};
  const std::string ids[] = {"", "a", "abc", "abcd", "abcdefg", "abcdefgh", "abcdefghijklmnop",
                             "abcdefghijklmnopq", std::string(40, 'x'), "caf\xC3\xA9"};
  const std::string units[] = {"Cel", "w", "", "unknown", "2.5kW", "m/s2", std::string(30, 'u'), "1e300/s"};
  const std::string states[] = {"OK", "ok", "long", "Warning-Level-Three", "", "other"};

  std::mt19937 rng(27);
  UnitTokenCache cache;
  for (int round = 0; round < 3000; ++round) {
    // Every fourth round uses the aliased compressor, the only one here with autoscale on.
    const Compressor& c = (round % 4 == 0) ? *aliased : *compressors[rng() % compressors.size()];
    std::vector<Reading> readings(rng() % 9);
    for (auto& r : readings)
      r = {ids[rng() % std::size(ids)], states[rng() % std::size(states)], values[rng() % std::size(values)],
           units[rng() % std::size(units)]};
    const std::string& source = ids[rng() % std::size(ids)];
    const std::string& state = states[rng() % std::size(states)];
    // The same instant in seconds and in milliseconds; the two match only under autoscale.
    const double ts = (rng() % 2) ? 1700000000.5 : 1700000000500.0;
    std::optional<std::string> text;
    if (rng() % 2) text = ids[rng() % std::size(ids)];
    const std::string f = fact(source, state, ts, readings, text);
    const std::string expect = convert_by_appends(c, source, state, ts, readings, text);
    // A prefix of 0..4 or 300 bytes checks that conversion appends after existing output,
    // including when the buffer must grow.
    const std::string prefix(rng() % 3 == 0 ? 300 : rng() % 5, '#');

    std::string plain_out = prefix, cached_out = prefix;
    TimestampToken token;
    ASSERT_TRUE(convert_fact(c, f, plain_out));
    ASSERT_TRUE(convert_fact(c, f, cached_out, &cache, &token));
    ASSERT_EQ(plain_out, prefix + expect) << round;
    ASSERT_EQ(cached_out, prefix + expect) << round;
    std::string ts_token;
    const uint64_t raw48 = timestamp_token(ts_token, c, ts);
    // token.offset counts from where the fact's output begins, so the prefix length is added
    // first.
    EXPECT_EQ(cached_out.substr(prefix.size() + token.offset, 8), ts_token);
    EXPECT_EQ(token.raw48, raw48);
    // A fact cut anywhere leaves the output as it was.
    std::string cut_out = prefix;
    // Cutting 1..8 bytes from the end always lands inside the trailers, so the fact is incomplete,
    // and the cut must leave even the cached path's output untouched.
    EXPECT_FALSE(convert_fact(c, std::string_view(f).substr(0, f.size() - 1 - rng() % 8), cut_out, &cache));
    EXPECT_EQ(cut_out, prefix);
  }
}
