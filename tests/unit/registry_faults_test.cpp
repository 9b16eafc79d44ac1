// Registry files when the system fails in passing: loads that cannot read a
// file that is there, temporary names left by processes that died, and the
// leftovers of saves killed part-way.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "codec/base64.hpp"
#include "fusion/decoder.hpp"
#include "helpers.hpp"
#include "internal_helpers.hpp"
#include "registry/registry.hpp"
#include "registry_fixtures.hpp"

using namespace bc;
using bc::test::call;
using bc::test::slurp;
using bc::test::spit;
using bc::test::TempDir;
namespace fs = std::filesystem;

namespace {

// ---- loads that fail in passing ----------------------------------------------------

std::string run_json(uint64_t ctx, uint32_t aid, const std::string& root, const std::string& text) {
  return "{\"ctx_id\":" + std::to_string(ctx) + ",\"src_aid\":" + std::to_string(aid) + ",\"registry_root\":\"" +
         root + "\",\"raw_input\":\"" + text + "\"}";
}

std::string decompress_json(uint64_t ctx, const std::string& root, const std::string& packet) {
  std::string b64;
  bc::codec::base64_std_append(b64, packet);
  return "{\"ctx_id\":" + std::to_string(ctx) + ",\"registry_root\":\"" + root + "\",\"packet_b64\":\"" + b64 + "\"}";
}

const std::string kFirst = "a.AYvP5WgA|t>OK.C:1|", kSecond = "b.AYvP5WgA|p>OK.kP:2|", kNew = "c.AYvP5WgA|h>OK.H:3|";

// Templates of the source's file, by tid (empty when it does not load).
std::vector<uint32_t> file_tids(const fs::path& file) {
  fusion::SourceState src(bc::test::test_pool());
  std::vector<uint32_t> tids;
  if (!registry::registry_parse(slurp(file), src)) return tids;
  for (const fusion::Template& t : src.templates()) tids.push_back(t.tid);
  std::sort(tids.begin(), tids.end());
  return tids;
}

struct Fault {
  int err;
  bool at_read;
  bool no_file;  // what the error means: the path holds no file
};

Fault g_load_fault{};

// Fails the load's open, or its read, with the fault's errno.
int load_fault(registry::FileStep step, const char*) {
  const registry::FileStep failing = g_load_fault.at_read ? registry::FileStep::Read : registry::FileStep::Open;
  return step == failing ? g_load_fault.err : 0;
}

class LoadFaults : public ::testing::TestWithParam<Fault> {
 protected:
  void TearDown() override { registry::registry_set_file_hook(nullptr); }
};

std::string fault_name(const ::testing::TestParamInfo<Fault>& info) {
  return std::string(strerrorname_np(info.param.err)) + (info.param.at_read ? "AtRead" : "AtOpen");
}

// A sender's file holds templates 24 and 25. A request on a fresh context
// that cannot read it changes nothing, on any road; once the file reads
// again, the same context loads it and keeps both templates. A missing path
// is different: the source starts empty, as it always did.
TEST_P(LoadFaults, NothingReplacesAFileThatCouldNotBeRead) {
  const Fault f = GetParam();
  static uint64_t round = 0;  // fresh contexts for each case, in one process or many
  const uint64_t k = 10000 * ++round;
  TempDir dir;
  const std::string root = dir.str();
  const fs::path file = dir.path() / "00/00/7.json";
  ASSERT_EQ(call(bc_fusion_run_json_v1, run_json(k + 100, 7, root, kFirst)).bytes[6], 24);
  ASSERT_EQ(call(bc_fusion_run_json_v1, run_json(k + 100, 7, root, kSecond)).bytes[6], 25);
  const std::string before = slurp(file);
  ASSERT_EQ(file_tids(file), (std::vector<uint32_t>{24, 25}));
  // Packets from a sender without a registry: a full one for tid 24, a diff.
  const std::string full = call(bc_fusion_run_json_v1, run_json(k + 200, 7, "", kNew)).bytes;
  const std::string diff =
      call(bc_fusion_run_json_v1, run_json(k + 100, 7, "", "a.AYvP5WgA|t>OK.C:9|")).bytes;  // the first context: tid 24
  ASSERT_EQ(static_cast<uint8_t>(diff[0]), 170);

  g_load_fault = f;
  registry::registry_set_file_hook(load_fault);
  const bc::test::Answer sent = call(bc_fusion_run_json_v1, run_json(k + 300, 7, root, kNew));
  const std::string got_full = call(bc_fusion_decompress_json_v1, decompress_json(k + 301, root, full)).bytes;
  const std::string got_diff = call(bc_fusion_decompress_json_v1, decompress_json(k + 302, root, diff)).bytes;
  const std::string config(13, '\0');
  const uint64_t c = bc_compressor_create_v1(bc::test::u8(config), config.size());
  const std::string fact = bc::test::Rec().str("n").str("s").f64(1).u32(0).u32(0xFFFFFFFFu).u32(0xFFFFFFFFu).u32(0xFFFFFFFFu).b;
  const std::string batch = bc::test::Rec().u64(c).u64(k + 303).u32(1).str(root).u32(7).u8(0).str(fact).b;
  const std::string batched = call(bc_pipeline_batch_v1, batch).bytes;
  registry::registry_set_file_hook(nullptr);

  if (f.no_file) {
    // As for a missing file: the source starts empty, the new signature gets
    // tid 24, and the save replaces the file.
    ASSERT_GT(sent.n, 6);
    EXPECT_EQ(sent.bytes[6], 24);
    EXPECT_EQ(got_diff, "{\"error\":\"fusion_receive_apply_failed\"}");
    EXPECT_NE(slurp(file), before);
  } else {
    // No packet, no entry, nothing applied: nobody built on an empty source.
    EXPECT_EQ(sent.n, 0);
    EXPECT_EQ(got_full, "{\"error\":\"fusion_receive_apply_failed\"}");
    EXPECT_EQ(got_diff, "{\"error\":\"fusion_receive_apply_failed\"}");
    EXPECT_EQ(batched, std::string("\0\0\0\1\0\0\0\0", 8));
    EXPECT_EQ(slurp(file), before);
    // The file reads again: every context that failed loads it whole.
    const std::string again = call(bc_fusion_run_json_v1, run_json(k + 300, 7, root, kNew)).bytes;
    ASSERT_GT(again.size(), 6u);
    EXPECT_EQ(again[6], 26);
    EXPECT_EQ(file_tids(file), (std::vector<uint32_t>{24, 25, 26}));
    EXPECT_NE(call(bc_fusion_decompress_json_v1, decompress_json(k + 302, root, diff)).bytes.find("\"s1_v\""),
              std::string::npos);
    EXPECT_GT(call(bc_pipeline_batch_v1, batch).bytes.size(), 8u);  // a packet in the entry
    EXPECT_EQ(file_tids(file), (std::vector<uint32_t>{24, 25, 26, 27}));
  }
  bc_compressor_free_v1(c);
}

INSTANTIATE_TEST_SUITE_P(Registry, LoadFaults,
                         ::testing::Values(Fault{EMFILE, false, false}, Fault{ENFILE, false, false},
                                           Fault{EACCES, false, false}, Fault{EIO, false, false},
                                           Fault{ENOMEM, false, false}, Fault{ELOOP, false, false},
                                           Fault{EIO, true, false}, Fault{EINVAL, true, false},
                                           Fault{ENOENT, false, true}, Fault{ENOTDIR, false, true}),
                         fault_name);

// The same with the process really out of descriptors: the request that
// meets EMFILE fails, and later requests of its context keep the file whole.
TEST(RegistryLoad, OutOfDescriptorsKeepsTheFile) {
  TempDir dir;
  const std::string root = dir.str();
  const fs::path file = dir.path() / "00/00/7.json";
  call(bc_fusion_run_json_v1, run_json(400, 7, root, kFirst));
  call(bc_fusion_run_json_v1, run_json(400, 7, root, kSecond));
  ASSERT_EQ(file_tids(file), (std::vector<uint32_t>{24, 25}));

  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fds;
  for (;;) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    fds.push_back(fd);
  }
  const bc::test::Answer during = call(bc_fusion_run_json_v1, run_json(401, 7, root, kNew));
  for (int fd : fds) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);

  EXPECT_EQ(during.n, 0);
  // Context 401 meets the file again with descriptors back.
  const std::string after = call(bc_fusion_run_json_v1, run_json(401, 7, root, "c.AYvP5WgA|h>OK.H:4|")).bytes;
  ASSERT_GT(after.size(), 6u);
  EXPECT_EQ(after[6], 26);
  EXPECT_EQ(file_tids(file), (std::vector<uint32_t>{24, 25, 26}));
}

