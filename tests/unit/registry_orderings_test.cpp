// Registry saves proven by orderings, not only by load: two savers and a
// remover of leftovers each stop before every file system call they make,
// and the schedules that switch between them at most twice are all run.
// After every single call the registry path must name a whole file that
// some saver wrote (or the one that was there before).
#include <gtest/gtest.h>
#include <ucontext.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "fusion/decoder.hpp"
#include "helpers.hpp"
#include "registry/registry.hpp"
#include "registry_fixtures.hpp"

using namespace bc;
using bc::test::slurp;
using bc::test::spit;
using bc::test::TempDir;
namespace fs = std::filesystem;

namespace {

constexpr int kActors = 3;  // saver of a, saver of b, remover of leftovers
constexpr int kMaxSwitches = 2;

// Runs the actors as coroutines of this thread (their own stacks, switched
// with swapcontext), each held before every file system call until the
// schedule lets exactly one of them make it. Each actor locks through lock
// files of its own, so their locks meet as between threads, and a switch
// costs no wait for the kernel to run another thread.
class Schedule {
 public:
  static Schedule* current;

  // Called by the registry before each call, inside an actor: back to the
  // scheduler until this actor's next turn.
  static int hook(registry::FileStep, const char*) {
    if (current != nullptr && current->running_ >= 0) current->yield();
    return 0;
  }

  // Runs `jobs` under the choices in `forced`, then the default (the actor
  // that ran last goes on while it can, else the lowest). `check` runs
  // before every call. Fills `enabled` and `chosen` for each decision.
  bool run(const std::vector<std::function<void()>>& jobs, const std::vector<int>& forced,
           const std::function<bool()>& check, std::vector<std::vector<int>>& enabled, std::vector<int>& chosen) {
    jobs_ = &jobs;
    current = this;
    for (int a = 0; a < kActors; ++a) {
      Actor& actor = actors_[a];
      actor.stack.resize(kStackBytes);
      getcontext(&actor.context);
      actor.context.uc_stack.ss_sp = actor.stack.data();
      actor.context.uc_stack.ss_size = actor.stack.size();
      actor.context.uc_link = &scheduler_;
      // makecontext passes ints: the actor's number is enough.
      makecontext(&actor.context, reinterpret_cast<void (*)()>(&Schedule::body), 1, a);
    }
    bool ok = true;
    int last = -1;
    for (;;) {
      std::vector<int> ready;
      for (int a = 0; a < kActors; ++a)
        if (!actors_[a].done) ready.push_back(a);
      if (ready.empty()) break;
      if (ok && !check()) ok = false;
      const size_t step = chosen.size();
      int pick = ready.front();
      if (step < forced.size()) {
        pick = forced[step];
      } else if (std::find(ready.begin(), ready.end(), last) != ready.end()) {
        pick = last;
      }
      enabled.push_back(ready);
      chosen.push_back(pick);
      last = pick;
      running_ = pick;
      registry::registry_select_locks(pick + 1);
      swapcontext(&scheduler_, &actors_[pick].context);
      registry::registry_select_locks(0);
      running_ = -1;
    }
    current = nullptr;
    return ok && check();
  }

 private:
  static constexpr size_t kStackBytes = size_t{256} << 10;
  struct Actor {
    ucontext_t context{};
    std::vector<char> stack;
    bool done = false;
  };

  static void body(int a) {
    Schedule& s = *current;
    (*s.jobs_)[static_cast<size_t>(a)]();
    s.actors_[a].done = true;  // uc_link returns to the scheduler
  }

  void yield() {
    const int a = running_;
    swapcontext(&actors_[a].context, &scheduler_);
  }

