// Registry saves proven by orderings, not only by load: two savers and a
// remover of leftovers each stop before every file system call they make,
// and the schedules that switch between them at most twice are all run.
// After every single call the registry path must name a whole file that
// some saver wrote (or the one that was there before).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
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

// Runs the actors as threads that each hold before every file system call
// until the schedule lets exactly one of them make it.
class Schedule {
 public:
  static Schedule* current;

  // Called by the registry before each call; -1 outside the actors.
  static int hook(registry::FileStep, const char*) {
    if (t_actor >= 0 && current != nullptr) current->hold(t_actor);
    return 0;
  }

  // Runs `jobs` under the choices in `forced`, then the default (the actor
  // that ran last goes on while it can, else the lowest). `check` runs
  // after every call. Fills `enabled` and `chosen` for each decision.
  bool run(const std::vector<std::function<void()>>& jobs, const std::vector<int>& forced,
           const std::function<bool()>& check, std::vector<std::vector<int>>& enabled, std::vector<int>& chosen) {
    current = this;
    std::vector<std::thread> threads;
    for (int a = 0; a < kActors; ++a)
      threads.emplace_back([this, a, &jobs] {
        t_actor = a;
        hold(a);  // nothing runs before its first turn
        jobs[static_cast<size_t>(a)]();
        t_actor = -1;
        std::lock_guard lock(mu_);
        state_[a] = Done;
        cv_.notify_all();
      });
    bool ok = true;
    int last = -1;
    for (size_t step = 0;; ++step) {
      std::vector<int> ready;
      {
        std::unique_lock lock(mu_);
        if (!cv_.wait_for(lock, std::chrono::seconds(10), [&] { return all_still(); })) {
          ADD_FAILURE() << "an actor did not stop at its next call";
          std::abort();  // threads cannot be taken back
        }
        for (int a = 0; a < kActors; ++a)
          if (state_[a] == Waiting) ready.push_back(a);
      }
      if (ready.empty()) break;
      if (ok && !check()) ok = false;
      int pick = ready.front();
      if (step < forced.size()) {
        pick = forced[step];
      } else if (std::find(ready.begin(), ready.end(), last) != ready.end()) {
        pick = last;
      }
      enabled.push_back(ready);
      chosen.push_back(pick);
      last = pick;
      std::lock_guard lock(mu_);
      state_[pick] = Running;
      cv_.notify_all();
    }
    for (auto& t : threads) t.join();
    if (ok && !check()) ok = false;
    current = nullptr;
    return ok;
  }

 private:
  enum State { Starting, Waiting, Running, Done };
  static thread_local int t_actor;

  bool all_still() const {
    for (State s : state_)
      if (s == Starting || s == Running) return false;
    return true;
  }

  void hold(int a) {
    std::unique_lock lock(mu_);
    state_[a] = Waiting;
    cv_.notify_all();
    cv_.wait(lock, [&] { return state_[a] == Running; });
  }

  std::mutex mu_;
  std::condition_variable cv_;
  State state_[kActors] = {Starting, Starting, Starting};
};
Schedule* Schedule::current = nullptr;
thread_local int Schedule::t_actor = -1;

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
    TempDir dir;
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
