// Registry files, the context cache, the decompress request and the fact object.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "fusion/decoder.hpp"
#include "helpers.hpp"
#include "internal_helpers.hpp"
#include "service/context_cache.hpp"
#include "registry/registry.hpp"
#include "service/fact_object.hpp"

using namespace bc;
using namespace bc::registry;
using namespace bc::service;
using bc::test::call;
namespace fs = std::filesystem;

namespace {

const std::string kSig("N1.OK.{TS}|T1>\x01:\x01|", 18);

using bc::test::TempDir;
using bc::test::slurp;
using bc::test::spit;

}  // namespace

// The two directory levels are the first two and next two digits of the id padded to ten digits:
// 305419896 becomes 0305419896, hence 03/05, and every id below 1000000 lands in 00/00. A trailing
// slash on the root is not doubled.
TEST(RegistryPath, Layout) {
  EXPECT_EQ(registry_path("ROOT", 7), "ROOT/00/00/7.json");
  EXPECT_EQ(registry_path("ROOT", 12345), "ROOT/00/00/12345.json");
  EXPECT_EQ(registry_path("ROOT", 305419896), "ROOT/03/05/305419896.json");
  EXPECT_EQ(registry_path("ROOT", 4294967295u), "ROOT/42/94/4294967295.json");
  EXPECT_EQ(registry_path("reg/", 7), "reg/00/00/7.json");
}

// Tid 24 with two values: the file is indented JSON with the aid as a string, the signature with
// its control bytes escaped and each value as its base64 text, and it loads back to the same
// template.
TEST(RegistryFile, WritesTheDocumentedFormat) {
  TempDir dir;
  fusion::SourceTable s;
  const std::string_view values[] = {"OK.Cel", "yG"};
  fusion::fusion_register_full(s, 305419896, 24, kSig, values);
  // A save returns 0 on success and an errno value on failure, as the save tests further down
  // check.
  ASSERT_EQ(registry_save(s, 305419896, dir.str()), 0);
  const std::string expect =
      "{\n"
      "  \"aid\": \"305419896\",\n"
      "  \"templates\": {\n"
      "    \"24\": {\n"
      "      \"sig\": \"N1.OK.{TS}|T1>\\u0001:\\u0001|\",\n"
      "      \"last_vals_bin\": [\n"
      "        \"T0suQ2Vs\",\n"
      "        \"eUc=\"\n"
      "      ]\n"
      "    }\n"
      "  }\n"
      "}";
  EXPECT_EQ(slurp(dir.path() / "03/05/305419896.json"), expect);
  // Nothing but the file is left in its directory (no temporary files).
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() / "03/05"), fs::directory_iterator()), 1);

  fusion::SourceTable loaded;
  registry_load(loaded, 305419896, dir.str());
  const fusion::SourceState& src = bc::test::source(loaded, 305419896);
  EXPECT_EQ(src.tid_of(kSig).value(), 24u);
  EXPECT_EQ(src.sig_of(24).value(), kSig);
  EXPECT_EQ(src.values_of(24).value(), (fusion::Values{"OK.Cel", "yG"}));
  // next_tid comes out one past the highest loaded tid, here 24 + 1.
  EXPECT_EQ(src.next_tid, 25u);
}