// ---- temporary names and leftovers ------------------------------------------------------

// Names in the source's folder other than its registry file.
std::vector<std::string> others(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().filename() != "7.json") out.push_back(e.path().filename().string());
  return out;
}

class SaveModes : public test::SaveModeTest {};

// Files left under every temporary name an earlier process could have used
// (one with this process's id among them, as in a container that reuses ids)
// do not stop a save: each save leaves exactly its document.
TEST_P(SaveModes, StaleTemporaryNamesNeverSkipASave) {
  TempDir dir;
  const fs::path folder = dir.path() / "00/00";
  const std::string pid = std::to_string(::getpid());
  for (int n = 0; n < 64; ++n) {
    spit(folder / (".7.json.tmp." + pid + "." + std::to_string(n)), "stale");
    spit(folder / (".7.json.tmp." + std::to_string(n)), "stale");
  }
  const auto a = test::large_source('a'), b = test::large_source('b');
  for (const auto* t : {a.get(), b.get(), a.get()}) {
    ASSERT_EQ(registry::registry_save(*t, 7, dir.str()), 0);
    ASSERT_EQ(slurp(folder / "7.json"), test::source_document(*t));
  }
  // And through a request: the diff's values reach the file.
  const std::string root = dir.str();
  for (int n = 0; n < 64; ++n) spit(folder / (".8.json.tmp." + std::to_string(n)), "stale");
  call(bc_fusion_run_json_v1, run_json(500, 8, root, kFirst));
  const std::string sent = call(bc_fusion_run_json_v1, run_json(500, 8, root, "a.AYvP5WgA|t>OK.C:5|")).bytes;
  ASSERT_EQ(static_cast<uint8_t>(sent[0]), 170);
  EXPECT_NE(slurp(folder / "8.json").find("\"T0suQw==\",\n        \"NQ==\""), std::string::npos);
}

