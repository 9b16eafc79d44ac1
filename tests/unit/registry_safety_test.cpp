// Registry files under hostile conditions: processes killed mid-save, several
// processes saving one source, whatever object sits at a registry path, roots
// that cannot be taken literally. Each guarantee is checked with the names
// exchanged and with the plain rename a file system without exchange gets.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <random>
#include <thread>

#include "fusion/decoder.hpp"
#include "helpers.hpp"
#include "internal_helpers.hpp"
#include "registry/registry.hpp"
#include "registry_fixtures.hpp"

using namespace bc;
using bc::test::call;
using bc::test::slurp;
using bc::test::TempDir;
namespace fs = std::filesystem;

namespace {

// Registry files (names ending in ".json") in a folder and below it.
std::vector<fs::path> json_files(const fs::path& root) {
  std::vector<fs::path> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.path().extension() == ".json") out.push_back(e.path());
  return out;
}

size_t entries(const fs::path& dir) {
  return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

class RegistryModes : public test::SaveModeTest {};

// Saves leave exactly the documented bytes and nothing else, first save and
// every save after it.
TEST_P(RegistryModes, SavesLeaveTheDocumentAndNothingElse) {
  TempDir dir;
  for (char fill : {'a', 'b', 'a'}) {
    const auto t = test::large_source(fill);
    ASSERT_EQ(registry::registry_save(*t, 7, dir.str()), 0);
    EXPECT_EQ(slurp(dir.path() / "00/00/7.json"), test::source_document(*t));
    EXPECT_EQ(entries(dir.path() / "00/00"), 1u);
  }
  // A directory at the path stays, and the save says it failed.
  fs::create_directories(dir.path() / "00/00/8.json/inner");
  fusion::SourceTable eight;
  fusion::fusion_register_full(eight, 8, 24, "e.{TS}|", {});
  ASSERT_EQ(registry::registry_save(eight, 8, dir.str()), EISDIR);
  EXPECT_TRUE(fs::is_directory(dir.path() / "00/00/8.json/inner"));
  EXPECT_EQ(entries(dir.path() / "00/00"), 2u);
}

// A child saving two versions in turn is killed at random instants: the file
// always loads as one whole version, and any leftover is not a registry file.
TEST_P(RegistryModes, KillDuringSavesLeavesAWholeVersion) {
  TempDir dir;
  const auto a = test::large_source('a'), b = test::large_source('b');
  const std::string doc_a = test::source_document(*a), doc_b = test::source_document(*b);
  std::mt19937 rng(9);
  for (int round = 0; round < 25; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int i = 0;; ++i) (void)registry::registry_save(i % 2 ? *b : *a, 7, dir.str());
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200 + rng() % 6000));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    const std::string now = slurp(dir.path() / "00/00/7.json");
    if (now.empty()) continue;  // killed before the first save finished
    ASSERT_TRUE(now == doc_a || now == doc_b) << "round " << round << ": " << now.size() << " bytes";
    fusion::SourceState src(bc::test::test_pool());
    ASSERT_TRUE(registry::registry_parse(now, src));
    EXPECT_EQ(json_files(dir.path()).size(), 1u);
  }
  // What the kills left is ignored by loads and does not stop saves.
  if (slurp(dir.path() / "00/00/7.json").empty()) {
    ASSERT_EQ(registry::registry_save(*b, 7, dir.str()), 0);
  }
  fusion::SourceTable loaded;
  registry::registry_load(loaded, 7, dir.str());
  ASSERT_NE(loaded.find(7), nullptr);
  ASSERT_EQ(registry::registry_save(*a, 7, dir.str()), 0);
  EXPECT_EQ(slurp(dir.path() / "00/00/7.json"), doc_a);
}

