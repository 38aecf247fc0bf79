// The download-memory manager (grants at once, waiting requests granted later, cancels,
// closing, the guard against giving back too much, a large request never starving a small
// one) and the suspendable channel.
#include "kelvo/resourcemanager.h"
#include "kelvo/suspendchan.h"

#include <gtest/gtest.h>

#include "support.h"

namespace {

using kelvo::Awaitable;
using kelvo::Chan;
using kelvo::Signal;
using kelvo::detail::ResourceManager;
using kelvo::detail::ResourceStats;
using kelvotest::IoThreads;
using kelvotest::run;

using Manager = ResourceManager<int>;

// One requester: its queue for a later grant and its cancel signal.
struct Requester {
  std::shared_ptr<Chan<int>> notify = std::make_shared<Chan<int>>(0);
  std::shared_ptr<Signal> cancel = std::make_shared<Signal>();
};

struct Grants {
  explicit Grants(int64_t limit, kelvo::RandomBelow random = kelvo::randomBelow) : m(io.ex(), limit, std::move(random)) {}
  ~Grants() {
    m.close();
    io.drain();
  }
  bool request(const std::string& key, int data, int64_t n, Requester& r) {
    return run(io.ex(), m.request(key, data, n, r.notify, r.cancel));
  }
  void release(int64_t n) { run(io.ex(), m.release(n)); }
  ResourceStats stats() { return run(io.ex(), m.stats()); }
  // The data handed to the requester's queue.
  int granted(Requester& r) {
    auto v = run(io.ex(), [](std::shared_ptr<Chan<int>> ch) -> Awaitable<std::optional<int>> {
      co_return co_await ch->recv();
    }(r.notify));
    return v.value_or(-1);
  }
  IoThreads io;
  Manager m;
};

TEST(ResourceManager, GrantsAtOnceOrLaterWhenAReleaseMakesRoom) {
  Grants f(100);
  Requester a, b;
  EXPECT_TRUE(f.request("t1", 1, 60, a));
  EXPECT_FALSE(f.request("t2", 2, 60, b));
  EXPECT_EQ(f.stats(), (ResourceStats{60, 1, 1}));
  f.release(60);
  EXPECT_EQ(f.granted(b), 2);
  EXPECT_EQ(f.stats(), (ResourceStats{60, 1, 0}));

  // Zero is granted and counts as an object; below zero never reaches the loop.
  Requester z, neg;
  EXPECT_TRUE(f.request("t1", 3, 0, z));
  EXPECT_FALSE(f.request("t1", 4, -1, neg));
  EXPECT_EQ(f.stats(), (ResourceStats{60, 2, 0}));
}

TEST(ResourceManager, AWaitingRequestLeavesWhenCancelled) {
  Grants f(100);
  Requester big, small1, small2, full;
  EXPECT_TRUE(f.request("t0", 0, 100, full));
  EXPECT_FALSE(f.request("t1", 1, 500, big));  // more than the limit: waits until cancelled
  EXPECT_FALSE(f.request("t2", 2, 10, small1));
  EXPECT_FALSE(f.request("t2", 3, 10, small2));
  EXPECT_EQ(f.stats().pendingKeys, 2);
  big.cancel->fire();
  EXPECT_EQ(f.stats().pendingKeys, 1);
  small1.cancel->fire();
  EXPECT_EQ(f.stats().pendingKeys, 1);  // t2 still has one
  small2.cancel->fire();
  EXPECT_EQ(f.stats(), (ResourceStats{100, 1, 0}));
  // A requester whose queue is closed is gone too.
  Requester closed;
  EXPECT_FALSE(f.request("t3", 4, 1, closed));
  closed.notify->close();
  f.release(100);
  EXPECT_EQ(f.stats(), (ResourceStats{0, 0, 0}));
}

// Limit 100, 90 granted, 150 and 20 waiting: once the 90 come back the 20 is granted at
// once, whichever way the random draws fall.
TEST(ResourceManager, ARequestTooLargeNeverKeepsAFittingOneWaiting) {
  for (uint64_t draw : {0, 1, 7}) {
    Grants f(100, [draw](uint64_t n) { return draw % n; });
    Requester held, large, small;
    EXPECT_TRUE(f.request("a", 0, 90, held));
    EXPECT_FALSE(f.request("b", 1, 150, large));
    EXPECT_FALSE(f.request("c", 2, 20, small));
    f.release(90);
    EXPECT_EQ(f.granted(small), 2) << draw;
    EXPECT_EQ(f.stats(), (ResourceStats{20, 1, 1})) << draw;
    large.cancel->fire();
  }
}

TEST(ResourceManager, AfterCloseEverythingAnswersAtOnce) {
  Grants f(100);
  Requester a, b;
  EXPECT_TRUE(f.request("t", 1, 50, a));
  EXPECT_FALSE(f.request("t", 2, 80, b));
  f.m.close();
  Requester c;
  EXPECT_FALSE(f.request("t", 3, 1, c));
  f.release(50);
  EXPECT_EQ(f.stats(), ResourceStats{});
  f.m.close();  // again: nothing
}

TEST(ResourceManagerDeathTest, GivingBackMoreThanGrantedEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Grants f(100);
        Requester a;
        f.request("t", 1, 10, a);
        f.release(10);
        f.release(10);
      },
      "invalid release call");
}

// ---- the suspendable channel ----

TEST(SuspendChan, ASuspendedQueueIsNeverTakenFromAndItsSendersWait) {
  IoThreads io;
  kelvo::detail::SuspendChan<int> ch(1);
  Signal other;
  other.fire();
  // Which case a wait over the receiving queue and a fired signal completes with.
  auto firstCase = [&]() {
    return run(io.ex(), [](kelvo::detail::SuspendChan<int>& ch, Signal& s) -> Awaitable<std::pair<size_t, int>> {
      std::optional<int> v;
      kelvo::Select sel;
      sel.recv(ch.receiver(), &v);
      sel.signal(s);
      size_t i = co_await sel.wait();
      co_return std::pair{i, v.value_or(-1)};
    }(ch, other));
  };
  ASSERT_TRUE(ch.queue().trySend(7));
  ch.suspend();
  EXPECT_EQ(&ch.queue(), &ch.queue());
  EXPECT_EQ(firstCase().first, 1u);
  EXPECT_FALSE(ch.receiver().tryRecv());
  EXPECT_FALSE(ch.queue().trySend(8));  // the queue is full: a sender waits
  ch.resume();
  EXPECT_EQ(firstCase(), (std::pair<size_t, int>{0, 7}));
  EXPECT_TRUE(ch.queue().trySend(8));
}

}  // namespace