// Temporary files of live savers (more of them than there are shared names,
// in a process forked from the one that saves beside them) are never
// removed or written, and saves go on beside them.
TEST_P(SaveModes, LiveSaversKeepTheirFiles) {
  constexpr int kLive = 6;
  TempDir dir;
  const fs::path folder = dir.path() / "00/00";
  const auto a = test::large_source('a'), b = test::large_source('b'), c = test::large_source('c');
  ASSERT_EQ(registry::registry_save(*a, 7, dir.str()), 0);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  static int s_ready = -1;
  s_ready = ready[1];
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Savers that wrote their files and stop for good before putting them in
    // place. The first is the forking thread, which inherited the parent's
    // open lock file: its claim must exclude the parent all the same.
    static std::atomic<bool> first_in_place{false};
    registry::registry_set_file_hook([](registry::FileStep step, const char*) {
      if (step == registry::FileStep::Exchange || step == registry::FileStep::Rename) {
        first_in_place = true;
        (void)!::write(s_ready, "x", 1);
        for (;;) ::pause();
      }
      return 0;
    });
    std::vector<std::thread> savers;
    for (int i = 1; i < kLive; ++i)
      savers.emplace_back([&] {
        for (int wait = 0; !first_in_place && wait < 20000; ++wait) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        (void)registry::registry_save(*c, 7, dir.str());
      });
    (void)registry::registry_save(*c, 7, dir.str());
    ::_exit(1);
  }
  for (int i = 0; i < kLive; ++i) {
    // Bounded: savers that never get that far fail the test, not hang it.
    pollfd p{ready[0], POLLIN, 0};
    char x = 0;
    const bool came = ::poll(&p, 1, 20000) == 1 && ::read(ready[0], &x, 1) == 1;
    if (!came) ::kill(child, SIGKILL);
    ASSERT_TRUE(came) << i << " of " << kLive << " savers got to putting their files in place";
  }
  std::vector<std::string> live = others(folder);
  std::sort(live.begin(), live.end());
  ASSERT_EQ(live.size(), static_cast<size_t>(kLive));
  for (const auto* t : {b.get(), a.get()}) {
    EXPECT_EQ(registry::registry_save(*t, 7, dir.str()), 0);
    EXPECT_EQ(slurp(folder / "7.json"), test::source_document(*t));
  }
  registry::registry_reclaim(dir.str(), 7);
  std::vector<std::string> still = others(folder);
  std::sort(still.begin(), still.end());
  EXPECT_EQ(still, live);
  for (const std::string& name : live) EXPECT_EQ(slurp(folder / name), test::source_document(*c)) << name;
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  // Once they are dead, what they left goes as the names are needed.
  for (int i = 0; i < 4; ++i) ASSERT_EQ(registry::registry_save(i % 2 ? *a : *b, 7, dir.str()), 0);
  registry::registry_reclaim(dir.str(), 7);
  EXPECT_LE(others(folder).size(), static_cast<size_t>(kLive - 4)) << ::testing::PrintToString(others(folder));
}

