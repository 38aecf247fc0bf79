// A thread's own copies of a shared object: they point at the object and count apart from
// its other owners; the thread's holder keeps the object alive until the thread is asked for
// others in its place or ends, and a copy handed elsewhere keeps it past both.
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "base/threadcopy.h"

namespace threadcopy_test {
namespace {

using brindel::base::threadCopy;

struct Item {
  int v = 0;
};

TEST(ThreadCopy, CopiesPointAtTheObjectAndCountApartFromItsOwners) {
  EXPECT_EQ(threadCopy(std::shared_ptr<Item>()), nullptr);
  auto p = std::make_shared<Item>(Item{7});
  std::vector<std::shared_ptr<Item>> copies;
  for (int i = 0; i < 100; ++i) copies.push_back(threadCopy(p));
  for (const auto& c : copies) ASSERT_EQ(c.get(), p.get());
  // The owners' count saw one more owner (the thread's holder), not a hundred.
  EXPECT_EQ(p.use_count(), 2);
  copies[0]->v = 8;
  EXPECT_EQ(p->v, 8);
}

TEST(ThreadCopy, TheThreadKeepsTheObjectsItWasAskedForLastUntilItEnds) {
  // Kept by the thread's holder after its only owner let go, until enough other objects
  // were asked for that one took its place.
  std::weak_ptr<Item> gone;
  {
    auto p = std::make_shared<Item>();
    gone = p;
    (void)threadCopy(p);
  }
  EXPECT_FALSE(gone.expired());
  std::vector<std::shared_ptr<Item>> others;
  for (int i = 0; i < 4096 && !gone.expired(); ++i) {
    others.push_back(std::make_shared<Item>());
    (void)threadCopy(others.back());
  }
  EXPECT_TRUE(gone.expired());

  // Every one of as many objects as the thread keeps, asked for in turn, stays kept: its
  // copies count apart from its owners at every round.
  std::vector<std::shared_ptr<Item>> household;
  for (size_t i = 0; i < brindel::base::kThreadCopies; ++i) household.push_back(std::make_shared<Item>());
  for (int round = 0; round < 3; ++round)
    for (const auto& p : household) (void)threadCopy(p);
  for (const auto& p : household) EXPECT_EQ(p.use_count(), 2);

  // A thread that ends lets its holders go; a copy it handed out keeps the object until
  // that copy goes too.
  std::weak_ptr<Item> kept, dropped;
  std::shared_ptr<Item> handed;
  std::thread([&] {
    auto a = std::make_shared<Item>(), b = std::make_shared<Item>();
    kept = a;
    dropped = b;
    handed = threadCopy(a);
    (void)threadCopy(b);
  }).join();
  EXPECT_TRUE(dropped.expired());
  ASSERT_FALSE(kept.expired());
  EXPECT_EQ(handed.get(), kept.lock().get());
  handed.reset();
  EXPECT_TRUE(kept.expired());
}

}  // namespace
}  // namespace threadcopy_test