TEST(RegistryFile, EmptyAndOddContents) {
  TempDir dir;
  fusion::SourceTable s;
  // A source with no templates still saves, as an empty templates object.
  s.get_or_create(9);
  ASSERT_EQ(registry_save(s, 9, dir.str()), 0);
  EXPECT_EQ(slurp(dir.path() / "00/00/9.json"), "{\n  \"aid\": \"9\",\n  \"templates\": {}\n}");
  fusion::SourceTable loaded;
  registry_load(loaded, 9, dir.str());
  EXPECT_EQ(loaded.find(9), nullptr);  // nothing to keep

  // An empty value list, control bytes and a signature that is not UTF-8.
  fusion::SourceTable t;
  // This signature holds a quote, a backslash, a newline, the control byte 0x1f, a slash and a
  // two-byte UTF-8 letter; the next one is two bytes that are not UTF-8.
  fusion::fusion_register_full(t, 10, 5, "a\"b\\c\n\x1f/\xC3\xA9", {});
  fusion::fusion_register_full(t, 10, 6, "\xFF\xFE", {});
  ASSERT_EQ(registry_save(t, 10, dir.str()), 0);
  const std::string text = slurp(dir.path() / "00/00/10.json");
  EXPECT_NE(text.find("\"sig\": \"a\\\"b\\\\c\\n\\u001f/\xC3\xA9\",\n      \"last_vals_bin\": []"), std::string::npos);
  // The non-UTF-8 signature is written as an empty string, so it reloads as empty.
  EXPECT_NE(text.find("\"sig\": \"\","), std::string::npos);
  fusion::SourceTable back;
  registry_load(back, 10, dir.str());
  EXPECT_EQ(bc::test::source(back, 10).sig_of(5).value(), "a\"b\\c\n\x1f/\xC3\xA9");
  EXPECT_EQ(bc::test::source(back, 10).sig_of(6).value(), "");
  EXPECT_FALSE(bc::test::source(back, 10).any_values());
}

// Each text is parsed alone: ids with a leading + or zeros load; malformed ids (negative, trailing
// letters, over 32 bits, empty, leading space) drop only their template; the array form and
// unknown members are accepted; a non-string or repeated aid, a missing or repeated sig, a
// non-string value, trailing text, an extra array element, a bare string or blank text refuse the
// whole file.
TEST(RegistryFile, ReadingRules) {
  struct Case {
    std::string_view text;
    bool loads;
    std::vector<uint32_t> tids;
  } cases[] = {
      {R"({"aid":"1","templates":{"24":{"sig":"a"},"+25":{"sig":"b"},"026":{"sig":"c"}}})", true, {24, 25, 26}},
      {R"({"templates":{"-1":{"sig":"a"},"24a":{"sig":"a"},"4294967296":{"sig":"a"},"":{"sig":"a"}," 24":{"sig":"a"},"7":{"sig":"x"}}})",
       true, {7}},
      {R"(["1",{"30":["s",["eUc="]]}])", true, {30}},
      {R"({"templates":{"3":{"sig":"s","other":[{}],"last_vals_bin":[]}},"extra":{"deep":[[[]]]}})", true, {3}},
      {R"({"templates":{"3":{"sig":"a"},"3":{"sig":"b"}}})", true, {3}},
      {R"({"aid":1,"templates":{}})", false, {}},
      {R"({"aid":"1","aid":"1"})", false, {}},
      {R"({"templates":{"3":{"last_vals_bin":[]}}})", false, {}},
      {R"({"templates":{"3":{"sig":"a","sig":"a"}}})", false, {}},
      {R"({"templates":{"3":{"sig":"a","last_vals_bin":[1]}}})", false, {}},
      {R"({"templates":{"3":{"sig":"a"}}} x)", false, {}},
      {R"(["1",{},3])", false, {}},
      {R"("x")", false, {}},
      {"", false, {}},
      {"  \n", false, {}},
      {R"({"aid":null})", false, {}},
  };
  // Each case gets a fresh state, and the ids are sorted before comparing, so the order
  // templates() yields them in does not matter.
  for (const auto& c : cases) {
    fusion::SourceState src(bc::test::test_pool());
    const bool ok = registry_parse(c.text, src);
    ASSERT_EQ(ok, c.loads) << c.text;
    if (!ok) continue;
    std::vector<uint32_t> tids;
    for (const fusion::Template& t : src.templates()) tids.push_back(t.tid);
    std::sort(tids.begin(), tids.end());
    EXPECT_EQ(tids, c.tids) << c.text;
  }
  // With a repeated tid key, the later member replaces the earlier one, signature lookup included.
  fusion::SourceState dup(bc::test::test_pool());
  ASSERT_TRUE(registry_parse(R"({"templates":{"3":{"sig":"a"},"3":{"sig":"b"}}})", dup));
  EXPECT_EQ(dup.sig_of(3).value(), "b");
  EXPECT_FALSE(dup.tid_of("a").has_value());  // the later member wins whole
}

