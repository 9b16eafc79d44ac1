// Objects pinned by a thread outlive their removal from a table, and go as
// soon as the last pin does. Also run under the sanitizers by their script.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "interface/handle_table.hpp"
#include "service/context_cache.hpp"
#include "sync/pin.hpp"

namespace {

struct Probe {
  explicit Probe(std::atomic<int>& gone) : gone_(gone) {}
  ~Probe() { gone_.fetch_add(1); }
  std::atomic<int>& gone_;
};

}  // namespace

TEST(Pin, RetiredObjectLivesUntilItsLastPinGoes) {
  std::atomic<int> gone{0};
  // Not pinned anywhere: destroyed by the retiring call itself.
  bc::sync::retire(std::make_shared<Probe>(gone));
  EXPECT_EQ(gone.load(), 1);

  auto object = std::make_shared<Probe>(gone);
  const void* key = object.get();
  std::atomic<int> step{0};
  std::thread user([&] {
    bc::sync::PinSlot* slot = bc::sync::pin(key);
    ASSERT_NE(slot, nullptr);
    // A few pins a thread; past them the caller falls back to a reference.
    int others[bc::sync::kPinsPerThread];
    bc::sync::PinSlot* more[bc::sync::kPinsPerThread] = {};
    for (size_t i = 1; i < bc::sync::kPinsPerThread; ++i) {
      more[i] = bc::sync::pin(&others[i]);
      EXPECT_NE(more[i], nullptr);
    }
    EXPECT_EQ(bc::sync::pin(&others[0]), nullptr);
    for (size_t i = 1; i < bc::sync::kPinsPerThread; ++i)
      if (more[i] != nullptr) bc::sync::unpin(more[i]);
    step = 1;
    while (step.load() != 2) std::this_thread::yield();
    EXPECT_EQ(gone.load(), 1);  // retired meanwhile, still whole
    bc::sync::unpin(slot);
    EXPECT_EQ(gone.load(), 2);  // the last pin destroyed it
  });
  while (step.load() != 1) std::this_thread::yield();
  bc::sync::retire(std::move(object));
  EXPECT_EQ(gone.load(), 1);
  step = 2;
  user.join();
  EXPECT_EQ(gone.load(), 2);
}

// A thread that ends leaves nothing pinned, and its slot serves the next one.
TEST(Pin, EndedThreadsLeaveNoPins) {
  std::atomic<int> gone{0};
  auto object = std::make_shared<Probe>(gone);
  const void* key = object.get();
  std::thread([&] { ASSERT_NE(bc::sync::pin(key), nullptr); }).join();
  std::thread([&] {
    bc::sync::PinSlot* slot = bc::sync::pin(&gone);
    ASSERT_NE(slot, nullptr);
    bc::sync::unpin(slot);
  }).join();
  bc::sync::retire(std::move(object));
  EXPECT_EQ(gone.load(), 1);
}

// The batch road holds its compressor for as long as its context: both are
// pinned, so a thread on a context of its own takes no lock and writes no
// shared reference count for either, even when the context was met before.
TEST(Pin, ACompressorAndAContextArePinnedTogether) {
  // Static, as the library's own tables are: a table is never destroyed.
  static bc::interface::HandleTable<const int> compressors{1};
  const uint64_t handle = compressors.add(std::make_shared<const int>(7));
  for (int round = 0; round < 2; ++round) {  // the first finds both by lookup, the second in the thread's cache
    const auto compressor = compressors.borrow(handle);
    const auto context = bc::service::context_get(424242);
    ASSERT_TRUE(compressor && context);
    EXPECT_TRUE(compressor.pinned()) << round;
    EXPECT_TRUE(context.pinned()) << round;
  }
}
