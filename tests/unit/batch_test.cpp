// The pipeline batch.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "codec/base64.hpp"
#include "helpers.hpp"

using bc::test::call;
using bc::test::hex;
using bc::test::Rec;
using bc::test::u8;
namespace fs = std::filesystem;

namespace {

constexpr uint32_t kAbsent = 0xFFFFFFFF;

uint64_t make_compressor() {
  const std::string config(13, '\0');
  return bc_compressor_create_v1(u8(config), config.size());
}

std::string fact(double value, double ts = 1700000000000.0) {
  return Rec().str("n").str("OK").f64(ts).u32(1).str("t").str("OK").f64(value).str("C").u32(kAbsent).u32(kAbsent)
      .u32(kAbsent).b;
}

Rec header(uint64_t compressor, uint64_t ctx, uint32_t n, std::string_view root = {}) {
  Rec r;
  r.u64(compressor).u64(ctx).u32(n).str(root);
  return r;
}

Rec& record(Rec& r, uint32_t aid, uint8_t strategy, std::string_view f) { return r.u32(aid).u8(strategy).str(f); }

// Splits a response into its count and entries.
std::vector<std::string> entries(const std::string& response, uint32_t* count) {
  std::vector<std::string> out;
  auto u32 = [&](size_t at) {
    return (uint32_t{uint8_t(response[at])} << 24) | (uint32_t{uint8_t(response[at + 1])} << 16) |
           (uint32_t{uint8_t(response[at + 2])} << 8) | uint8_t(response[at + 3]);
  };
  *count = u32(0);
  for (size_t at = 4; at < response.size();) {
    const uint32_t n = u32(at);
    out.push_back(response.substr(at + 4, n));
    at += 4 + n;
  }
  return out;
}

}  // namespace

TEST(Batch, EmptyBatchAndRejectedHeaders) {
  const uint64_t c = make_compressor();
  const std::string empty = header(c, 500, 0).b;
  ASSERT_EQ(empty.size(), 24u);
  const auto a = call(bc_pipeline_batch_v1, empty);
  EXPECT_EQ(a.n, 4);
  EXPECT_EQ(hex(a.bytes), "00 00 00 00");
  EXPECT_EQ(call(bc_pipeline_batch_v1, header(c + 1000, 500, 0).b).n, 0);
  EXPECT_EQ(call(bc_pipeline_batch_v1, header(0, 500, 0).b).n, 0);
  EXPECT_EQ(call(bc_pipeline_batch_v1, empty.substr(0, 23)).n, 0);
  std::string cut = header(c, 500, 0, "root").b;
  cut.resize(cut.size() - 1);
  EXPECT_EQ(call(bc_pipeline_batch_v1, cut).n, 0);
  EXPECT_EQ(bc_pipeline_batch_v1(nullptr, 30, nullptr, 0), 0);
}

TEST(Batch, KindsOfPacketsAndBodies) {
  const uint64_t c = make_compressor();
  Rec r = header(c, 501, 5);
  record(r, 42, 0, fact(1.0));
  record(r, 42, 0, fact(1.0, 1700000001000.0));
  record(r, 42, 0, fact(2.0, 1700000002000.0));
  record(r, 0, 2, fact(3.0));  // strategy 0x02 forces full like 0x01
  record(r, 42, 1, fact(2.0, 1700000003000.0));
  uint32_t count;
  const auto e = entries(call(bc_pipeline_batch_v1, r.b).bytes, &count);
  EXPECT_EQ(count, 5u);
  ASSERT_EQ(e.size(), 5u);
  EXPECT_EQ(hex(e[0].substr(0, 1)), "3f");
  EXPECT_EQ(e[0].substr(13, 3), "42;");
  EXPECT_EQ(e[0].substr(16, e[0].size() - 19), "n.OK.AYvP5WgA|t>OK.C:1|");
  EXPECT_EQ(hex(e[1].substr(0, 1)), "7f");
  EXPECT_EQ(hex(e[2].substr(0, 1)), "aa");
  EXPECT_EQ(hex(e[3].substr(0, 1)), "3f");
  EXPECT_EQ(e[3].substr(13, 2), "0;");
  EXPECT_EQ(hex(e[4].substr(0, 1)), "3f");
}

