// Saves that fail: every file system call of a save failing with the errors
// a disk gives (EIO, ENOSPC, EDQUOT, EPERM, EROFS), on the sending and on the
// receiving side, through each road. A request whose change could not be
// stored says so and changes nothing, so after a restart from the files every
// fact a receiver gives is the one that was sent.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "brindlecrest_tkcore.h"
#include "codec/base64.hpp"
#include "helpers.hpp"
#include "registry/registry.hpp"

using namespace bc;
using bc::test::call;
using bc::test::Rec;
using bc::test::TempDir;
namespace fs = std::filesystem;

namespace {

using registry::FileStep;

// The one failing call: the nth call of `step` from now on fails with err.
std::atomic<int> g_err{0};
std::atomic<int> g_step{-1};
std::atomic<int> g_countdown{0};

int fail_one(FileStep step, const char*) {
  if (static_cast<int>(step) != g_step.load() || g_err.load() == 0) return 0;
  if (g_countdown.fetch_sub(1) != 0) return 0;
  return g_err.exchange(0);
}

void arm(FileStep step, int err) {
  g_countdown = 0;
  g_step = static_cast<int>(step);
  g_err = err;
}
bool fired() { return g_err.load() == 0; }

enum class Road { Run, Batch };
enum class Side { Sender, Receiver };

std::string decompress_json(uint64_t ctx, const std::string& root, const std::string& packet) {
  std::string b64;
  codec::base64_std_append(b64, packet);
  return "{\"ctx_id\":" + std::to_string(ctx) + ",\"registry_root\":\"" + root + "\",\"packet_b64\":\"" + b64 + "\"}";
}

// A sender and a receiver of source 7, each with a registry root of its own,
// that can start again from their files (a fresh context), and that resync
// as gateways do: a refused packet makes the next one a full packet.
class Pair {
 public:
  Pair(Road road, const std::string& send_root, const std::string& recv_root)
      : road_(road), send_root_(send_root), recv_root_(recv_root) {
    const std::string config(13, '\0');
    compressor_ = bc_compressor_create_v1(bc::test::u8(config), config.size());
  }
  ~Pair() { bc_compressor_free_v1(compressor_); }

  void restart_sender() { send_ctx_ = next_ctx_++; }
  void restart_receiver() { recv_ctx_ = next_ctx_++; }

  // Sends a fact with these two values and, when a packet came, receives it.
  // Returns the receiver's answer ("" when nothing was sent); a refusal asks
  // for a full packet next time.
  std::string exchange(int v1, int v2) {
    const std::string packet = send(v1, v2);
    if (packet.empty()) return "";
    const std::string answer = call(bc_fusion_decompress_json_v1, decompress_json(recv_ctx_, recv_root_, packet)).bytes;
    if (answer.find("\"error\"") != std::string::npos) resync_ = true;
    return answer;
  }

 private:
  std::string send(int v1, int v2) {
    const bool full = resync_;
    resync_ = false;
    if (road_ == Road::Run) {
      const std::string text = "n.AYvP5WgA|t>OK.C:" + std::to_string(v1) + "|p>OK.P:" + std::to_string(v2) + "|";
      const std::string req = "{\"ctx_id\":" + std::to_string(send_ctx_) + ",\"src_aid\":7,\"registry_root\":\"" +
                              send_root_ + "\",\"strategy\":\"" + (full ? "full" : "") + "\",\"raw_input\":\"" +
                              text + "\"}";
      return call(bc_fusion_run_json_v1, req).bytes;
    }
    // A binary fact of two readings, through the batch.
    const std::string fact = Rec()
                                 .str("n")
                                 .str("OK")
                                 .f64(1700000000.0)
                                 .u32(2)
                                 .str("t")
                                 .str("OK")
                                 .f64(v1)
                                 .str("Cel")
                                 .str("p")
                                 .str("OK")
                                 .f64(v2)
                                 .str("kPa")
                                 .u32(0xFFFFFFFFu)
                                 .u32(0xFFFFFFFFu)
                                 .u32(0xFFFFFFFFu)
                                 .b;
    const std::string batch =
        Rec().u64(compressor_).u64(send_ctx_).u32(1).str(send_root_).u32(7).u8(full ? 1 : 0).str(fact).b;
    const std::string out = call(bc_pipeline_batch_v1, batch).bytes;
    if (out.size() < 8) return "";
    return out.substr(8);
  }