// A saver in a child process that has written its file under the first
// temporary name and stays stopped before putting it in place.
struct LiveChild {
  pid_t pid = -1;
  bool ready = false;
  LiveChild(const fusion::SourceTable& table, const std::string& root) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    static int s_ready = -1;
    s_ready = fds[1];
    pid = ::fork();
    if (pid == 0) {
      registry::registry_set_file_hook([](registry::FileStep step, const char*) {
        if (step == registry::FileStep::Exchange || step == registry::FileStep::Rename) {
          (void)!::write(s_ready, "x", 1);
          for (;;) ::pause();
        }
        return 0;
      });
      (void)registry::registry_save(table, 7, root);
      ::_exit(1);
    }
    pollfd p{fds[0], POLLIN, 0};
    char x = 0;
    ready = pid > 0 && ::poll(&p, 1, 20000) == 1 && ::read(fds[0], &x, 1) == 1;
    ::close(fds[0]);
    ::close(fds[1]);
  }
  ~LiveChild() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

// What this process knows of a root's lock file goes stale when the root
// changes under it: a relative root after a chdir, a lock file removed by
// hand. Its next save still claims names where a live saver can see it, and
// the live saver's file stays.
TEST(SaveClaims, ASaveSeesLiveSaversAfterItsRootChanged) {
  const auto a = test::large_source('a'), b = test::large_source('b');
  const fs::path cwd = fs::current_path();
  for (const bool relative : {true, false}) {
    TempDir dir;
    fs::create_directories(dir.path() / "one");
    fs::create_directories(dir.path() / "two");
    fs::current_path(dir.path() / "one");
    const std::string root = relative ? "reg" : (dir.path() / "two/reg").string();
    ASSERT_EQ(registry::registry_save(*a, 7, root), 0);
    fs::current_path(dir.path() / "two");
    if (!relative) fs::remove(dir.path() / "two/reg/.lock");
    {
      LiveChild live(*b, root);
      ASSERT_TRUE(live.ready) << relative;
      EXPECT_EQ(registry::registry_save(*a, 7, root), 0) << relative;
      EXPECT_EQ(slurp(dir.path() / "two/reg/00/00/.7.json.tmp.0"), test::source_document(*b)) << relative;
      EXPECT_EQ(slurp(dir.path() / "two/reg/00/00/7.json"), test::source_document(*a)) << relative;
    }
    fs::current_path(cwd);
  }
}

// Savers killed at random instants, one alone or two at once: after 40 kills
// and one clean save the folder holds the registry file and at most three
// other files, and the file loads as one whole version.
TEST_P(SaveModes, KilledSavesLeaveFewLeftovers) {
  const auto a = test::large_source('a'), b = test::large_source('b');
  const std::string doc_a = test::source_document(*a), doc_b = test::source_document(*b);
  for (int savers : {1, 2}) {
    TempDir dir;
    const fs::path folder = dir.path() / "00/00";
    std::mt19937 rng(static_cast<unsigned>(savers));
    for (int round = 0; round < 40; ++round) {
      std::vector<pid_t> children;
      for (int s = 0; s < savers; ++s) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
          for (int i = s;; ++i) (void)registry::registry_save(i % 2 ? *b : *a, 7, dir.str());
        }
        children.push_back(child);
      }
      std::this_thread::sleep_for(std::chrono::microseconds(300 + rng() % 3000));
      for (pid_t child : children) ::kill(child, SIGKILL);
      for (pid_t child : children) ::waitpid(child, nullptr, 0);
      const std::string now = slurp(folder / "7.json");
      ASSERT_TRUE(now.empty() || now == doc_a || now == doc_b) << "round " << round;
    }
    ASSERT_EQ(registry::registry_save(*a, 7, dir.str()), 0);
    EXPECT_EQ(slurp(folder / "7.json"), doc_a);
    const std::vector<std::string> left = others(folder);
    EXPECT_LE(left.size(), 3u) << savers << " saver(s): " << ::testing::PrintToString(left);
  }
}

INSTANTIATE_TEST_SUITE_P(Registry, SaveModes, ::testing::Bool(), test::save_mode_name);

}  // namespace