// A packet carries the timestamp decomposition finds in the converted text,
// which is the converter's token unless a '|' in the source state moved the
// head: then it is whatever the head ends in, or no packet.
TEST(Batch, PacketTimestampIsTheDecomposedOne) {
  const uint64_t c = make_compressor();
  auto with_state = [](std::string_view state) {
    return Rec().str("n").str(state).f64(1700000000000.0).u32(0).u32(kAbsent).u32(kAbsent).u32(kAbsent).b;
  };
  const struct {
    std::string_view state, timestamp_hex;
  } cases[] = {
      {"OK", "01 8b cf e5 68 00"},
      {"OK.AAAAAAAB|x", "00 00 00 00 00 01"},
      {"O|K", ""},  // the head "n.O" ends in "O", no timestamp text
  };
  Rec r = header(c, 503, 3);
  for (const auto& k : cases) record(r, 9, 1, with_state(k.state));
  uint32_t count;
  const auto e = entries(call(bc_pipeline_batch_v1, r.b).bytes, &count);
  ASSERT_EQ(e.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    if (cases[i].timestamp_hex.empty()) {
      EXPECT_TRUE(e[i].empty()) << cases[i].state;
    } else {
      ASSERT_GT(e[i].size(), 13u) << cases[i].state;
      EXPECT_EQ(hex(e[i].substr(7, 6)), cases[i].timestamp_hex) << cases[i].state;
    }
  }
}

TEST(Batch, BadRecordsAndTruncation) {
  const uint64_t c = make_compressor();
  Rec r = header(c, 502, 3);
  record(r, 1, 0, fact(1.0));
  record(r, 1, 0, "not a fact");
  record(r, 1, 0, Rec().str("nodot").str("").f64(0).u32(0).u32(kAbsent).u32(kAbsent).u32(kAbsent).b);
  uint32_t count;
  auto e = entries(call(bc_pipeline_batch_v1, r.b).bytes, &count);
  ASSERT_EQ(e.size(), 3u);
  EXPECT_FALSE(e[0].empty());
  EXPECT_TRUE(e[1].empty());
  EXPECT_FALSE(e[2].empty());  // "nodot..AAAAAAAA|" still has a '.' in its head

  // Three announced, two present: three entries, the last empty.
  Rec two = header(c, 503, 3);
  record(two, 1, 0, fact(1.0));
  record(two, 2, 0, fact(1.0));
  e = entries(call(bc_pipeline_batch_v1, two.b).bytes, &count);
  EXPECT_EQ(count, 3u);
  ASSERT_EQ(e.size(), 3u);
  EXPECT_TRUE(e[2].empty());
  // A record announcing more bytes than are left ends the batch there.
  Rec cut = header(c, 504, 3);
  record(cut, 1, 0, fact(1.0));
  cut.u32(2).u8(0).u32(1000).raw("short");
  record(cut, 3, 0, fact(1.0));
  e = entries(call(bc_pipeline_batch_v1, cut.b).bytes, &count);
  ASSERT_EQ(e.size(), 2u);
  EXPECT_TRUE(e[1].empty());
  // Bytes after the n-th record are ignored.
  Rec extra = header(c, 505, 1);
  record(extra, 1, 0, fact(1.0)).raw("trailing garbage");
  e = entries(call(bc_pipeline_batch_v1, extra.b).bytes, &count);
  ASSERT_EQ(e.size(), 1u);
}

TEST(Batch, ResponseLayoutAndRetry) {
  const uint64_t c = make_compressor();
  Rec r = header(c, 506, 2);
  record(r, 1, 0, fact(5.0));
  record(r, 1, 0, "bad");
  EXPECT_EQ(bc_pipeline_batch_v1(u8(r.b), r.b.size(), nullptr, 0), -(4 + 4 + 41 + 4));  // 41: "1;" and the 23-byte text in a packet
  // The probe ran the batch: the retry sees the template and sends a heartbeat.
  const auto a = call(bc_pipeline_batch_v1, r.b);
  uint32_t count;
  const auto e = entries(a.bytes, &count);
  EXPECT_EQ(hex(e[0].substr(0, 1)), "7f");
}

TEST(Batch, RegistryRoot) {
  const bc::test::TempDir dir;
  const std::string root = dir.str();
  const uint64_t c = make_compressor();
  Rec r = header(c, 507, 1, root);
  record(r, 77, 0, fact(1.0));
  call(bc_pipeline_batch_v1, r.b);
  EXPECT_TRUE(fs::exists(root + "/00/00/77.json"));
  // Several changes of one source in one batch: the file ends with the last.
  Rec more = header(c, 507, 3, root);
  record(more, 77, 0, fact(2.0));
  record(more, 77, 0, fact(3.0));
  record(more, 77, 0, fact(4.0));
  call(bc_pipeline_batch_v1, more.b);
  std::ifstream f(root + "/00/00/77.json");
  const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::string four;
  bc::codec::base64_std_append(four, "4");
  EXPECT_NE(text.find("\"" + four + "\""), std::string::npos) << text;
  // A root that is not UTF-8 runs the batch without a registry.
  Rec bad = header(c, 508, 1, "\xFF\xFE");
  record(bad, 78, 0, fact(1.0));
  EXPECT_GT(call(bc_pipeline_batch_v1, bad.b).n, 4);
}