  Road road_;
  std::string send_root_, recv_root_;
  uint64_t compressor_ = 0;
  static inline uint64_t next_ctx_ = 70000;
  uint64_t send_ctx_ = next_ctx_++, recv_ctx_ = next_ctx_++;
  bool resync_ = false;
};

// What an answer says the two values are, as "v1,v2" ("" for no fact).
std::string values_in(const std::string& answer) {
  const auto value = [&](const char* key) {
    const size_t at = answer.find(key);
    if (at == std::string::npos) return std::string("?");
    const size_t start = at + std::strlen(key);
    return answer.substr(start, answer.find_first_of(",}", start) - start);
  };
  if (answer.empty() || answer.find("\"error\"") != std::string::npos) return "";
  return value("\"s1_v\":") + "," + value("\"s2_v\":");
}

struct FaultCase {
  FileStep step;
  int err;
};

// The values a receiver gives for the fact, from a sender and receiver
// without registries.
std::string expected_on(Road road, int v1, int v2) {
  Pair reference(road, "", "");
  return values_in(reference.exchange(v1, v2));
}

class SaveFaults : public ::testing::TestWithParam<std::tuple<Road, Side, FaultCase>> {
 protected:
  void SetUp() override { registry::registry_set_file_hook(fail_one); }
  void TearDown() override {
    registry::registry_set_file_hook(nullptr);
    g_err = 0;
  }
};

// Values 20/30, then 21/31 while one call of the save fails, then the side
// that failed starts again from its files, and facts go on: 20/30 again
// (a heartbeat where the state had silently moved on) and 22/31. Every fact
// the receiver gives is the one sent; a refusal is repaired by a full packet.
TEST_P(SaveFaults, NoWrongFactAfterAFailedSave) {
  const auto [road, side, fault] = GetParam();
  const auto expected = [road = road](int v1, int v2) { return expected_on(road, v1, v2); };
  TempDir send_dir, recv_dir;
  Pair pair(road, send_dir.str(), recv_dir.str());
  ASSERT_EQ(values_in(pair.exchange(20, 30)), expected(20, 30));
  if (side == Side::Sender) {
    arm(fault.step, fault.err);
    const std::string got = pair.exchange(21, 31);
    g_err = 0;
    if (!got.empty()) {
      EXPECT_EQ(values_in(got), expected(21, 31));
    }
    pair.restart_sender();
  } else {
    arm(fault.step, fault.err);
    const std::string got = pair.exchange(21, 31);
    g_err = 0;
    const std::string v = values_in(got);
    if (!v.empty()) {
      EXPECT_EQ(v, expected(21, 31));
    }
    pair.restart_receiver();
  }
  for (const auto& [v1, v2] : {std::pair{20, 30}, {22, 31}, {22, 31}, {23, 30}}) {
    std::string got = pair.exchange(v1, v2);
    // A refused packet asks for a full one: the fact after it is whole.
    if (values_in(got).empty()) got = pair.exchange(v1, v2);
    EXPECT_EQ(values_in(got), expected(v1, v2)) << got;
  }
}

const FaultCase kSaveFaults[] = {
    {FileStep::Create, EIO},   {FileStep::Create, ENOSPC}, {FileStep::Create, EDQUOT}, {FileStep::Create, EPERM},
    {FileStep::Create, EROFS}, {FileStep::Write, EIO},     {FileStep::Write, ENOSPC},  {FileStep::Write, EDQUOT},
    {FileStep::Lock, EIO},     {FileStep::Unlock, EIO},    {FileStep::Exchange, EIO},  {FileStep::Exchange, EROFS},
    {FileStep::Rename, EIO},   {FileStep::Rename, ENOSPC}, {FileStep::Unlink, EIO},    {FileStep::Unlink, EPERM},
    {FileStep::Close, EIO},
};

std::string case_name(const ::testing::TestParamInfo<std::tuple<Road, Side, FaultCase>>& info) {
  static const char* const steps[] = {"Open",   "Stat",   "Read",  "Mkdir",    "LockFile", "Lock",  "Unlock",
                                      "Create", "Write",  "Exchange", "Rename", "Unlink",   "Close"};
  const auto [road, side, fault] = info.param;
  return std::string(road == Road::Run ? "Run" : "Batch") + (side == Side::Sender ? "Sender" : "Receiver") +
         steps[static_cast<int>(fault.step)] + strerrorname_np(fault.err);
}

INSTANTIATE_TEST_SUITE_P(Registry, SaveFaults,
                         ::testing::Combine(::testing::Values(Road::Run, Road::Batch),
                                            ::testing::Values(Side::Sender, Side::Receiver),
                                            ::testing::ValuesIn(kSaveFaults)),
                         case_name);

// The rule itself, on each road: a save that fails gives no packet, an empty
// batch entry, or the refusal answer, and leaves file and memory as they were.
TEST(SaveFailures, EachRoadSaysSoAndKeepsTheFile) {
  TempDir dir;
  const std::string root = dir.str();
  Pair pair(Road::Run, root, (dir.path() / "recv").string());
  ASSERT_FALSE(pair.exchange(20, 30).empty());
  const fs::path file = dir.path() / "00/00/7.json";
  const std::string before = bc::test::slurp(file);
  registry::registry_set_file_hook(fail_one);
  arm(FileStep::Create, ENOSPC);
  EXPECT_EQ(pair.exchange(21, 31), "");  // no packet
  EXPECT_TRUE(fired());
  EXPECT_EQ(bc::test::slurp(file), before);
  arm(FileStep::Write, EIO);
  Pair batch(Road::Batch, root, (dir.path() / "recv2").string());
  EXPECT_EQ(batch.exchange(24, 34), "");  // an empty entry
  EXPECT_TRUE(fired());
  EXPECT_EQ(bc::test::slurp(file), before);
  registry::registry_set_file_hook(nullptr);
  // And the receiving road answers the refusal, taking back nothing it wrote.
  TempDir recv;
  const std::string full = call(bc_fusion_run_json_v1, "{\"ctx_id\":79000,\"src_aid\":8,\"raw_input\":\"n.AYvP5WgA|t>OK.C:1|\"}").bytes;
  const std::string diff = call(bc_fusion_run_json_v1, "{\"ctx_id\":79000,\"src_aid\":8,\"raw_input\":\"n.AYvP5WgA|t>OK.C:2|\"}").bytes;
  ASSERT_EQ(static_cast<uint8_t>(diff[0]), 170);
  ASSERT_EQ(values_in(call(bc_fusion_decompress_json_v1, decompress_json(79001, recv.str(), full)).bytes), "0.0001,?");
  registry::registry_set_file_hook(fail_one);
  arm(FileStep::Write, EIO);
  const std::string refused = call(bc_fusion_decompress_json_v1, decompress_json(79001, recv.str(), diff)).bytes;
  registry::registry_set_file_hook(nullptr);
  EXPECT_EQ(refused, "{\"error\":\"fusion_receive_apply_failed\"}");
}

// A real disk that fills up: a small tmpfs as the registry root (skipped
// where mounting is not allowed).
TEST(SaveFailures, AFullDiskLosesNoFact) {
  TempDir dir;
  const fs::path mnt = dir.path() / "small";
  fs::create_directories(mnt);
  if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=16k") != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
  struct Unmount {
    fs::path p;
    ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
  } unmount{mnt};
  const std::string root = mnt.string();
  const auto expected = [](int v1, int v2) { return expected_on(Road::Run, v1, v2); };
  Pair pair(Road::Run, root, (dir.path() / "recv").string());
  ASSERT_EQ(values_in(pair.exchange(20, 30)), expected(20, 30));
  // Fill the disk to the last byte.
  {
    std::FILE* f = std::fopen((mnt / "filler").c_str(), "w");
    ASSERT_NE(f, nullptr);
    const std::string chunk(512, 'x');
    while (std::fwrite(chunk.data(), 1, chunk.size(), f) == chunk.size() && std::fflush(f) == 0) {
    }
    std::fclose(f);
  }
  EXPECT_EQ(pair.exchange(21, 31), "");  // could not be stored: not sent
  pair.restart_sender();
  std::string got = pair.exchange(20, 30);
  EXPECT_TRUE(got.empty() || values_in(got) == expected(20, 30)) << got;
  fs::remove(mnt / "filler");
  for (const auto& [v1, v2] : {std::pair{20, 30}, {21, 31}, {21, 31}}) {
    got = pair.exchange(v1, v2);
    if (values_in(got).empty()) got = pair.exchange(v1, v2);
    EXPECT_EQ(values_in(got), expected(v1, v2)) << got;
  }
}

}  // namespace