TEST(RegistryFile, ValuesAndIds) {
  fusion::SourceState src(bc::test::test_pool());
  // One value that does not decode (no padding, a space) costs the template
  // all its values, never their places: the others would move up a slot.
  ASSERT_TRUE(registry_parse(
      R"({"templates":{"24":{"sig":"s","last_vals_bin":["eUc","eUc=","e Uc=","T0suQ2Vs"]},"25":{"sig":"t","last_vals_bin":["eUc=","T0suQ2Vs"]}}})",
      src));
  EXPECT_EQ(src.sig_of(24).value(), "s");
  // Template 24 keeps its signature but has no values at all.
  EXPECT_FALSE(src.values_of(24).has_value());
  // Template 25's values come back in file order.
  EXPECT_EQ(src.values_of(25).value(), (fusion::Values{"yG", "OK.Cel"}));
  fusion::SourceState top(bc::test::test_pool());
  ASSERT_TRUE(registry_parse(R"({"templates":{"4294967295":{"sig":"s"}}})", top));
  // The largest possible tid leaves next_tid at 4294967295 rather than wrapping to 0.
  EXPECT_EQ(top.next_tid, 4294967295u);
  fusion::SourceState low(bc::test::test_pool());
  ASSERT_TRUE(registry_parse(R"({"templates":{"5":{"sig":"s","last_vals_bin":["eUc="]}}})", low));
  // With only tid 5 loaded, next_tid still comes out as 24.
  EXPECT_EQ(low.next_tid, 24u);
}

TEST(RegistryLoad, OnceWhileInMemoryAndRetriedWhenEmpty) {
  TempDir dir;
  const fs::path file = dir.path() / "00/00/2.json";
  spit(file, R"({"aid":"1","templates":{"x":{"sig":"a"}}})");  // the aid member is not compared
  fusion::SourceTable s;
  registry_load(s, 2, dir.str());
  EXPECT_EQ(s.find(2), nullptr);  // nothing readable: read again next time
  spit(file, R"({"aid":"1","templates":{"24":{"sig":"a","last_vals_bin":["eUc="]}}})");
  // The file now has a usable template, so this load fills the entry.
  registry_load(s, 2, dir.str());
  ASSERT_NE(s.find(2), nullptr);
  spit(file, R"({"templates":{"99":{"sig":"z"}}})");
  registry_load(s, 2, dir.str());
  EXPECT_FALSE(bc::test::source(s, 2).sig_of(99).has_value());  // memory wins
  // No root, an empty root, a directory in place of the file: nothing happens.
  fusion::SourceTable t;
  registry_load(t, 2, std::nullopt);
  registry_load(t, 2, "");
  fs::create_directories(dir.path() / "00/00/3.json");
  registry_load(t, 3, dir.str());
  // None of the three loads created an entry.
  EXPECT_TRUE((t.size() == 0));
}

TEST(RegistrySave, FailuresAreReportedAndLeaveTheOldFile) {
  TempDir dir;
  fusion::SourceTable s;
  fusion::fusion_register_full(s, 7, 24, "a.{TS}|", {});
  // Nothing to save is no failure.
  EXPECT_EQ(registry_save(s, 7, std::nullopt), 0);
  EXPECT_EQ(registry_save(s, 7, ""), 0);
  EXPECT_EQ(registry_save(s, 8, dir.str()), 0);  // not in memory
  // None of those three saves wrote anything under the root.
  EXPECT_TRUE(fs::is_empty(dir.path()));
  ASSERT_EQ(registry_save(s, 7, dir.str()), 0);
  const std::string before = slurp(dir.path() / "00/00/7.json");
  ASSERT_FALSE(before.empty());
  if (::geteuid() != 0) {  // root ignores permission bits
    ::chmod((dir.path() / "00/00").c_str(), 0555);
    fusion::fusion_register_full(s, 7, 25, "b.{TS}|", {});
    // With the directory read-only, the save reports EACCES and the earlier file survives byte for
    // byte.
    EXPECT_EQ(registry_save(s, 7, dir.str()), EACCES);
    ::chmod((dir.path() / "00/00").c_str(), 0755);
    EXPECT_EQ(slurp(dir.path() / "00/00/7.json"), before);
  }
  // A root below a regular file cannot be created.
  spit(dir.path() / "plain", "x");
  // A root that is a regular file gives ENOTDIR and leaves that file's contents alone.
  EXPECT_EQ(registry_save(s, 7, (dir.path() / "plain").string()), ENOTDIR);
  EXPECT_EQ(slurp(dir.path() / "plain"), "x");
}

