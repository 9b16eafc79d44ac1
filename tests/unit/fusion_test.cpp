// Packets, template tables, encoder and decoder, and the state-handle records.
#include <gtest/gtest.h>

#include <random>

#include "fusion/decoder.hpp"
#include "fusion/encoder.hpp"
#include "fusion/packet.hpp"
#include "helpers.hpp"
#include "internal_helpers.hpp"

using namespace bc;
using namespace bc::fusion;
using bc::test::hex;
using bc::test::Rec;
using bc::test::u8;
using bc::test::unhex;

namespace {

// The signature holds one {TS} slot and two 0x01 placeholders, which take the timestamp and the
// two values in order. The explicit length of 18 keeps the raw 0x01 bytes as part of the string.
const std::string kSig("N1.OK.{TS}|T1>\x01:\x01|", 18);
// Scratch buffers handed to every fusion_decode call in this file, so decodes after the first
// reuse whatever the previous call left in them.
std::vector<std::string_view> views;  // scratch for the decoder
std::string packed;

// Runs fusion_encode for one source and returns the appended result as hex, or "failed" when no
// result comes back. In the outputs below, the first byte is the command, the next four are the
// template id (0x18 is 24), then one more byte, then a four-byte body length and the body.
std::string encode(SourceTable& s, std::vector<std::string_view> values, bool force = false,
                   std::string_view sig = kSig, uint32_t aid = 7) {
  std::string body;
  const auto r = fusion_encode(s, aid, force, sig, values, body);
  if (!r) return "failed";
  std::string out;
  encode_result_append(out, *r, body);
  return hex(out);
}

}  // namespace

// One golden file per command: 63 carries the whole text, 170 a diff body, and 127 an empty body.
// All three use source 7 and template 24.
TEST(Packet, FullDiffHeartbeatGoldens) {
  struct Case {
    uint8_t cmd;
    const char* ts;
    std::string body;
    std::string golden;
  } cases[] = {
      {63, "AYvP5WgA", "N1.OK.AYvP5WgA|T1>OK.Cel:yG|", "one_reading_full.bin"},
      {170, "AYvP5XuI", unhex("02 02 7a 35"), "one_reading_diff.bin"},
      {127, "AYvP5Y8Q", "", "one_reading_heartbeat.bin"},
  };
  for (const auto& c : cases) {
    std::string p;
    ASSERT_TRUE(packet_build(p, c.cmd, 7, 24, c.ts, c.body));
    EXPECT_EQ(hex(p), hex(bc::test::test_data("golden/" + c.golden))) << c.golden;
  }
  std::string p = bc::test::test_data("golden/one_reading_diff.bin");
  // The parser is offered ten slots but fills only nine; the sentinel in the tenth proves nothing
  // is written past them.
  uint64_t f[10];
  f[9] = 0xABCD;
  ASSERT_EQ(bc_parse_header_min(u8(p), p.size(), f, 10), 1);
  // Slot 7 holds the parsed timestamp and slot 8 is 1 for an intact packet.
  const uint64_t expect[] = {170, 170, 0, 1, 6, 7, 24, 1700000005000ull, 1};
  for (int i = 0; i < 9; ++i) EXPECT_EQ(f[i], expect[i]) << i;
  EXPECT_EQ(f[9], 0xABCDu);  // slots past the ninth untouched
}

// Tid 255 with an empty body builds. The rejects show that the timestamp must be exactly eight
// characters without '=' or '+', and that tid 256 is refused.
TEST(Packet, BuildRejects) {
  std::string p = "keep";
  EXPECT_TRUE(packet_build(p, 63, 1, 255, "AAAAAAAA", ""));
  // Reset to "keep" so the check after the loop proves that every refused build left the output
  // untouched.
  p = "keep";
  for (const char* ts : {"AAAAAAA", "AAAAAAAAA", "AAAAAAA=", "AAAA+AAA"})
    EXPECT_FALSE(packet_build(p, 63, 1, 1, ts, "x")) << ts;
  EXPECT_FALSE(packet_build(p, 63, 1, 256, "AAAAAAAA", "x"));
  EXPECT_EQ(p, "keep");
  std::string empty;
  ASSERT_TRUE(packet_build(empty, 127, 1, 1, "AAAAAAAA", ""));
  // A packet with an empty body and an eight-character timestamp takes 16 bytes.
  EXPECT_EQ(empty.size(), 16u);
  EXPECT_EQ(empty[13], '\0');  // CRC-8 of an empty body
}

