// Decomposition and the fusion run request.
#include <gtest/gtest.h>

#include <filesystem>

#include "helpers.hpp"
#include "service/context_cache.hpp"
#include "fusion/decompose.hpp"
#include "service/run_request.hpp"

using namespace bc;
using bc::test::call;
using bc::test::hex;
using bc::test::unhex;

namespace {

// The outcome of one decomposition, with sig holding whatever text the call left in the signature
// string passed to it.
struct Split {
  bool ok;
  std::string ts, sig;
  std::vector<std::string> values;
};

// Seeds sig with "untouched" so that failing cases can check the output signature was left alone.
// Timestamp and values are copied out only on success, each value into an owned string.
Split split(std::string_view text) {
  std::string sig = "untouched";
  fusion::DecomposedInput d;
  // Brace initialisers run left to right, so decompose_raw_input finishes and rewrites sig before
  // sig is copied into the third member.
  Split s{fusion::decompose_raw_input(text, sig, d), "", sig, {}};
  if (s.ok) {
    s.ts = d.timestamp;
    for (size_t i = 0; i < d.values.size(); ++i) s.values.emplace_back(d.values[i]);
  }
  return s;
}

}  // namespace

// Traced on "a.b.c|x>1:2:3|y|z>q|": the timestamp is the text after the last '.' of the head
// ("c"), replaced by {TS}. A value pair is split at its last ':' ("1:2" and "3"), each part
// becoming \x01. Fields without a ':' after the '>' ("y", "z>q") stay verbatim, empty fields
// ("||") are dropped, and a "42;" prefix is left out of the signature.
TEST(Decompose, Cases) {
  struct Case {
    std::string_view in;
    bool ok;
    std::string_view ts;
    std::string sig;
    std::vector<std::string> values;
  } cases[] = {
      {"42;node.AAAAAAAB|t1>21.5:C|", true, "AAAAAAAB", "node.{TS}|t1>\x01:\x01|", {"21.5", "C"}},
      {"node.AAAAAAAB|t1>21.5:C|", true, "AAAAAAAB", "node.{TS}|t1>\x01:\x01|", {"21.5", "C"}},
      {"a.b.c|x>1:2:3|y|z>q|", true, "c", "a.b.{TS}|x>\x01:\x01|y|z>q|", {"1:2", "3"}},
      {"n.AAAAAAAB||x>1:C||", true, "AAAAAAAB", "n.{TS}|x>\x01:\x01|", {"1", "C"}},
      {"n.T|t>:|", true, "T", "n.{TS}|t>\x01:\x01|", {"", ""}},
      {"n.AAAAAAAB|", true, "AAAAAAAB", "n.{TS}|", {}},
      {"n.AAAAAAAB|t>2.5:C|", true, "AAAAAAAB", "n.{TS}|t>\x01:\x01|", {"2.5", "C"}},
      {"n.T|a:b>c|", true, "T", "n.{TS}|a:b>c|", {}},  // the ':' must follow the '>'
      {"node.AAAAAAAB|t1>2;1:C|", false, "", "", {}},
      {"no-bar.xx", false, "", "", {}},
      {"nodot|t>1:C", false, "", "", {}},
  };
  for (const auto& c : cases) {
    const Split s = split(c.in);
    ASSERT_EQ(s.ok, c.ok) << c.in;
    // A rejected input is checked only for leaving the signature untouched; ts and values are not
    // looked at.
    if (!c.ok) {
      EXPECT_EQ(s.sig, "untouched");
      continue;
    }
    EXPECT_EQ(s.ts, c.ts) << c.in;
    EXPECT_EQ(s.sig, c.sig) << c.in;
    EXPECT_EQ(s.values, c.values) << c.in;
  }
}

// 40 fields of two values each give 80, and the first and last are checked to show their order
// survives past any inline storage.
TEST(Decompose, ManyValuesSpillPastTheInlineViews) {
  std::string text = "s.T|";
  for (int i = 0; i < 40; ++i) text += "r" + std::to_string(i) + ">m" + std::to_string(i) + ":v" + std::to_string(i) + "|";
  const Split s = split(text);
  ASSERT_TRUE(s.ok);
  ASSERT_EQ(s.values.size(), 80u);
  EXPECT_EQ(s.values[0], "m0");
  EXPECT_EQ(s.values[79], "v39");
}

