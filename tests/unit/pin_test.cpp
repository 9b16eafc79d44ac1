// Objects pinned by a thread outlive their removal from a table, and go as
// soon as the last pin does. Also run under the sanitizers by their script.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "codec/pin.hpp"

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
  bc::codec::retire(std::make_shared<Probe>(gone));
  EXPECT_EQ(gone.load(), 1);

  auto object = std::make_shared<Probe>(gone);
  const void* key = object.get();
  std::atomic<int> step{0};
  std::thread user([&] {
    bc::codec::PinSlot* slot = bc::codec::pin(key);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(bc::codec::pin(&step), nullptr);  // one pin a thread: the caller falls back to a reference
    step = 1;
    while (step.load() != 2) std::this_thread::yield();
    EXPECT_EQ(gone.load(), 1);  // retired meanwhile, still whole
    bc::codec::unpin(slot);
    EXPECT_EQ(gone.load(), 2);  // the last pin destroyed it
  });
  while (step.load() != 1) std::this_thread::yield();
  bc::codec::retire(std::move(object));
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
  std::thread([&] { ASSERT_NE(bc::codec::pin(key), nullptr); }).join();
  std::thread([&] {
    bc::codec::PinSlot* slot = bc::codec::pin(&gone);
    ASSERT_NE(slot, nullptr);
    bc::codec::unpin(slot);
  }).join();
  bc::codec::retire(std::move(object));
  EXPECT_EQ(gone.load(), 1);
}
