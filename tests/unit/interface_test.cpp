// The conventions every export shares: buffer results, fixed texts, handles.
#include <gtest/gtest.h>

#include <thread>

#include "helpers.hpp"

using bc::test::u8;

TEST(Version, ExactCapacity) {
  char buf[32];
  // Filling with '#' shows exactly which bytes the call wrote.
  std::memset(buf, '#', sizeof buf);
  ASSERT_EQ(bc_tkcore_version(buf, 26), 1);
  EXPECT_STREQ(buf, "brindlecrest_tkcore/1.2.0");
  EXPECT_EQ(buf[25], '\0');
  // Only the 25 characters and the NUL are written; the byte after them is untouched.
  EXPECT_EQ(buf[26], '#');
  char small[26];
  std::memset(small, '#', sizeof small);
  // One byte too small gives 0, and not even a partial text is written.
  EXPECT_EQ(bc_tkcore_version(small, 25), 0);
  EXPECT_EQ(std::string(small, 26), std::string(26, '#'));
  EXPECT_EQ(bc_tkcore_version(nullptr, 64), 0);
}

// The buffer-result convention on the fixed-text exports: -n for no buffer or
// one byte short (nothing written), n with exactly n bytes and no NUL.
TEST(BufferResult, FixedTexts) {
  struct Case {
    bc::test::BufferFn fn;
    std::string_view text;
  } cases[] = {
      {bc_standardize_json_v1, "{}"},
      {bc_handshake_negotiate_v1, "{\"ok\":false,\"error\":\"bc_handshake_negotiate_v1_not_implemented\"}"},
      {bc_node_dispatch_json_v1, "{\"ok\":false,\"error\":\"bc_node_dispatch_json_v1_not_implemented\"}"},
      {bc_node_ensure_id_json_v1, "{\"ok\":false,\"error\":\"bc_node_ensure_id_json_v1_not_implemented\"}"},
      {bc_node_transmit_json_v1, "{\"ok\":false,\"error\":\"bc_node_transmit_json_v1_not_implemented\"}"},
      {bc_transporter_listen_v1, "{\"ok\":false,\"error\":\"bc_transporter_listen_v1_not_implemented\"}"},
      {bc_transporter_send_v1, "{\"ok\":false,\"error\":\"bc_transporter_send_v1_not_implemented\"}"},
  };
  for (const auto& c : cases) {
    const auto n = static_cast<int32_t>(c.text.size());
    // These texts ignore their input, so a null input with no output buffer still reports the
    // needed size as -n.
    EXPECT_EQ(c.fn(nullptr, 0, nullptr, 0), -n);
    EXPECT_EQ(c.fn(u8("ignored"), 7, nullptr, 1000), -n);
    std::string buf(c.text.size() + 8, '#');
    auto* out = reinterpret_cast<uint8_t*>(buf.data());
    // One byte short returns -n and leaves every '#' in place.
    EXPECT_EQ(c.fn(nullptr, 0, out, c.text.size() - 1), -n);
    EXPECT_EQ(buf, std::string(buf.size(), '#'));
    // Exactly n bytes returns n. The padding after them stays '#', so no NUL is appended.
    EXPECT_EQ(c.fn(nullptr, 0, out, c.text.size()), n);
    EXPECT_EQ(buf.substr(0, c.text.size()), c.text);
    EXPECT_EQ(buf.substr(c.text.size()), std::string(8, '#'));
  }
  // The longest fixed answer fits a 64-byte buffer.
  uint8_t room[64];
  // The transporter_send text is 61 bytes long, so it fits the 64-byte room.
  EXPECT_EQ(bc_transporter_send_v1(nullptr, 0, room, sizeof room), 61);
}

// Each test runs in a process of its own, so these see fresh tables.
TEST(Handles, NumberingInAFreshProcess) {
  const std::string config(13, '\0');
  // 13 zero bytes are accepted, but one extra trailing byte makes the config invalid. The failed
  // create does not use up handle 1.
  EXPECT_EQ(bc_compressor_create_v1(u8(config + "x"), 14), 0u);  // rejected: draws no number
  EXPECT_EQ(bc_compressor_create_v1(u8(config), 13), 1u);
  EXPECT_EQ(bc_compressor_create_v1(u8(config), 13), 2u);
  // Fusion states are numbered from 1000000 on a counter separate from the compressors.
  EXPECT_EQ(bc_fusion_state_create_v1(), 1000000u);
  EXPECT_EQ(bc_fusion_state_create_v1(), 1000001u);
  EXPECT_EQ(bc_fusion_state_free_v1(1000000), 1);
  // Freeing 1000000 does not put it back; the next state still gets 1000002.
  EXPECT_EQ(bc_fusion_state_create_v1(), 1000002u);  // never reused
  EXPECT_EQ(bc_compressor_free_v1(1), 1);
  // A second free of the same handle returns 0.
  EXPECT_EQ(bc_compressor_free_v1(1), 0);
  // The compressor counter continues at 3, even though handle 1 was freed.
  EXPECT_EQ(bc_compressor_create_v1(u8(config), 13), 3u);
}

TEST(Handles, ZeroAndUnknownAreRejected) {
  uint8_t out[64];
  EXPECT_EQ(bc_compressor_free_v1(0), 0);
  EXPECT_EQ(bc_fusion_state_free_v1(0), 0);
  EXPECT_EQ(bc_compressor_free_v1(777), 0);
  EXPECT_EQ(bc_fusion_state_free_v1(777), 0);
  // Every handle-taking call returns 0 for handle 0 or an unknown handle.
  EXPECT_EQ(bc_compress_fact_v1(0, u8("x"), 1, out, sizeof out), 0);
  EXPECT_EQ(bc_fusion_state_seed_v1(0, u8("12345678"), 8), 0);
  EXPECT_EQ(bc_fusion_state_apply_v1(999, u8("123456789"), 9, out, sizeof out), 0);
  EXPECT_EQ(bc_fusion_state_receive_apply_v1(999, u8("123456789"), 9, out, sizeof out), 0);
}

TEST(Handles, ConcurrentCreationGivesDistinctNumbers) {
  std::vector<std::thread> threads;
  // Each thread fills only its own vector, so results need no locking until they are joined.
  std::vector<std::vector<uint64_t>> got(4);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) got[t].push_back(bc_fusion_state_create_v1());
    });
  for (auto& th : threads) th.join();
  std::vector<uint64_t> all;
  for (auto& g : got) all.insert(all.end(), g.begin(), g.end());
  std::sort(all.begin(), all.end());
  // After sorting, equal neighbours would mean a duplicate handle.
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  // 4 threads × 500 = 2000 handles spanning exactly 1999, so no number was skipped.
  EXPECT_EQ(all.back() - all.front(), 1999u);  // one contiguous run
  // Each handle frees exactly once, which proves all 2000 were live at the same time.
  for (uint64_t h : all) ASSERT_EQ(bc_fusion_state_free_v1(h), 1);
}
