// The strict JSON reader: JSONTestSuite, Boost.JSON as an oracle, deep nesting.
#include <gtest/gtest.h>

#include <array>
#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <random>

#include "codec/json.hpp"
#include "codec/json_request.hpp"

using namespace bc::codec::json;
namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// After one value only the end may follow, so trailing text such as "1 2" is rejected.
bool skip_whole(std::string_view text) {
  Reader r(text);
  return r.skip() && r.at_end();
}

// The two fields the request reader knows; any other key is skipped as a whole value.
constexpr std::array<FieldRule, 2> kFields = {{{"ctx_id", FieldKind::Integer}, {"raw_input", FieldKind::String}}};

bool read_as_request(std::string_view text) {
  std::array<FieldValue, 2> v;
  return read_request(text, kFields, v, 2);
}

// The depth limit is raised so that Boost accepts or rejects on grammar alone, the same basis the
// reader uses for deep nesting.
bool boost_accepts(std::string_view text) {
  boost::json::parse_options opt;
  opt.max_depth = 100000;
  boost::system::error_code ec;
  boost::json::parse(text, ec, {}, opt);
  return !ec;
}

}  // namespace

// y_ values are accepted as skipped members, n_ texts rejected everywhere, and
// each i_ file gets the answer pinned below: numbers of any size and any depth
// are valid; lone surrogates, invalid UTF-8 and a BOM are not.
TEST(JsonSuite, EveryFileAsWholeTextAndAsSkippedMember) {
  const fs::path dir = BC_JSON_SUITE_DIR;
  ASSERT_TRUE(fs::is_directory(dir)) << dir;
  size_t files = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    const std::string text = slurp(entry.path());
    bool expect;
    // The first letter of the file name gives the suite's verdict: y must be accepted, n rejected.
    if (name[0] == 'y') expect = true;
    else if (name[0] == 'n') expect = false;
    else expect = name.rfind("i_number", 0) == 0 || name == "i_structure_500_nested_arrays.json";
    ++files;
    EXPECT_EQ(skip_whole(text), expect) << name;
    // The text is wrapped as an unknown member, placed both first and last, so skipping is tried
    // before a comma and before the closing brace.
    const std::string first = "{\"x\":" + text + ",\"raw_input\":\"a.b|\"}";
    const std::string last = "{\"raw_input\":\"a.b|\",\"x\":" + text + "}";
    const std::string in_array = "[0,\"a.b|\"," + text + "]";
    EXPECT_EQ(read_as_request(first), expect) << name;
    EXPECT_EQ(read_as_request(last), expect) << name;
    // A top-level array is never a request, whatever its elements are.
    EXPECT_FALSE(read_as_request(in_array)) << name;  // a third element has no field
  }
  // Keeps an empty or wrong suite folder from passing with no files checked.
  EXPECT_GT(files, 300u);
}

TEST(JsonReader, RepeatedKeysInTheRequestObject) {
  EXPECT_FALSE(read_as_request(R"({"raw_input":"a.b|","a":"b","a":"c"})"));
  EXPECT_FALSE(read_as_request(R"({"raw_input":"a.b|","a":"b","a":"b"})"));
  // A repeat is rejected even when both values are equal, and for known fields as well as unknown
  // ones.
  EXPECT_FALSE(read_as_request(R"({"raw_input":"a.b|","raw_input":"a.b|"})"));
  // The same key written once plainly and once escaped is a repeat.
  EXPECT_FALSE(read_as_request(R"({"raw_input":"a.b|","raw\u005finput":"a.b|"})"));
  EXPECT_FALSE(read_as_request(R"({"raw_input":"a.b|","k":1,"\u006b":2})"));
  // Inside a skipped member a repeat is just JSON.
  EXPECT_TRUE(read_as_request(R"({"raw_input":"a.b|","x":{"a":1,"a":2}})"));
}

// The depths sit on each side of 64 and 128 and go up to one million.
TEST(JsonReader, DeepNestingWithoutRecursion) {
  for (size_t depth : {1u, 63u, 64u, 65u, 129u, 1000000u}) {
    const std::string arrays = std::string(depth, '[') + std::string(depth, ']');
    EXPECT_TRUE(skip_whole(arrays)) << depth;
    // With one closer missing, the outer array never ends.
    EXPECT_FALSE(skip_whole(std::string(depth, '[') + std::string(depth - 1, ']'))) << depth;
    std::string objects;
    for (size_t i = 0; i < depth; ++i) objects += "{\"k\":";
    objects += "0";
    objects += std::string(depth, '}');
    EXPECT_TRUE(read_as_request("{\"raw_input\":\"a.b|\",\"deep\":" + objects + "}")) << depth;
    // Mismatched closers at depth are caught.
    std::string mixed = std::string(depth, '[') + "{}" + std::string(depth - 1, ']') + "}";
    EXPECT_FALSE(skip_whole(mixed)) << depth;
  }
}