// Saves of one source from many contexts at once: every file a reader sees is
// complete and loads.
TEST(RegistrySave, ConcurrentSavesNeverTearTheFile) {
  TempDir dir;
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 3; ++t)
    writers.emplace_back([&, t] {
      // Each writer has its own table, like a separate context, and all of them save source 7 to
      // the same file under their own tid, 24 + t.
      fusion::SourceTable s;
      for (int i = 0; i < 200; ++i) {
        // Value length depends on the thread and on i % 7, so successive files differ in size and
        // a partly written file would fail to parse.
        std::vector<std::string> vals(20, std::string(50 + t * 10 + i % 7, 'a' + t));
        std::vector<std::string_view> views(vals.begin(), vals.end());
        fusion::fusion_register_full(s, 7, 24 + t, "s.{TS}|", views);
        ASSERT_EQ(registry_save(s, 7, dir.str()), 0);
      }
    });
  size_t reads = 0;
  std::thread reader([&] {
    while (!stop) {
      const std::string text = slurp(dir.path() / "00/00/7.json");
      // An empty read is skipped rather than parsed.
      if (text.empty()) continue;
      fusion::SourceState src(bc::test::test_pool());
      ASSERT_TRUE(registry_parse(text, src)) << text;
      ++reads;
    }
  });
  for (auto& w : writers) w.join();
  stop = true;
  reader.join();
  // At least one nonempty read was made and parsed.
  EXPECT_GT(reads, 0u);
  // One entry remains: no temporary files are left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() / "00/00"), fs::directory_iterator()), 1);
}

// ---- context cache -----------------------------------------------------------

namespace {
// The fake clock counts seconds, as the 3600-second idle limit shows; the tests move it by hand.
std::atomic<uint64_t> g_now{1000000};
uint64_t fake_clock() { return g_now.load(); }
}  // namespace

TEST(ContextCache, IdleLimitAndClockJumps) {
  context_set_clock(fake_clock);
  g_now = 1000000;
  auto a = context_get(0);
  // Ids 0 and 1 give the same context.
  EXPECT_EQ(a.get(), context_get(1).get());
  auto b = context_get(2);
  g_now += 3600;
  EXPECT_EQ(context_get(3).get(), context_get(3).get());
  EXPECT_EQ(context_count(), 3u);  // exactly an hour idle stays
  g_now += 1;
  context_get(3);  // any id evicts the idle ones
  // Ids 0/1 and 2 had been idle 3601 seconds and go, while 3 was last touched one second ago.
  EXPECT_EQ(context_count(), 1u);
  EXPECT_NE(context_get(1).get(), a.get());  // a fresh context
  // A clock set back: entries in the future count as idle 0 and stay.
  g_now -= 100000;
  context_get(4);
  // Ids 3 and 1 now lie in the future and stay; with the new id 4 that makes three.
  EXPECT_EQ(context_count(), 3u);
  // A jump forward by more than an hour removes everything else.
  g_now += 200000;
  context_get(5);
  EXPECT_EQ(context_count(), 1u);
  // Restore the real clock so later tests see it.
  context_set_clock(nullptr);
}