// Two processes saving the same source at once, with a reader in a third:
// every read is whole, and the file ends as one process's version. They are
// forked from a process that saved there before, as a pool of workers is.
TEST_P(RegistryModes, TwoProcessesSavingOneSource) {
  TempDir dir;
  const auto a = test::large_source('a'), b = test::large_source('b');
  const std::string doc_a = test::source_document(*a), doc_b = test::source_document(*b);
  ASSERT_EQ(registry::registry_save(*a, 7, dir.str()), 0);
  pid_t children[2];
  for (int c = 0; c < 2; ++c) {
    children[c] = ::fork();
    ASSERT_GE(children[c], 0);
    if (children[c] == 0) {
      for (int i = 0; i < 300; ++i) if (registry::registry_save(c ? *b : *a, 7, dir.str()) != 0) ::_exit(1);
      ::_exit(0);
    }
  }
  size_t reads = 0, torn = 0;
  for (;;) {
    int status = 0;
    const bool running = ::waitpid(children[0], &status, WNOHANG) == 0 || ::waitpid(children[1], &status, WNOHANG) == 0;
    const std::string now = slurp(dir.path() / "00/00/7.json");
    if (!now.empty()) {
      ++reads;
      torn += now != doc_a && now != doc_b;
    }
    if (!running) break;
  }
  for (pid_t c : children) ::waitpid(c, nullptr, 0);
  EXPECT_EQ(torn, 0u) << reads << " reads";
  const std::string last = slurp(dir.path() / "00/00/7.json");
  EXPECT_TRUE(last == doc_a || last == doc_b);
  EXPECT_EQ(entries(dir.path() / "00/00"), 1u);
}

// A save made while the thread ends (from another thread-local object's
// destructor) still stores its document.
struct SaveAtThreadExit {
  static inline const fusion::SourceTable* table = nullptr;
  static inline std::string root;
  static inline int result = -1;
  ~SaveAtThreadExit() { result = registry::registry_save(*table, 7, root); }
};

