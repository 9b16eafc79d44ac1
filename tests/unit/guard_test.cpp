// Inputs that end right before an unmapped page: any read past in_len faults.
// Outputs go to buffers that end at one too, so a write past n faults as well.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include "codec/base64.hpp"
#include "helpers.hpp"

using bc::test::Rec;
using bc::test::unhex;

namespace {

// Two pages, the second inaccessible; bytes are placed to end at the boundary.
class GuardedBytes {
 public:
  GuardedBytes() {
    // The page size is read at run time rather than assumed, since out() and place() count back
    // from the end of the first page.
    page_ = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    base_ = static_cast<uint8_t*>(::mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    EXPECT_NE(base_, MAP_FAILED);
    // The second page is made PROT_NONE, so touching even the first byte after the first page
    // raises a fault instead of reading or writing stray memory.
    EXPECT_EQ(::mprotect(base_ + page_, page_, PROT_NONE), 0);
  }
  // Both pages are unmapped together, the guard page included.
  ~GuardedBytes() { ::munmap(base_, 2 * page_); }
  const uint8_t* place(std::string_view bytes) {
    // The copy ends exactly at the guard. With 4096-byte pages, 5 bytes land at offsets 4091 to
    // 4095, so reading a sixth byte hits the protected page. Inputs must not be longer than one
    // page.
    uint8_t* at = base_ + page_ - bytes.size();
    std::memcpy(at, bytes.data(), bytes.size());
    return at;
  }
  // The result has n writable bytes, and the byte after them is the first byte of the guard page.
  uint8_t* out(size_t n) { return base_ + page_ - n; }  // n writable bytes, then the guard

 private:
  size_t page_ = 0;
  uint8_t* base_ = nullptr;
};

// Loaded once during static initialisation; test_data throws if the file is not there.
const std::string kFull = bc::test::test_data("golden/one_reading_full.bin");

}  // namespace

TEST(Guard, NothingIsReadPastTheInput) {
  // Inputs and outputs each get their own mapping, so placing an input can never overwrite an
  // output region.
  GuardedBytes in, out;
  // Every prefix of each input, so truncated records end at the guard too.
  const auto all_prefixes = [&](std::string_view bytes, auto&& call) {
    // Prefixes start at length 1, so the empty input is never tried. Each placement is written at
    // the page end, over the previous one.
    for (size_t n = 1; n <= bytes.size(); ++n) call(in.place(bytes.substr(0, n)), n);
  };
  // An ordinary stack buffer, because this part checks reads only. Return values are ignored:
  // surviving every prefix is the whole check.
  uint8_t buf[4096];
  all_prefixes(R"({"ctx_id":3,"raw_input":"42;node.AAAAAAAB|t1>21.5:C|","x":[1.5e3,true,null]})",
               [&](const uint8_t* p, size_t n) { bc_fusion_run_json_v1(p, n, buf, sizeof buf); });
  std::string b64;
  // The golden record is base64-encoded and embedded in JSON, so every cut point inside the
  // encoded packet is tried as well.
  bc::codec::base64_std_append(b64, kFull);
  all_prefixes("{\"ctx_id\":4,\"packet_b64\":\"" + b64 + "\"}",
               [&](const uint8_t* p, size_t n) { bc_fusion_decompress_json_v1(p, n, buf, sizeof buf); });
  all_prefixes("42;node.AAAAAAAB|t1>21.5:C|x>:|", [&](const uint8_t* p, size_t n) {
    bc_auto_decompose_input(p, n, buf, sizeof buf);
  });
  // The 9 passed with the array is its capacity, matching f's length.
  uint64_t f[9];
  all_prefixes(kFull, [&](const uint8_t* p, size_t n) { bc_parse_header_min(p, n, f, 9); });
  all_prefixes(kFull, [&](const uint8_t* p, size_t n) {
    // Each CRC routine runs with two parameter sets over the same bytes. Only the reads matter
    // here, not the checksums.
    bc_crc16_ccitt(p, n, 0x1021, 0xFFFF);
    bc_crc16_ccitt(p, n, 0x8005, 0);
    bc_crc8(p, n, 0x07, 0);
    bc_crc8(p, n, 0x31, 0);
  });
  // Rec writes big-endian integers and length-prefixed strings, so a prefix can cut inside a
  // length field or inside the text it counts.
  const std::string config = Rec().u32(2).u8(1).u32(1).str("cel").str("C").u32(1).str("ok").str("1").b;
  all_prefixes(config, [&](const uint8_t* p, size_t n) {
    // Truncated configs may be rejected with handle 0. Only nonzero handles are freed, so no
    // compressor is left behind.
    if (const uint64_t h = bc_compressor_create_v1(p, n)) bc_compressor_free_v1(h);
  });
  // A full, untruncated config gives the live compressor that the fact and batch calls below need.
  const uint64_t c = bc_compressor_create_v1(bc::test::u8(config), config.size());
  const std::string fact = Rec().str("n").str("OK").f64(1.5).u32(1).str("t").str("ok").f64(2).str("Cel").str("g")
                               .str("https://x").str("hi").b;
  all_prefixes(fact, [&](const uint8_t* p, size_t n) { bc_compress_fact_v1(c, p, n, buf, sizeof buf); });
  // The batch carries c as a u64, so the batch call can look up the same compressor. The fact
  // rides inside as one length-prefixed string.
  const std::string batch = Rec().u64(c).u64(5).u32(1).str("").u32(9).u8(0).str(fact).b;
  all_prefixes(batch, [&](const uint8_t* p, size_t n) { bc_pipeline_batch_v1(p, n, buf, sizeof buf); });
  const uint64_t s = bc_fusion_state_create_v1();
  // The length is given explicitly because the text contains raw 0x01 bytes. 11 bytes up to the
  // first '|', then 7 more, make 18.
  const std::string sig("N1.OK.{TS}|T1>\x01:\x01|", 18);
  const std::string seed = Rec().u32(7).u32(1).u32(24).str(sig).u32(2).str("OK.Cel").str("yG").b;
  // Seed, apply and receive all work on the one state s, in that order, before it is freed.
  all_prefixes(seed, [&](const uint8_t* p, size_t n) { bc_fusion_state_seed_v1(s, p, n); });
  const std::string apply = Rec().u32(7).u8(0).str(sig).u32(2).str("OK.Cel").str("yG").b;
  all_prefixes(apply, [&](const uint8_t* p, size_t n) { bc_fusion_state_apply_v1(s, p, n, buf, sizeof buf); });
  const std::string receive = Rec().u32(7).u8(170).u32(24).str("AYvP5XuI").str(unhex("02 02 7a 35")).b;
  all_prefixes(receive, [&](const uint8_t* p, size_t n) { bc_fusion_state_receive_apply_v1(s, p, n, buf, sizeof buf); });
  // The state and the compressor are freed only after every call that uses them.
  bc_fusion_state_free_v1(s);
  bc_compressor_free_v1(c);

  // Outputs of exactly n bytes end at the guard: nothing is written past n.
  const std::string req = R"({"ctx_id":5,"strategy":"full","raw_input":"42;node.AAAAAAAB|t1>21.5:C|"})";
  // With no buffer the call returns the needed size negated, so -43 means a 43-byte answer.
  const int32_t need = bc_fusion_run_json_v1(bc::test::u8(req), req.size(), nullptr, 0);
  ASSERT_EQ(need, -43);
  // A buffer of exactly 43 bytes ends at the guard. A 44th byte or a trailing NUL would fault.
  EXPECT_EQ(bc_fusion_run_json_v1(bc::test::u8(req), req.size(), out.out(43), 43), 43);
  EXPECT_EQ(bc_b62_encode_i64(INT64_MIN, reinterpret_cast<char*>(out.out(13)), 13), 1);
  // 26 is the 25 characters of the version text plus its NUL, as interface_test shows.
  EXPECT_EQ(bc_tkcore_version(reinterpret_cast<char*>(out.out(26)), 26), 1);
}