TEST(ContextCache, CapacityEvictsTheLeastRecentlyUsed) {
  context_set_clock(fake_clock);
  g_now = 5000000;
  auto first = context_get(100);
  // Ids 100 through 99 + kContextCapacity fill the cache, each one tick later than the one before,
  // so least recently used order follows the ids.
  for (uint64_t id = 101; id < 100 + kContextCapacity; ++id) {
    ++g_now;
    context_get(id);
  }
  EXPECT_EQ(context_count(), kContextCapacity);
  ++g_now;
  context_get(100);  // present: refreshes, removes nothing
  EXPECT_EQ(context_count(), kContextCapacity);
  ++g_now;
  context_get(99999);  // new: the LRU entry (101) goes
  EXPECT_EQ(context_count(), kContextCapacity);
  // Id 100 survived the eviction and is still the first object.
  EXPECT_EQ(context_get(100).get(), first.get());
  // A request holding an evicted context finishes on it undisturbed.
  auto held = context_get(102);
  ++g_now;
  context_get(88888);  // 102 was just refreshed, so 103 goes
  {
    // The held pointer still works through lock().
    held->lock()->get_or_create(1);
  }
  // Id 102 stayed cached, so a new lookup returns the held object.
  EXPECT_EQ(context_get(102).get(), held.get());
  context_set_clock(nullptr);
}

// ---- fact object ---------------------------------------------------------------

namespace {
// Reads a text fact and renders it with fixed packet metadata. The metadata must lead the output
// exactly, keys sorted; whatever follows is returned as its own object, or {} when no fact member
// follows.
std::string fact_json(std::string_view text) {
  FactObject f;
  read_text_fact(text, f);
  std::string out;
  fact_json_append(out, f, PacketMeta{63, 63, false, 7, 24, 1, true});
  const std::string meta =
      "{\"__packet_meta__\":{\"base_cmd\":63,\"cmd\":63,\"crc16_ok\":true,\"secure\":false,\"source_aid\":7,\"tid\":24,"
      "\"timestamp_raw\":1}";
  EXPECT_EQ(out.substr(0, meta.size()), meta);
  out.erase(0, meta.size());
  // After the prefix, out is either "}" or ",<members>}", so putting { in place of the comma makes
  // an object.
  return out.empty() || out == "}" ? "{}" : "{" + out.substr(1);
}
}  // namespace