TEST(RegistryThreads, ASaveAsTheThreadEndsStillStores) {
  TempDir dir;
  const auto a = test::large_source('a'), b = test::large_source('b');
  SaveAtThreadExit::table = a.get();
  SaveAtThreadExit::root = dir.str();
  int first = -1;
  std::thread([&] {
    // Made before the thread's first save, so destroyed after what that save keeps.
    thread_local SaveAtThreadExit at_exit;
    (void)&at_exit;
    first = registry::registry_save(*b, 7, dir.str());
  }).join();
  EXPECT_EQ(first, 0);
  EXPECT_EQ(SaveAtThreadExit::result, 0);
  EXPECT_EQ(slurp(dir.path() / "00/00/7.json"), test::source_document(*a));
  EXPECT_EQ(entries(dir.path() / "00/00"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Registry, RegistryModes, ::testing::Bool(), test::save_mode_name);

// Runs f on another thread and reports whether it finished within a second:
// a load that blocks would hold its context's lock for good.
template <class F>
bool finishes_promptly(F&& f) {
  auto done = std::async(std::launch::async, std::forward<F>(f));
  return done.wait_for(std::chrono::seconds(1)) == std::future_status::ready;
}

std::string run_request(uint64_t ctx, uint32_t aid, const std::string& root, int value) {
  const std::string req = "{\"ctx_id\":" + std::to_string(ctx) + ",\"src_aid\":" + std::to_string(aid) +
                          ",\"registry_root\":\"" + root + "\",\"raw_input\":\"n.AYvP5WgA|t>OK.C:" +
                          std::to_string(value) + "|\"}";
  return call(bc_fusion_run_json_v1, req).bytes;
}

// Whatever sits at a registry path, a load does nothing at once and the
// request goes on as for a missing file; a valid file still loads.
TEST(RegistryPaths, AnyObjectAtThePath) {
  TempDir dir;
  const fs::path d = dir.path() / "00/00";
  fs::create_directories(d);
  const std::string root = dir.str();
  std::vector<pid_t> fifo_writers;
  auto place = [&](int kind, uint32_t aid) -> std::string {
    const fs::path p = d / (std::to_string(aid) + ".json");
    switch (kind) {
      case 0: ::mkfifo(p.c_str(), 0666); return "FIFO";
      case 1: {
        const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", p.c_str());
        ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::close(s);
        return "socket";
      }
      case 2: {
        const fs::path fifo = d / ("target" + std::to_string(aid));
        ::mkfifo(fifo.c_str(), 0666);
        fs::create_symlink(fifo, p);
        return "symlink to a FIFO";
      }
      case 3: fs::create_symlink("/dev/zero", p); return "symlink to a device";
      case 4: fs::create_directories(p); return "directory";
      case 5: fs::create_symlink(d / "nowhere", p); return "dangling symlink";
      case 6: {
        // Larger than any registry file may be: sparse, so it costs no disk.
        bc::test::spit(p, "{");
        fs::resize_file(p, registry::kMaxFileBytes + 1);
        return "oversized file";
      }
      default: bc::test::spit(p, ""); return "empty file";
    }
  };
  std::mt19937 rng(3);
  for (int i = 0; i < 64; ++i) {
    const uint32_t aid = 10 + static_cast<uint32_t>(i);
    const std::string what = place(static_cast<int>(rng() % 8), aid);
    std::string packet;
    ASSERT_TRUE(finishes_promptly([&] { packet = run_request(5000 + static_cast<uint64_t>(i), aid, root, 1); }))
        << what;
    if (what == "directory") {
      // Nothing can be stored there: no packet, rather than one that the
      // sender's files could not back after a restart.
      EXPECT_TRUE(packet.empty());
      continue;
    }
    ASSERT_FALSE(packet.empty()) << what;
    EXPECT_EQ(packet[0], '\x3f') << what;  // nothing loaded: a full packet
  }
  // A valid file next to all that still loads: the next fact is a heartbeat.
  run_request(6000, 99, root, 1);
  EXPECT_EQ(run_request(6001, 99, root, 1)[0], '\x7f');
}

// A root with a NUL byte cannot be opened as written: it counts as no root,
// so sources never share a file through the part before the NUL.
TEST(RegistryPaths, RootWithNulIsNoRoot) {
  TempDir dir;
  const std::string bad = dir.str() + "/x\\u0000/../y";
  auto run = [&](uint64_t ctx, uint32_t aid, int value) {
    return call(bc_fusion_run_json_v1, "{\"ctx_id\":" + std::to_string(ctx) + ",\"src_aid\":" + std::to_string(aid) +
                                           ",\"registry_root\":\"" + bad + "\",\"raw_input\":\"n.AYvP5WgA|t>OK.C:" +
                                           std::to_string(value) + "|\"}")
        .bytes;
  };
  EXPECT_EQ(run(7100, 7, 1)[0], '\x3f');
  EXPECT_EQ(run(7101, 8, 2)[0], '\x3f');
  EXPECT_TRUE(fs::is_empty(dir.path()));
  // Memory still works as without a root.
  EXPECT_EQ(run(7100, 7, 1)[0], '\x7f');
  // The batch form: raw bytes with a NUL in the root.
  const std::string config(13, '\0');
  const uint64_t c = bc_compressor_create_v1(bc::test::u8(config), config.size());
  const std::string root_with_nul = dir.str() + std::string("/x\0/y", 5);
  const std::string fact = bc::test::Rec().str("n").str("s").f64(1).u32(0).u32(0xFFFFFFFFu).u32(0xFFFFFFFFu).u32(0xFFFFFFFFu).b;
  const std::string batch = bc::test::Rec().u64(c).u64(7200).u32(1).str(root_with_nul).u32(5).u8(0).str(fact).b;
  EXPECT_GT(call(bc_pipeline_batch_v1, batch).n, 4);
  EXPECT_TRUE(fs::is_empty(dir.path()));
  bc_compressor_free_v1(c);
}

}  // namespace