// Blob layout traced from the first case: big-endian lengths of the timestamp (8) and the
// signature (17), then the value count (2). These are followed by the timestamp, the signature and
// each value with its own length, so 12+8+17+(4+4)+(4+1)=50. "n.AAAAAAAB|" gives 12+8+7=27.
TEST(Decompose, ExportedBlob) {
  const auto a = call(bc_auto_decompose_input, "42;node.AAAAAAAB|t1>21.5:C|");
  EXPECT_EQ(a.n, 50);
  EXPECT_EQ(hex(a.bytes),
            "00 00 00 08 00 00 00 11 00 00 00 02 41 41 41 41 41 41 41 42 6e 6f 64 65 2e 7b 54 53 7d 7c 74 31 3e 01 3a "
            "01 7c 00 00 00 04 32 31 2e 35 00 00 00 01 43");
  EXPECT_EQ(call(bc_auto_decompose_input, "n.AAAAAAAB|").n, 27);
  EXPECT_EQ(call(bc_auto_decompose_input, "n.AAAAAAAB|\xFF|").n, 0);
  EXPECT_EQ(call(bc_auto_decompose_input, "no-bar").n, 0);
  EXPECT_EQ(bc_auto_decompose_input(bc::test::u8("x"), 0, nullptr, 0), 0);
  // A negative result is the size needed: 12 + "A" (1) + "n.{TS}|" (7) = 20.
  EXPECT_EQ(bc_auto_decompose_input(bc::test::u8("n.A|"), 4, nullptr, 0), -20);
}

TEST(RunRequest, OneReadingFactAndSizeProbe) {
  const std::string req = R"({"ctx_id":7,"raw_input":"42;node.AAAAAAAB|t1>21.5:C|"})";
  uint8_t small[20];
  std::memset(small, '#', sizeof small);
  // A size probe already encodes: the retry then sees a known template.
  EXPECT_EQ(bc_fusion_run_json_v1(bc::test::u8(req), req.size(), small, sizeof small), -43);
  EXPECT_EQ(small[0], '#');
  const auto again = call(bc_fusion_run_json_v1, R"([7,"42;node.AAAAAAAB|t1>21.5:C|"])");
  EXPECT_EQ(again.bytes[0], '\x7f');

  // The full packet is a 13-byte header, starting with 0x3f and carrying the source aid 42 from
  // the prefix in bytes 2..5. Then comes the raw input verbatim (27 bytes) and 3 trailing bytes:
  // 13+27+3=43.
  const auto a = call(bc_fusion_run_json_v1, R"({"ctx_id":70,"raw_input":"42;node.AAAAAAAB|t1>21.5:C|"})");
  ASSERT_EQ(a.n, 43);
  EXPECT_EQ(hex(a.bytes.substr(0, 13)), "3f 01 00 00 00 2a 18 00 00 00 00 00 01");
  EXPECT_EQ(a.bytes.substr(13, 27), "42;node.AAAAAAAB|t1>21.5:C|");
  EXPECT_EQ(hex(a.bytes.substr(40)), "56 11 e9");
  // Diff, heartbeat, then a forced full with unchanged values.
  const auto d = call(bc_fusion_run_json_v1, R"({"ctx_id":70,"raw_input":"42;node.AAAAAAAC|t1>21.6:C|"})");
  // Only the changed value "21.6" travels in the diff (first byte 0xaa) between the header and the
  // 3 trailing bytes.
  EXPECT_EQ(hex(d.bytes.substr(0, 1)), "aa");
  EXPECT_EQ(hex(d.bytes.substr(13, d.bytes.size() - 16)), "01 04 32 31 2e 36");
  const auto h = call(bc_fusion_run_json_v1, R"({"ctx_id":70,"raw_input":"42;node.AAAAAAAD|t1>21.6:C|"})");
  // A new timestamp with the same values gives a heartbeat: header and trailer only, 13+3=16
  // bytes, first byte 0x7f.
  EXPECT_EQ(h.n, 16);
  EXPECT_EQ(h.bytes[0], '\x7f');
  const auto f =
      call(bc_fusion_run_json_v1, R"({"ctx_id":70,"strategy":"Full_Packet","raw_input":"42;node.AAAAAAAD|t1>21.6:C|"})");
  EXPECT_EQ(f.bytes[0], '\x3f');
  EXPECT_EQ(f.n, 43);
  // relay is the same operation.
  const auto r = call(bc_fusion_relay_json_v1, R"({"ctx_id":70,"raw_input":"42;node.AAAAAAAD|t1>21.6:C|"})");
  EXPECT_EQ(r.bytes, h.bytes);
}

// Duplicate keys, a missing raw_input, non-integral, negative or overflowing numbers, wrong types,
// bad array lengths, trailing text, bare values, a 0xFF byte and a trailing comma all give the
// same 24-byte error.
TEST(RunRequest, RejectedRequests) {
  const std::string_view invalid[] = {
      R"({"raw_input":"a.b|","raw_input":"a.b|"})",
      R"({"ctx_id":1})",
      R"({"ctx_id":-1,"raw_input":"a.b|"})",
      R"({"ctx_id":1.0,"raw_input":"a.b|"})",
      R"({"ctx_id":-0,"raw_input":"a.b|"})",
      R"({"ctx_id":18446744073709551616,"raw_input":"a.b|"})",
      R"({"src_aid":4294967296,"raw_input":"a.b|"})",
      R"({"src_aid":"7","raw_input":"a.b|"})",
      R"({"strategy":null,"raw_input":"a.b|"})",
      R"({"raw_input":7})",
      R"({"raw_input":null})",
      R"({"registry_root":5,"raw_input":"a.b|"})",
      R"([])",
      R"([1])",
      R"([1,"a.b|","","7",null,6])",
      R"({"raw_input":"a.b|"} {})",
      R"({"raw_input":"a.b|"}x)",
      R"("a.b|")",
      R"(7)",
      "{\"raw_input\":\"a\xFF.b|\"}",
      R"({"raw_input":"a.b|",})",
  };
  for (std::string_view req : invalid) {
    const auto a = call(bc_fusion_run_json_v1, req);
    EXPECT_EQ(a.bytes, "{\"error\":\"invalid_json\"}") << req;
    EXPECT_EQ(a.n, 24);
  }
  uint8_t out[64];
  EXPECT_EQ(bc_fusion_run_json_v1(bc::test::u8("{}"), 0, out, sizeof out), 0);
  EXPECT_EQ(bc_fusion_run_json_v1(nullptr, 3, out, sizeof out), 0);
  // With no output room the error's own size comes back negated.
  EXPECT_EQ(bc_fusion_run_json_v1(bc::test::u8("[1]"), 3, nullptr, 0), -24);
}