  ucontext_t scheduler_{};
  Actor actors_[kActors];
  int running_ = -1;
  const std::vector<std::function<void()>>* jobs_ = nullptr;
};
Schedule* Schedule::current = nullptr;

// How often a schedule leaves an actor that could go on.
int switches(const std::vector<std::vector<int>>& enabled, const std::vector<int>& chosen, size_t upto) {
  int n = 0;
  for (size_t i = 1; i < upto; ++i)
    if (chosen[i] != chosen[i - 1] &&
        std::find(enabled[i].begin(), enabled[i].end(), chosen[i - 1]) != enabled[i].end())
      ++n;
  return n;
}

struct Explored {
  size_t schedules = 0;
  std::string first_failure;  // the schedule, as actor numbers
};

std::unique_ptr<fusion::SourceTable> small_source(std::string_view value) {
  auto t = std::make_unique<fusion::SourceTable>();
  const std::string_view values[] = {value};
  fusion::fusion_register_full(*t, 7, 24, "s.{TS}|x>\x01:\x01|", values);
  return t;
}

// Every schedule of the three actors with at most kMaxSwitches switches,
// from a folder that `setup` prepares afresh for each.
Explored explore(const std::function<void(const std::string& root)>& setup) {
  // Small documents: what matters is which file a name names, and a
  // partial file is an empty one here, as each document is one write.
  const auto a = small_source("a"), b = small_source("b");
  const std::string doc_a = test::source_document(*a), doc_b = test::source_document(*b);
  Explored result;
  std::vector<std::vector<int>> pending = {{}};
  while (!pending.empty() && result.first_failure.empty()) {
    const std::vector<int> forced = pending.back();
    pending.pop_back();
    // In memory where there is a tmpfs: thousands of folders come and go.
    TempDir dir(fs::is_directory("/dev/shm") ? "/dev/shm" : nullptr);
    const std::string root = dir.str();
    setup(root);
    const std::string before = slurp(dir.path() / "00/00/7.json");
    int saved_a = -1, saved_b = -1;
    const std::vector<std::function<void()>> jobs = {
        [&] { saved_a = registry::registry_save(*a, 7, root); },
        [&] { saved_b = registry::registry_save(*b, 7, root); },
        [&] { registry::registry_reclaim(root, 7); },
    };
    const auto whole = [&] {
      const std::string now = slurp(dir.path() / "00/00/7.json");
      return now == before || now == doc_a || now == doc_b;
    };
    std::vector<std::vector<int>> enabled;
    std::vector<int> chosen;
    Schedule schedule;
    bool ok = schedule.run(jobs, forced, whole, enabled, chosen);
    // Both saves said they stored their document, and one of them is there.
    const std::string last = slurp(dir.path() / "00/00/7.json");
    ok = ok && saved_a == 0 && saved_b == 0 && (last == doc_a || last == doc_b);
    ++result.schedules;
    if (!ok) {
      for (int c : chosen) result.first_failure += static_cast<char>('0' + c);
      break;
    }
    for (size_t i = forced.size(); i < chosen.size(); ++i)
      for (int other : enabled[i]) {
        if (other == chosen[i]) continue;
        std::vector<int> next(chosen.begin(), chosen.begin() + static_cast<std::ptrdiff_t>(i));
        next.push_back(other);
        std::vector<int> with = chosen;
        with[i] = other;
        if (switches(enabled, with, i + 1) <= kMaxSwitches) pending.push_back(std::move(next));
      }
  }
  return result;
}

class RegistryOrderings : public test::SaveModeTest {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers do not follow stacks switched by swapcontext";
#endif
    test::SaveModeTest::SetUp();
    registry::registry_set_file_hook(Schedule::hook);
  }
  void TearDown() override {
    registry::registry_set_file_hook(nullptr);
    test::SaveModeTest::TearDown();
  }
};

// A registry file in place, and the leftover of a killed saver under the
// first temporary name, so that the savers meet the remover and each other
// at the names they take.
TEST_P(RegistryOrderings, EveryCallLeavesAWholeFileAtThePath) {
  const Explored e = explore([](const std::string& root) {
    spit(fs::path(root) / "00/00/7.json", test::source_document(*small_source("o")));
    spit(fs::path(root) / "00/00/.7.json.tmp.0", "left by a saver that was killed");
  });
  EXPECT_EQ(e.first_failure, "") << "after " << e.schedules << " schedules";
  std::printf("%zu schedules\n", e.schedules);
}

// The first save of a source, with nothing at the path yet.
TEST_P(RegistryOrderings, FirstSavesLeaveAWholeFileAtThePath) {
  const Explored e = explore([](const std::string& root) { fs::create_directories(fs::path(root) / "00/00"); });
  EXPECT_EQ(e.first_failure, "") << "after " << e.schedules << " schedules";
}

INSTANTIATE_TEST_SUITE_P(Registry, RegistryOrderings, ::testing::Bool(), test::save_mode_name);

}  // namespace
