// The connection pool's hand-off: waiters served in arrival order, one wake-up per
// connection handed back (never the herd), the room of a closed connection passed on, and
// the close reaching every waiter.
#include "db/pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "support/eventually.h"

namespace {

using namespace brindel::db;
using namespace std::chrono_literals;

std::shared_ptr<Pool> memoryPool(int maxOpen) {
  PoolConfig c;
  c.uri = "file::memory:";
  c.maxOpen = c.maxIdle = maxOpen;
  return Pool::make(std::move(c));
}

// Waits (bounded) until n callers wait in the pool.
bool waitersReach(const Pool& p, int n) {
  brindel::testsupport::eventually([&] { return p.waiting() >= n; });
  return p.waiting() == n;
}

// 64 callers queue behind held connections, one after another; as the connections come
// back each caller is woken once, in the order it came.
TEST(Pool, WaitersAreWokenOncePerHandOffInArrivalOrder) {
  struct Case {
    int readers;
  } cases[] = {{1}, {8}};
  for (const Case& c : cases) {
    auto pool = memoryPool(c.readers);
    std::vector<std::shared_ptr<Lease>> held;
    for (int i = 0; i < c.readers; ++i) {
      auto l = pool->acquire();
      ASSERT_TRUE(l) << l.error().message();
      held.push_back(*l);
    }
    constexpr int kWaiters = 64;
    std::mutex mu;
    std::vector<int> order;
    std::vector<std::thread> ts;
    for (int i = 0; i < kWaiters; ++i) {
      ts.emplace_back([&, i] {
        auto l = pool->acquire();
        ASSERT_TRUE(l);
        std::lock_guard lk(mu);
        order.push_back(i);
      });
      ASSERT_TRUE(waitersReach(*pool, i + 1)) << c.readers << " readers: waiter " << i;
    }
    held.clear();
    for (auto& t : ts) t.join();
    EXPECT_EQ(pool->openCount(), c.readers);
    // A spurious wake-up of the kernel's may add one now and then; a herd adds thousands.
    EXPECT_GE(pool->wakeups(), uint64_t(kWaiters));
    EXPECT_LE(pool->wakeups(), uint64_t(kWaiters) + 2) << c.readers << " readers";
    ASSERT_EQ(order.size(), size_t(kWaiters));
    if (c.readers == 1) {
      for (int i = 0; i < kWaiters; ++i) EXPECT_EQ(order[i], i) << "served out of arrival order";
    }
  }
}

// A connection handed back broken is closed, and the oldest waiter opens a new one in its
// room; a caller arriving later does not overtake it.
TEST(Pool, ABrokenConnectionPassesItsRoomToTheOldestWaiter) {
  auto pool = memoryPool(1);
  auto first = pool->acquire();
  ASSERT_TRUE(first);
  std::shared_ptr<Lease> got;
  std::thread waiter([&] {
    auto l = pool->acquire();
    ASSERT_TRUE(l);
    got = *l;
  });
  ASSERT_TRUE(waitersReach(*pool, 1));
  (*first)->discard();
  first->reset();
  waiter.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(pool->openCount(), 1);
  EXPECT_TRUE(got->conn().execUntimed("SELECT 1"));
}

TEST(Pool, CloseFailsEveryWaiter) {
  auto pool = memoryPool(1);
  auto held = pool->acquire();
  ASSERT_TRUE(held);
  std::vector<std::thread> ts;
  std::atomic<int> refused{0};
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&] {
      auto l = pool->acquire();
      if (!l && l.error().message() == "sql: database is closed") ++refused;
    });
  ASSERT_TRUE(waitersReach(*pool, 4));
  ASSERT_TRUE(pool->close());
  for (auto& t : ts) t.join();
  EXPECT_EQ(refused.load(), 4);
  held->reset();
  EXPECT_EQ(pool->openCount(), 0) << "the connection in use is closed as it comes back";
}

}  // namespace