TEST(FactObject, ReadingsTrailersAndEdges) {
  struct Case {
    std::string_view text, json;
  } cases[] = {
      {"N1.OK.AYvP5WgA|T1>OK.Cel:yG|&r1|@aGk",
       R"({"geohash":"r1","id":"N1","msg":"hi","s":"OK","s1_id":"T1","s1_s":"OK","s1_u":"Cel","s1_v":0.215,"t_raw":1700000000000})"},
      {"", "{}"},
      {"|||", "{}"},
      {"@aGk", "{}"},
      {"N1|x>a.b:1|", R"({"s1_id":"x","s1_s":"a","s1_u":"b","s1_v":0.0001})"},
      {"N1.OK", R"({"id":"N1","s":"OK"})"},
      {"N1.OK.AYvP5Wg", R"({"id":"N1","s":"OK"})"},
      {"a.b.AYvP5WgA.x", R"({"id":"a","s":"b","t_raw":1700000000000})"},
      {"a.b.OK.AYvP5WgA", R"({"id":"a","s":"b"})"},
      {"h.s|T1>OK.Cel:-yG|", R"({"id":"h","s":"s","s1_id":"T1","s1_s":"OK","s1_u":"Cel","s1_v":-0.215})"},
      {"h.s|T1>OK.Cel:|", R"({"id":"h","s":"s","s1_id":"T1","s1_s":"OK","s1_u":"Cel","s1_v":0.0})"},
      {"h.s|T1>OK.Cel:y+G|", R"({"id":"h","s":"s","s1_id":"T1","s1_s":"OK","s1_u":"Cel","s1_v":0.0})"},
      {"h.s|T1>x:y:zz|", R"({"id":"h","s":"s","s1_id":"T1","s1_s":"x:y","s1_u":"","s1_v":0.2205})"},
      {"h.s|T1>OK|b>c.d.e:a0|", R"({"id":"h","s":"s","s1_id":"b","s1_s":"c","s1_u":"d.e","s1_v":0.062})"},
      {"h.s|>OK.Cel:1|", R"({"id":"h","s":"s","s1_id":"","s1_s":"OK","s1_u":"Cel","s1_v":0.0001})"},
      {"h.s|#|&|", R"({"geohash":"","id":"h","s":"s","url":"https://"})"},
      {"h.s|#YQ|#Yg|", R"({"id":"h","s":"s","url":"https://b"})"},
      {"h.s|#_w|", R"({"id":"h","s":"s"})"},  // not UTF-8 once decoded
      {"h.s|@", R"({"id":"h","msg":"","s":"s"})"},
      {"h.s|@aGk@ignored", R"({"id":"h","msg":"hi","s":"s"})"},
      {"h.s|@aGk|", R"({"id":"h","msg":"hi","s":"s"})"},  // a rebuilt text closes the blob with '|'
      {"h.s|x>a:zzzzzzzzzzzz|", R"({"id":"h","s":"s","s1_id":"x","s1_s":"a","s1_u":"","s1_v":0.0})"},
      {"h.\"q\\|x>a\x01:1|", R"({"id":"h","s":"\"q\\","s1_id":"x","s1_s":"a\u0001","s1_u":"","s1_v":0.0001})"},
  };
  for (const auto& c : cases) EXPECT_EQ(fact_json(c.text), c.json) << c.text;
}

TEST(FactObject, ElevenReadingsSortByKey) {
  std::string text = "h.s|";
  // Reading 11 gets value text 11 % 10 = 1, checked below as 0.0001.
  for (int i = 1; i <= 11; ++i) text += "r" + std::to_string(i) + ">a.b:" + std::to_string(i % 10) + "|";
  const std::string json = fact_json(text);
  const size_t s10 = json.find("\"s10_id\""), s11 = json.find("\"s11_id\""), s1 = json.find("\"s1_id\""),
               s2 = json.find("\"s2_id\"");
  // Keys compare as bytes: '0' sorts before '_', so s10_id and s11_id come before s1_id.
  EXPECT_LT(s10, s11);
  EXPECT_LT(s11, s1);
  EXPECT_LT(s1, s2);
  EXPECT_NE(json.find("\"s11_v\":0.0001"), std::string::npos);
}

// The integer path gives exactly what formatting the double gives.
TEST(FactObject, ValueTextMatchesShortestDouble) {
  // A fixed seed makes failures repeatable; a random right shift of 0 to 63 bits spreads the
  // magnitudes widely, and the sign is random.
  std::mt19937_64 rng(9);
  for (int i = 0; i < 200000; ++i) {
    int64_t m = static_cast<int64_t>(rng() >> (rng() % 64));
    if (rng() % 2) m = -m;
    std::string fast, slow;
    // value_e4_append formats m / 10000 straight from the integer and must match formatting the
    // double.
    value_e4_append(fast, m);
    double_append(slow, static_cast<double>(m) / 10000.0);
    ASSERT_EQ(fast, slow) << m;
  }
}

TEST(FactObject, ShortestDoubles) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {{0.215, "0.215"}, {12.0, "12.0"}, {-3.5, "-3.5"}, {0.0001, "0.0001"}, {0.0, "0.0"},
               {922337203685477.5807, "922337203685477.6"}, {1e15, "1000000000000000.0"}};
  // Whole numbers keep ".0", large ones stay positional, and 922337203685477.5807 prints as the
  // shortest text of its nearest double; each text must read back to the same double.
  for (const auto& c : cases) {
    std::string out;
    double_append(out, c.v);
    EXPECT_EQ(out, c.text);
    EXPECT_EQ(std::stod(out), c.v);
  }
}