TEST(JsonReader, StringsUnescapeToUtf8) {
  struct Case {
    std::string_view json, value;
  } ok[] = {{R"("plain")", "plain"},
            {R"("a\"b\\c\/d\b\f\n\r\t")", "a\"b\\c/d\b\f\n\r\t"},
            {R"("\u00e9\u20ac\ud83d\ude00")", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
            {R"("\u0001")", std::string_view("\x01", 1)},
            {"\"caf\xC3\xA9\"", "caf\xC3\xA9"}};
  for (const auto& c : ok) {
    Reader r(c.json);
    std::string scratch;
    std::string_view v;
    ASSERT_TRUE(r.string(v, scratch)) << c.json;
    EXPECT_EQ(v, c.value);
  }
  for (std::string_view bad : {R"("\ud800")", R"("\udc00")", R"("\ud800\u0041")", R"("\x")", "\"a\x01\"", "\"\xFF\"",
                               R"("\u12")", "\"open"}) {
    Reader r(bad);
    std::string scratch;
    std::string_view v;
    EXPECT_FALSE(r.string(v, scratch)) << bad;
  }
}

TEST(JsonReader, StrictIntegers) {
  struct Case {
    std::string_view text;
    uint64_t max;
    bool ok;
    uint64_t value;
  } cases[] = {{"0", UINT64_MAX, true, 0},
               {"18446744073709551615", UINT64_MAX, true, UINT64_MAX},
               {"18446744073709551616", UINT64_MAX, false, 0},
               {"4294967295", 0xFFFFFFFF, true, 0xFFFFFFFF},
               {"4294967296", 0xFFFFFFFF, false, 0},
               {"-0", UINT64_MAX, false, 0},
               {"-1", UINT64_MAX, false, 0},
               {"1.0", UINT64_MAX, false, 0},
               {"1e0", UINT64_MAX, false, 0},
               {"01", UINT64_MAX, false, 0},
               {"\"1\"", UINT64_MAX, false, 0}};
  for (const auto& c : cases) {
    Reader r(c.text);
    uint64_t v = 0;
    // max is an inclusive bound: 4294967295 passes under 0xFFFFFFFF but 4294967296 fails. Signs,
    // fractions, exponents, leading zeros and quoted numbers all fail.
    EXPECT_EQ(r.uint(v, c.max), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.value);
    }
  }
}

// A number's token is exactly the grammar's match, white space before it
// skipped and whatever follows it left for the caller.
TEST(JsonReader, NumberTokens) {
  struct Case {
    std::string_view text;
    bool ok;
    std::string_view token;
    char next;  // the byte after it, 0 at the end
  } cases[] = {{" -0 ", true, "-0", 0},           {"1.5e-3,", true, "1.5e-3", ','},
               {"12345678901234567890123]", true, "12345678901234567890123", ']'},
               {"01", true, "0", '1'},            {"1.", false, "", 0},
               {"-", false, "", 0},               {"1e+", false, "", 0},
               {".5", false, "", 0},              {"+1", false, "", 0},
               {"NaN", false, "", 0},             {"\"1\"", false, "", 0},
               {"", false, "", 0}};
  for (const auto& c : cases) {
    Reader r(c.text);
    std::string_view t;
    // number() consumes only the grammar's longest match: "01" yields "0" and leaves '1', so
    // rejecting it is up to the caller, as at_end does in skip_whole.
    ASSERT_EQ(r.number(t), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(t, c.token);
      // peek() returns 0 at the end of the text, as the " -0 " case shows after its trailing
      // space.
      EXPECT_EQ(r.peek(), static_cast<unsigned char>(c.next)) << c.text;
    }
  }
}

// Single-byte mutations of valid documents: our validator and Boost.JSON agree
// on every one (documents with \u escapes and huge numbers are left out, where
// the two deliberately differ).
TEST(JsonReader, AgreesWithBoostJsonOnMutations) {
  std::vector<std::string> corpus;
  for (const auto& entry : fs::directory_iterator(BC_JSON_SUITE_DIR)) {
    const std::string name = entry.path().filename().string();
    if (name[0] != 'y') continue;
    std::string text = slurp(entry.path());
    if (text.find("\\u") != std::string::npos || text.size() > 200 || name.find("number") != std::string::npos)
      continue;
    corpus.push_back(std::move(text));
  }
  corpus.push_back(R"({"ctx_id":7,"raw_input":"42;node.AAAAAAAB|t1>21.5:C|","x":[1,{"y":[true,false,null]},"s"]})");
  ASSERT_GT(corpus.size(), 40u);
  const std::string alphabet = "{}[],:\" tfn01-.eE\\a";
  // A fixed seed makes the same mutations on every run, so a failing input can be reproduced.
  std::mt19937 rng(11);
  size_t compared = 0;
  for (const std::string& doc : corpus) {
    for (int k = 0; k < 200; ++k) {
      std::string m = doc;
      // at may equal the size, so an insert can append. Erase and replace do nothing at that
      // position.
      const size_t at = m.empty() ? 0 : rng() % (m.size() + 1);
      switch (rng() % 3) {
        case 0:
          if (at < m.size()) m.erase(at, 1);
          break;
        case 1:
          m.insert(at, 1, alphabet[rng() % alphabet.size()]);
          break;
        default:
          if (at < m.size()) m[at] = alphabet[rng() % alphabet.size()];
      }
      // ASSERT stops at the first disagreement and prints the mutated text.
      ASSERT_EQ(skip_whole(m), boost_accepts(m)) << m;
      ++compared;
    }
  }
  // More than 40 documents × 200 mutations guarantees at least 8200 comparisons.
  EXPECT_GE(compared, 8000u);
}