TEST(RunRequest, AcceptedShapes) {
  const std::string_view accepted[] = {
      R"( {"x":[{"a":[{"b":{}}]},1e400,"s"],"raw_input":"a.AAAAAAAA|"} )",
      "\t\r\n[5,\"a.AAAAAAAA|\"]\n",
      R"([5,"a.AAAAAAAA|","full",null,null])",
      R"({"raw_\u0069nput":"a.AAAAAAAA|","src_aid":null,"registry_root":null})",
  };
  for (std::string_view req : accepted) {
    const auto a = call(bc_fusion_run_json_v1, req);
    EXPECT_GT(a.n, 0) << req;
    EXPECT_NE(a.bytes[0], '{') << req;
  }
}

// A decompose failure answers with a 33-byte error before any context is created, so the context
// count stays the same.
TEST(RunRequest, DecomposeFailureTouchesNoContext) {
  const size_t before = service::context_count();
  for (std::string_view req : {R"({"ctx_id":555,"raw_input":"no bar here"})", R"({"ctx_id":556,"raw_input":"nodot|"})"}) {
    const auto a = call(bc_fusion_run_json_v1, req);
    EXPECT_EQ(a.bytes, "{\"error\":\"auto_decompose_failed\"}");
    EXPECT_EQ(a.n, 33);
  }
  EXPECT_EQ(service::context_count(), before);
}

TEST(RunRequest, SourceAidAndStrategy) {
  struct Case {
    std::string_view raw;
    uint32_t aid;
  } cases[] = {{" 42 ;x", 42},        {"+42;x", 42}, {"\xE3\x80\x80" "42\xC2\xA0;x", 42}, {"-1;x", 0},
               {"4294967296;x", 0}, {"4294967295;x", 4294967295u}, {"abc;x", 0}, {"no semicolon", 0}, {";x", 0},
               {"+;x", 0}};
  for (const auto& c : cases) EXPECT_EQ(service::source_aid_from_prefix(c.raw), c.aid) << c.raw;
  for (std::string_view s : {"full", "FULL", "Full_Packet", "full_packet"}) EXPECT_TRUE(service::strategy_is_full(s));
  // Only "full" and "full_packet" match, in any letter case, with no trailing space.
  for (std::string_view s : {"full ", "fullpacket", "", "ful"}) EXPECT_FALSE(service::strategy_is_full(s));
  // src_aid wins over the prefix for the header; the body keeps the prefix.
  const auto a = call(bc_fusion_run_json_v1, R"({"ctx_id":71,"src_aid":9,"raw_input":"42;n.AAAAAAAA|t>1:2|"})");
  EXPECT_EQ(hex(a.bytes.substr(2, 4)), "00 00 00 09");
  EXPECT_EQ(a.bytes.substr(13, 3), "42;");
}

// Context 1 sees the state left by context 0, so the same input only beats.
TEST(RunRequest, ContextsZeroAndOneAreShared) {
  call(bc_fusion_run_json_v1, R"({"ctx_id":0,"raw_input":"z.AAAAAAAA|q>1:2|"})");
  const auto a = call(bc_fusion_run_json_v1, R"({"ctx_id":1,"raw_input":"z.AAAAAAAA|q>1:2|"})");
  EXPECT_EQ(a.bytes[0], '\x7f');
}

TEST(RunRequest, UnframeableTimestampStillUpdatesState) {
  const auto a = call(bc_fusion_run_json_v1, R"({"ctx_id":72,"raw_input":"n.AAAA|t>1:2|"})");
  EXPECT_EQ(a.n, 0);
  // The encoder stored the values: the same values framed properly now beat.
  const auto b = call(bc_fusion_run_json_v1, R"({"ctx_id":72,"raw_input":"n.AAAA|t>1:2|"})");
  EXPECT_EQ(b.n, 0);
  const auto c = call(bc_fusion_run_json_v1, R"({"ctx_id":72,"raw_input":"n.AAAAAAAA|t>1:2|"})");
  EXPECT_EQ(c.bytes[0], '\x7f');
}
