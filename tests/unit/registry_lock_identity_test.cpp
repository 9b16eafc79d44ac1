// Savers exclude each other only through the lock file that stands at
// ROOT/.lock now. A thread keeps its lock file open between saves, so when
// the root is removed and made again between two of its saves (or the root's
// name comes to mean another folder), its next save must claim names through
// the new lock file, not the one it still holds open: else it and a saver
// that opened the new one both take the first temporary name, and one puts
// the other's unfinished file in place.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "helpers.hpp"
#include "registry/registry.hpp"
#include "registry_fixtures.hpp"

using namespace bc;
using bc::test::slurp;
using bc::test::TempDir;
namespace fs = std::filesystem;

namespace {

// Holds a saver thread at its first write once armed, until let go.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool armed[4] = {};  // by role (1 to 3): held at its next write
  bool held[4] = {};
  bool go[4] = {};
};
Gate* g_gate = nullptr;
thread_local int t_role = 0;

int hold_at_write(registry::FileStep step, const char*) {
  Gate& gate = *g_gate;
  if (step != registry::FileStep::Write || t_role == 0) return 0;
  std::unique_lock lock(gate.mu);
  if (!gate.armed[t_role]) return 0;
  gate.armed[t_role] = false;
  gate.held[t_role] = true;
  gate.cv.notify_all();
  gate.cv.wait(lock, [&] { return gate.go[t_role]; });
  return 0;
}

// A thread of its own, so that its lock files stay open between the jobs
// given to it, as a saver thread's do between requests.
class Saver {
 public:
  explicit Saver(int role) : thread_([this, role] { loop(role); }) {}
  ~Saver() {
    run([this] { quit_ = true; });
    thread_.join();
  }
  void run(std::function<void()> job) {
    post(std::move(job));
    wait();
  }
  void post(std::function<void()> job) {
    std::lock_guard lock(mu_);
    job_ = std::move(job);
    done_ = false;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return done_; });
  }

 private:
  void loop(int role) {
    t_role = role;
    while (!quit_) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return static_cast<bool>(job_); });
        job = std::move(job_);
        job_ = nullptr;
      }
      job();
      std::lock_guard lock(mu_);
      done_ = true;
      cv_.notify_all();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::function<void()> job_;
  bool done_ = false, quit_ = false;
  std::thread thread_;
};

// The descriptor of this process open on `file`, or -1.
int descriptor_of(const std::string& file) {
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(e.path(), ec) == file && !ec) return std::stoi(e.path().filename().string());
  }
  return -1;
}

class RegistryLockIdentity : public test::SaveModeTest {
 protected:
  void SetUp() override {
    test::SaveModeTest::SetUp();
    g_gate = &gate_;
    registry::registry_set_file_hook(hold_at_write);
  }
  void TearDown() override {
    registry::registry_set_file_hook(nullptr);
    g_gate = nullptr;
    test::SaveModeTest::TearDown();
  }
  // Arms the gate for `role`, starts `job` on `saver` and waits until the
  // saver is held at its write.
  void start_held(Saver& saver, int role, std::function<void()> job) {
    {
      std::lock_guard lock(gate_.mu);
      gate_.armed[role] = true;
      gate_.held[role] = gate_.go[role] = false;
    }
    saver.post(std::move(job));
    std::unique_lock lock(gate_.mu);
    gate_.cv.wait(lock, [&] { return gate_.held[role]; });
  }
  void let_go(Saver& saver, int role) {
    {
      std::lock_guard lock(gate_.mu);
      gate_.go[role] = true;
      gate_.cv.notify_all();
    }
    saver.wait();
  }
  Gate gate_;
};