// With command 171, slot 1 reads 170 and slot 2 reads 1. The golden diff with command 170 read 170
// and 0.
TEST(Packet, ParseHeaderEdges) {
  uint64_t f[9];
  std::string p;
  ASSERT_TRUE(packet_build(p, 171, 0x01020304, 9, "AAAAAAAB", ""));
  std::string short15 = p.substr(0, 15);
  EXPECT_EQ(bc_parse_header_min(u8(short15), 15, f, 9), 0);
  ASSERT_EQ(bc_parse_header_min(u8(p), 16, f, 9), 1);
  EXPECT_EQ(f[1], 170u);
  EXPECT_EQ(f[2], 1u);
  EXPECT_EQ(f[5], 0x01020304u);
  EXPECT_EQ(f[7], 1u);
  std::string bad = p;
  // Flipping the last byte does not fail the parse: only slot 8 drops to 0, and the other eight
  // slots match the intact packet.
  bad[15] ^= 1;
  uint64_t g[9];
  ASSERT_EQ(bc_parse_header_min(u8(bad), bad.size(), g, 9), 1);
  EXPECT_EQ(g[8], 0u);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(g[i], f[i]);
  uint64_t untouched[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // Fewer than nine slots is refused outright, and the slots are left as they were.
  EXPECT_EQ(bc_parse_header_min(u8(p), p.size(), untouched, 8), 0);
  EXPECT_EQ(untouched[7], 8u);
  // N = 0: 12 bytes suffice, source 0, tid at byte 2.
  std::string n0 = unhex("41 00 05 00 00 00 00 00 01 00");
  // The CRC-16 (polynomial 0x1021, start 0xFFFF) over the ten bytes is appended high byte first,
  // making a 12-byte packet.
  const uint16_t crc = bc_crc16_ccitt(u8(n0), n0.size(), 0x1021, 0xFFFF);
  n0.push_back(static_cast<char>(crc >> 8));
  n0.push_back(static_cast<char>(crc));
  ASSERT_EQ(bc_parse_header_min(u8(n0), n0.size(), f, 9), 1);
  const uint64_t e0[] = {65, 65, 0, 0, 2, 0, 5, 1, 1};
  for (int i = 0; i < 9; ++i) EXPECT_EQ(f[i], e0[i]) << i;
  EXPECT_EQ(bc_parse_header_min(u8(n0), 4, f, 9), 0);
  EXPECT_EQ(bc_parse_header_min(nullptr, 20, f, 9), 0);
  EXPECT_EQ(bc_parse_header_min(u8(p), p.size(), nullptr, 9), 0);
}

// The first call stores template 24 and sends a full. Changing the second value sends a diff whose
// body is mask 0x02 (value 1), length 2, then "z5". Repeating the same values sends a heartbeat.
// Only the new template advances next_tid.
TEST(Encoder, FullThenDiffThenHeartbeat) {
  SourceTable s;
  EXPECT_EQ(encode(s, {"OK.Cel", "yG"}), "3f 00 00 00 18 07 00 00 00 00");
  EXPECT_EQ(encode(s, {"OK.Cel", "z5"}), "aa 00 00 00 18 02 00 00 00 04 02 02 7a 35");
  EXPECT_EQ(encode(s, {"OK.Cel", "z5"}), "7f 00 00 00 18 00 00 00 00 00");
  EXPECT_EQ(bc::test::source(s, 7).next_tid, 25u);
}

// Forcing gives a full even when nothing changed, and a change in the value count also gives a
// full. The byte after the tid differs between these outcomes (04 against 06).
TEST(Encoder, Outcomes) {
  SourceTable s;
  encode(s, {"a", "b"});
  EXPECT_EQ(encode(s, {"a", "b"}, true), "3f 00 00 00 18 04 00 00 00 00");  // forced, unchanged
  EXPECT_EQ(encode(s, {"a", "c"}, true), "3f 00 00 00 18 06 00 00 00 00");  // forced, changed
  EXPECT_EQ(encode(s, {"a", "c", "d"}), "3f 00 00 00 18 06 00 00 00 00");   // count differs
  // Another signature of the same source gets the next id; a template without
  // values starts as a heartbeat.
  EXPECT_EQ(encode(s, {}, false, "n.{TS}|"), "7f 00 00 00 19 01 00 00 00 00");
  // Two sources each start at 24.
  EXPECT_EQ(encode(s, {"x"}, false, "z.{TS}|", 8), "3f 00 00 00 18 07 00 00 00 00");
}

// Nine values need two mask bytes. A change to value 8 sets the low bit of the first byte, giving
// "01 00", then length 01 and 'w'.
TEST(Encoder, DiffMaskAndLimits) {
  SourceTable s;
  std::vector<std::string> v(9, "v");
  std::vector<std::string_view> views(v.begin(), v.end());
  encode(s, views);
  v[8] = "w";
  views.assign(v.begin(), v.end());
  EXPECT_EQ(encode(s, views), "aa 00 00 00 18 02 00 00 00 04 01 00 01 77");

  // 255 bytes travel; 256 fail and leave the stored values as they were.
  v[0] = std::string(255, 'x');
  views.assign(v.begin(), v.end());
  EXPECT_NE(encode(s, views), "failed");
  // A changed value of 256 bytes cannot fit the one-byte length. The whole encode fails, and the
  // change to value 1 is not stored either.
  v[0] = std::string(256, 'y');
  v[1] = "changed too";
  views.assign(v.begin(), v.end());
  EXPECT_EQ(encode(s, views), "failed");
  EXPECT_EQ(bc::test::source(s, 7).values_of(24).value()[1], "v");
  EXPECT_EQ(bc::test::source(s, 7).values_of(24).value()[0], std::string(255, 'x'));
  // Unchanged long values are fine.
  v[0] = std::string(255, 'x');
  v[1] = "v";
  views.assign(v.begin(), v.end());
  // The values equal the stored ones, so the 255-byte value costs nothing and a heartbeat goes
  // out.
  EXPECT_EQ(encode(s, views), "7f 00 00 00 18 00 00 00 00 00");

  // 200 values: a change at 130 fails, the forced full goes through.
  SourceTable big;
  std::vector<std::string> w(200, "0");
  std::vector<std::string_view> wv(w.begin(), w.end());
  encode(big, wv);
  w[130] = "1";
  wv.assign(w.begin(), w.end());
  EXPECT_EQ(encode(big, wv), "failed");
  EXPECT_EQ(encode(big, wv, true), "3f 00 00 00 18 06 00 00 00 00");
}

// Starting one below kMaxTid, the hex characters of the four tid bytes show the id rising to ff ff
// ff ff and then staying there.
TEST(Encoder, TidSaturatesAtTheTop) {
  SourceTable s;
  SourceState& src = s.get_or_create(1);
  src.next_tid = kMaxTid - 1;
  EXPECT_EQ(encode(s, {}, false, "a.{TS}|", 1).substr(3, 11), "ff ff ff fe");
  EXPECT_EQ(encode(s, {}, false, "b.{TS}|", 1).substr(3, 11), "ff ff ff ff");
  EXPECT_EQ(encode(s, {}, false, "c.{TS}|", 1).substr(3, 11), "ff ff ff ff");
  // The third signature reused the top id, so that id now maps to it.
  EXPECT_EQ(src.sig_of(kMaxTid).value(), "c.{TS}|");
}

TEST(Decoder, FullThenDiffThenHeartbeat) {
  SourceTable s;
  const std::string_view values[] = {"OK.Cel", "yG"};
  // Registering template 24 by hand moves next_tid past it, as an encoded full would.
  fusion_register_full(s, 7, 24, kSig, values);
  EXPECT_EQ(bc::test::source(s, 7).next_tid, 25u);
  std::string out;
  ASSERT_TRUE(fusion_decode(s, 7, 170, 24, "AYvP5XuI", unhex("02 02 7a 35"), out, views, packed));
  EXPECT_EQ(out, "N1.OK.AYvP5XuI|T1>OK.Cel:z5|");
  // A heartbeat ignores its body and refills the stored values, so the z5 from the diff stays.
  ASSERT_TRUE(fusion_decode(s, 7, 127, 24, "AYvP5Y8Q", "ignored", out, views, packed));
  EXPECT_EQ(out, "N1.OK.AYvP5Y8Q|T1>OK.Cel:z5|");
}

TEST(Decoder, Failures) {
  SourceTable s;
  const std::string_view values[] = {"a", "b"};
  fusion_register_full(s, 7, 24, kSig, values);
  std::string out = "keep";
  struct Case {
    uint32_t aid;
    uint8_t cmd;
    uint32_t tid;
    std::string body;
  } bad[] = {{8, 127, 24, ""},  {7, 127, 25, ""},  {7, 128, 24, ""},        {7, 171, 24, unhex("01 01 41")},
             {7, 63, 24, ""},   {7, 170, 24, ""},  {7, 170, 24, unhex("01")}, {7, 170, 24, unhex("03 01 41 05 41")}};
  for (const auto& c : bad) EXPECT_FALSE(fusion_decode(s, c.aid, c.cmd, c.tid, "T", c.body, out, views, packed)) << int(c.cmd);
  // The failed diffs changed nothing, even the one whose first value read.
  ASSERT_TRUE(fusion_decode(s, 7, 127, 24, "T", "", out, views, packed));
  EXPECT_EQ(out, "N1.OK.T|T1>a:b|");
  // Mask bits past n and trailing bytes are ignored.
  ASSERT_TRUE(fusion_decode(s, 7, 170, 24, "T", unhex("fe 01 42 ff ff"), out, views, packed));
  EXPECT_EQ(out, "N1.OK.T|T1>a:B|");
  // A template without values needs no body; one of 129 values always fails.
  fusion_register_full(s, 7, 30, "e.{TS}|", {});
  ASSERT_TRUE(fusion_decode(s, 7, 170, 30, "T", "", out, views, packed));
  EXPECT_EQ(out, "e.T|");
  std::vector<std::string_view> many(129, "x");
  fusion_register_full(s, 7, 31, "m.{TS}|", many);
  EXPECT_FALSE(fusion_decode(s, 7, 170, 31, "T", std::string(40, '\0'), out, views, packed));
  // A signature with fewer placeholders than values.
  fusion_register_full(s, 7, 32, "p.{TS}|\x01|", values);
  EXPECT_FALSE(fusion_decode(s, 7, 127, 32, "T", "", out, views, packed));
  fusion_register_full(s, 7, 33, "no-ts|", {});
  EXPECT_FALSE(fusion_decode(s, 7, 127, 33, "T", "", out, views, packed));
}

// replace_first rescans from the start: a value holding 0x01 takes the next value.
TEST(Decoder, PlaceholderInsideAValue) {
  SourceTable s;
  const std::string_view values[] = {std::string_view("a\x01z", 3), "b", "c"};
  // Traced: {TS} becomes T, and "a\x01z" fills the first slot. "b" then replaces the 0x01 inside
  // that value, giving "abz", and "c" lands in the original second slot. The y> pair stays
  // unfilled, yet decoding succeeds.
  fusion_register_full(s, 1, 24, std::string_view("h.{TS}|x>\x01:\x01|y>\x01:\x01|", 19), values);
  std::string out;
  ASSERT_TRUE(fusion_decode(s, 1, 127, 24, "T", "", out, views, packed));
  EXPECT_EQ(out, std::string_view("h.T|x>abz:c|y>\x01:\x01|", 18));
}

TEST(TemplateTable, IdRules) {
  SourceTable s;
  // Registering tid 200 moves next_tid to 201. Registering tid 10 on a fresh source leaves it at
  // 24, so a low id never pulls the counter down.
  fusion_register_full(s, 1, 200, "a.{TS}|", {});
  EXPECT_EQ(bc::test::source(s, 1).next_tid, 201u);
  fusion_register_full(s, 2, 10, "a.{TS}|", {});
  EXPECT_EQ(bc::test::source(s, 2).next_tid, 24u);
  fusion_register_full(s, 3, 24, "a.{TS}|", {});
  fusion_register_full(s, 3, 30, "b.{TS}|", {});
  // Source 3 holds 24 and 30, so a new signature gets 0x1f, one past the highest.
  EXPECT_EQ(encode(s, {}, false, "c.{TS}|", 3).substr(0, 14), "7f 00 00 00 1f");
  // Re-registering 24 with another signature keeps the old one findable.
  fusion_register_full(s, 3, 24, "d.{TS}|", {});
  EXPECT_EQ(bc::test::source(s, 3).tid_of("a.{TS}|").value(), 24u);
  EXPECT_EQ(bc::test::source(s, 3).sig_of(24).value(), "d.{TS}|");
}

// ---- fusion-state handles -----------------------------------------------

TEST(StateHandles, ApplySeedAndReceiveRecords) {
  // Handles let state live on both sides: the sender applies records to get encoded results, and
  // the receiver is seeded with the same template and then decodes a diff.
  const uint64_t sender = bc_fusion_state_create_v1();
  const uint64_t receiver = bc_fusion_state_create_v1();
  const std::string apply = unhex(
      "00 00 00 07 00 00 00 00 12 4e 31 2e 4f 4b 2e 7b 54 53 7d 7c 54 31 3e 01 3a 01 7c 00 00 00 02 00 00 00 06 4f 4b "
      "2e 43 65 6c 00 00 00 02 79 47");
  ASSERT_EQ(apply.size(), 47u);
  const auto a = bc::test::call(bc_fusion_state_apply_v1, sender, apply);
  // The apply returns the byte count, and its bytes equal what fusion_encode gave for the same
  // values.
  EXPECT_EQ(a.n, 10);
  EXPECT_EQ(hex(a.bytes), "3f 00 00 00 18 07 00 00 00 00");
  const std::string seed = unhex(
      "00 00 00 07 00 00 00 01 00 00 00 18 00 00 00 12 4e 31 2e 4f 4b 2e 7b 54 53 7d 7c 54 31 3e 01 3a 01 7c 00 00 00 "
      "02 00 00 00 06 4f 4b 2e 43 65 6c 00 00 00 02 79 47");
  ASSERT_EQ(seed.size(), 54u);
  EXPECT_EQ(bc_fusion_state_seed_v1(receiver, u8(seed), seed.size()), 1);
  const std::string receive =
      unhex("00 00 00 07 aa 00 00 00 18 00 00 00 08 41 59 76 50 35 58 75 49 00 00 00 04 02 02 7a 35");
  ASSERT_EQ(receive.size(), 29u);
  const auto r = bc::test::call(bc_fusion_state_receive_apply_v1, receiver, receive);
  EXPECT_EQ(r.n, 28);
  EXPECT_EQ(r.bytes, "N1.OK.AYvP5XuI|T1>OK.Cel:z5|");
  EXPECT_EQ(bc_fusion_state_free_v1(sender), 1);
  // A second free of the same handle returns 0, and calls on the freed handle fail the same way.
  EXPECT_EQ(bc_fusion_state_free_v1(sender), 0);
  EXPECT_EQ(bc_fusion_state_apply_v1(sender, u8(apply), apply.size(), nullptr, 0), 0);
  EXPECT_EQ(bc_fusion_state_seed_v1(sender, u8(seed), seed.size()), 0);
  EXPECT_EQ(bc_fusion_state_free_v1(receiver), 1);
}

TEST(StateHandles, ApplyRecordRules) {
  const uint64_t h = bc_fusion_state_create_v1();
  // Apply record layout: source id, force byte, signature, value count, then each value.
  const auto rec = [](uint32_t aid, uint8_t force, std::string_view sig, std::vector<std::string_view> vals) {
    Rec r;
    r.u32(aid).u8(force).str(sig).u32(static_cast<uint32_t>(vals.size()));
    for (auto v : vals) r.str(v);
    return r.b;
  };
  const std::string good = rec(1, 0, "s.{TS}|x>\x01:\x01|", {"a", "b"});
  // A record cut to eight bytes, one cut a byte short, and one with a trailing extra byte are each
  // refused with 0.
  EXPECT_EQ(bc_fusion_state_apply_v1(h, u8(good), 8, nullptr, 0), 0);
  EXPECT_EQ(bc_fusion_state_apply_v1(h, u8(good), good.size() - 1, nullptr, 0), 0);
  const std::string longer = good + "x";
  EXPECT_EQ(bc_fusion_state_apply_v1(h, u8(longer), longer.size(), nullptr, 0), 0);
  // The rejected records did not touch the state: the first real apply is new.
  EXPECT_EQ(bc_fusion_state_apply_v1(h, u8(good), good.size(), nullptr, 0), -10);
  const auto again = bc::test::call(bc_fusion_state_apply_v1, h, good);
  EXPECT_EQ(hex(again.bytes), "7f 00 00 00 18 00 00 00 00 00");
  const std::string empty_vals = rec(2, 0, "never seen", {});
  EXPECT_EQ(hex(bc::test::call(bc_fusion_state_apply_v1, h, empty_vals).bytes), "7f 00 00 00 18 01 00 00 00 00");
  // A value count far beyond the input allocates nothing and fails.
  std::string huge = Rec().u32(1).u8(0).str("s").u32(0xFFFFFFFF).str("a").b;
  EXPECT_EQ(bc_fusion_state_apply_v1(h, u8(huge), huge.size(), nullptr, 0), 0);
  bc_fusion_state_free_v1(h);
}

TEST(StateHandles, SeedAndReceiveRules) {
  const uint64_t h = bc_fusion_state_create_v1();
  const std::string none = Rec().u32(5).u32(0).b;
  // Seeding source 5 with no templates succeeds, and its next apply then gets template id 1.
  EXPECT_EQ(bc_fusion_state_seed_v1(h, u8(none), none.size()), 1);
  const std::string apply = Rec().u32(5).u8(0).str("n.{TS}|").u32(0).b;
  EXPECT_EQ(hex(bc::test::call(bc_fusion_state_apply_v1, h, apply).bytes), "7f 00 00 00 01 01 00 00 00 00");
  const std::string two = Rec()
                              .u32(6).u32(2)
                              .u32(3).str("a.{TS}|x>\x01:\x01|").u32(2).str("p").str("q")
                              .u32(5).str("b.{TS}|").u32(0)
                              .b;
  // Seeding ids 3 and 5 makes the next apply on source 6 take id 6, one past the highest seeded.
  EXPECT_EQ(bc_fusion_state_seed_v1(h, u8(two), two.size()), 1);
  const std::string next = Rec().u32(6).u8(0).str("c.{TS}|").u32(0).b;
  EXPECT_EQ(hex(bc::test::call(bc_fusion_state_apply_v1, h, next).bytes), "7f 00 00 00 06 01 00 00 00 00");
  // The seed's value count far exceeds the input, so it fails, and so does the valid seed cut to
  // seven bytes.
  const std::string bogus = Rec().u32(6).u32(1).u32(3).str("a").u32(0xFFFFFFFF).b;
  EXPECT_EQ(bc_fusion_state_seed_v1(h, u8(bogus), bogus.size()), 0);
  EXPECT_EQ(bc_fusion_state_seed_v1(h, u8(two), 7), 0);

  auto receive = [&](uint8_t cmd, uint32_t tid, std::string_view ts, std::string_view body) {
    return bc::test::call(bc_fusion_state_receive_apply_v1, h, Rec().u32(6).u8(cmd).u32(tid).str(ts).str(body).b);
  };
  // Commands 128 and 171 and the unknown template 99 each return 0 bytes.
  EXPECT_EQ(receive(127, 3, "", "").bytes, "a.|x>p:q|");  // empty timestamp is fine
  EXPECT_EQ(receive(128, 3, "T", "").n, 0);
  EXPECT_EQ(receive(171, 3, "T", "").n, 0);
  EXPECT_EQ(receive(170, 99, "T", "").n, 0);
  EXPECT_EQ(receive(127, 5, "T", "").bytes, "b.T|");  // seeded with an empty value list
  bc_fusion_state_free_v1(h);
}

// The literal definition of a placeholder fill: the first occurrence in the
// whole text as it stands, or npos with the text unchanged.
size_t replace_first(std::string& buf, std::string_view pattern, std::string_view replacement) {
  // Finds the first match anywhere in the whole text, including text inserted by earlier
  // replacements.
  const size_t pos = buf.find(pattern);
  if (pos != std::string::npos) buf.replace(pos, pattern.size(), replacement);
  return pos;
}

// The linear rebuild against the literal definition: replace the first
// "{TS}", then for each value the first 0x01 byte, always scanning from the start.
TEST(Decoder, RebuildMatchesScanFromStart) {
  // The fixed seed keeps the 20,000 cases repeatable. Braces, T and S can form "{TS}" by chance,
  // and 0x01 appears in values and in one timestamp form. Fills can therefore land inside text
  // inserted earlier.
  std::mt19937 rng(4);
  const std::string alphabet = std::string("ab{}TS|>:.") + '\x01';
  for (int i = 0; i < 20000; ++i) {
    std::string sig;
    for (int k = rng() % 20; k > 0; --k) sig += (rng() % 6 == 0) ? std::string("{TS}") : std::string(1, alphabet[rng() % alphabet.size()]);
    Values values(rng() % 5);
    for (auto& v : values)
      for (int k = rng() % 4; k > 0; --k) v += alphabet[rng() % alphabet.size()];
    const std::string ts = rng() % 4 == 0 ? std::string("t\x01") : std::string("TT");
    std::string expect = sig;
    // The expected result fails as soon as {TS} or any value's 0x01 is missing. rebuild must agree
    // on both success and text.
    bool ok = replace_first(expect, "{TS}", ts) != std::string::npos;
    for (size_t k = 0; ok && k < values.size(); ++k) ok = replace_first(expect, std::string_view("\x01", 1), values[k]) != std::string::npos;
    std::string got;
    const std::vector<std::string_view> views(values.begin(), values.end());
    ASSERT_EQ(rebuild(sig, ts, views, got), ok) << sig;
    if (ok) {
      ASSERT_EQ(got, expect) << sig;
    }
  }
}