// The root goes and comes back between two saves of a saver thread (one
// `rm -rf` while nothing saves; another saver makes it again): the two
// savers then overlap, and every saver that says it saved left its whole
// document at the path.
TEST_P(RegistryLockIdentity, SaverWhoseRootWasMadeAgainStillMeetsOtherSavers) {
  TempDir dir;
  const std::string root = (dir.path() / "r").string();
  const fs::path file = dir.path() / "r/00/00/7.json";
  const auto a1 = test::large_source('a'), a2 = test::large_source('c');
  const auto b1 = test::large_source('b'), b2 = test::large_source('d');
  Saver old_saver(1), new_saver(2);
  int rc_a = -1, rc_b = -1;
  old_saver.run([&] { rc_a = registry::registry_save(*a1, 7, root); });
  ASSERT_EQ(rc_a, 0);
  fs::remove_all(root);
  new_saver.run([&] { rc_b = registry::registry_save(*b1, 7, root); });
  ASSERT_EQ(rc_b, 0);
  ASSERT_EQ(slurp(file), test::source_document(*b1));

  // Both hold a temporary name, written to nothing yet.
  start_held(old_saver, 1, [&] { rc_a = registry::registry_save(*a2, 7, root); });
  start_held(new_saver, 2, [&] { rc_b = registry::registry_save(*b2, 7, root); });
  // The old saver finishes first: its document, whole, is at the path.
  let_go(old_saver, 1);
  EXPECT_EQ(rc_a, 0);
  EXPECT_EQ(slurp(file), test::source_document(*a2));
  let_go(new_saver, 2);
  EXPECT_EQ(rc_b, 0);
  EXPECT_EQ(slurp(file), test::source_document(*b2));
}

// The application closes every descriptor it did not open itself (as a
// daemon does), the lock file's among them, and opens a file of its own that
// gets the number: saves go on, through a lock file of their own, and leave
// the application's file alone.
TEST_P(RegistryLockIdentity, SavesOutliveTheirLockFileBeingClosedUnderThem) {
  TempDir dir;
  const std::string root = (dir.path() / "r").string();
  const fs::path file = dir.path() / "r/00/00/7.json";
  const auto a = test::large_source('a'), b = test::large_source('b'), c = test::large_source('c');
  int fd = -1;
  {
    Saver saver(3);
    int rc = -1;
    saver.run([&] { rc = registry::registry_save(*a, 7, root); });
    ASSERT_EQ(rc, 0);
    const std::string lock = fs::canonical(dir.path() / "r/.lock").string();
    int closed = descriptor_of(lock);
    ASSERT_GE(closed, 0);
    ASSERT_EQ(::close(closed), 0);
    saver.run([&] { rc = registry::registry_save(*b, 7, root); });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(slurp(file), test::source_document(*b));

    // Closed again, and the number taken by the application's own file.
    closed = descriptor_of(lock);
    ASSERT_GE(closed, 0);
    ASSERT_EQ(::close(closed), 0);
    const std::string mine = (dir.path() / "mine").string();
    const int opened = ::open(mine.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(opened, 0);
    fd = opened == closed ? opened : ::dup2(opened, closed);
    if (opened != closed) ::close(opened);
    ASSERT_EQ(fd, closed);
    saver.run([&] { rc = registry::registry_save(*c, 7, root); });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(slurp(file), test::source_document(*c));
  }  // the saver thread ends, and its lock files go
  struct stat st{};
  EXPECT_EQ(::fstat(fd, &st), 0) << "the application's file was closed";
  ::close(fd);
}

int bar_lock_file(registry::FileStep step, const char*) { return step == registry::FileStep::LockFile ? EACCES : 0; }

// A lock file this user may not open for writing (another user's, made under
// umask 022; or none, in a root this user may not write): saves go on under
// names of their own, and leave nothing behind.
TEST_P(RegistryLockIdentity, SavesGoOnWhenTheLockFileMayNotBeOpened) {
  TempDir dir;
  const std::string root = (dir.path() / "r").string();
  const auto a = test::large_source('a'), b = test::large_source('b');
  Saver saver(3);
  int rc = -1;
  registry::registry_set_file_hook(bar_lock_file);
  for (const auto* t : {a.get(), b.get()}) {
    saver.run([&] { rc = registry::registry_save(*t, 7, root); });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(slurp(dir.path() / "r/00/00/7.json"), test::source_document(*t));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() / "r/00/00"), fs::directory_iterator()), 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Registry, RegistryLockIdentity, ::testing::Bool(), test::save_mode_name);

}  // namespace
