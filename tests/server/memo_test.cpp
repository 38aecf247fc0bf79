/*
 * Exercises the application's store of computed values, which are kept under text keys with an age
 * limit given by the caller. keptFor makes callers wait for a new value once the old one is too
 * old, while keptFresh may hand out the old one as a refresh runs behind it. forgetKept makes
 * values stale by key prefix, and also those whose computation is still running. Other tests cover
 * the end of an App during a refresh, a computation that throws and the sweep of old entries; the
 * last covers a small map with a size bound.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/clock.h"
#include "console/console.h"
#include "http/events.h"
#include "server/core/app.h"
#include "server/core/memo.h"
#include "support/eventually.h"

using namespace brindel;
using namespace std::chrono_literals;

namespace {

class Memo : public ::testing::Test {
 protected:
  // The subscription is made before a test computes anything, so no report published later is
  // missed.
  void SetUp() override {
    app_.clock = &clock_;
    server::installMemo(app_);
    std::tie(app_.ctx, app_.cancel) = base::withCancel(base::background());
    app_.events = std::make_shared<http::Hub>();
    sub_ = app_.events->subscribe();
  }
  // The deadline is now, so this takes what has arrived without waiting. Events are added to those
  // of earlier calls, so it can be polled and then read again.
  std::vector<std::string> events() {
    while (auto e = sub_->next(std::chrono::steady_clock::now())) events_.push_back(**e);
    return events_;
  }
  base::FakeClock clock_;
  server::App app_;
  std::shared_ptr<http::EventQueue> sub_;
  std::vector<std::string> events_;
};

TEST_F(Memo, ConcurrentKeptForComputesOnce) {
  std::atomic<int> computed{0};
  std::vector<std::thread> ts;
  std::vector<int> got(10);
  for (int i = 0; i < 10; ++i)
    ts.emplace_back([&, i] {
      // Each thread writes its own element, so the vector needs no lock; it is read after the
      // joins.
      got[i] = *server::keptFor<int>(app_, "jobs failed", 10s, [&] {
        // A slow computation, so that the other callers come while it runs.
        std::this_thread::sleep_for(30ms);
        return ++computed;
      });
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(computed.load(), 1);
  for (int v : got) EXPECT_EQ(v, 1);
  // The age is now exactly the 10 s allowed, which already counts as too old.
  clock_.advance(10s);  // aged out: computed again
  EXPECT_EQ(*server::keptFor<int>(app_, "jobs failed", 10s, [&] { return ++computed; }), 2);
}

TEST_F(Memo, KeptFreshServesOldValueAndRefreshesOnce) {
  std::atomic<int> computed{0};
  std::atomic<bool> release{false};
  auto slow = [&] {
    int n = ++computed;
    // Only the first computation returns at once. Later ones hold until release, which keeps the
    // refresh under way while the calls below are made.
    if (n > 1) release.wait(false);
    return n;
  };
  EXPECT_EQ(*server::keptFresh<int>(app_, "wanted collections", 30s, slow), 1);
  clock_.advance(31s);
  EXPECT_EQ(*server::keptFresh<int>(app_, "wanted collections", 30s, slow), 1);  // at once, refresh started
  EXPECT_EQ(*server::keptFresh<int>(app_, "wanted collections", 30s, slow), 1);  // joins, no second refresh
  release = true;
  release.notify_all();
  // kept gives null while the stored value is past its 30 s, so a non-null answer means that the
  // refresh has stored its result.
  ASSERT_TRUE(brindel::testsupport::eventually([&] { return server::kept<int>(app_, "wanted collections", 30s) != nullptr; }));
  EXPECT_EQ(computed.load(), 2);
  EXPECT_EQ(*server::keptFresh<int>(app_, "wanted collections", 30s, slow), 2);
}

// Unlike "wanted collections" above, the key "library" gives a refresh some time before the stale
// value is served, and a refresh that comes later than that is announced as an event.
TEST_F(Memo, ForgetMakesStaleAndAnnouncesLateReports) {
  server::keptFresh<int>(app_, "library", 300s, [] { return 1; });
  server::forgetKept(app_, {"library"});
  std::atomic<bool> release{false};
  // A stale non-slow key waits half a second, then answers the stale value and publishes later.
  auto t0 = std::chrono::steady_clock::now();
  int v = *server::keptFresh<int>(app_, "library", 300s, [&] {
    release.wait(false);
    return 2;
  });
  EXPECT_EQ(v, 1);
  // Measured on the real clock, as the fake one stands still; 450 ms leaves a margin under the
  // half second.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 450ms);
  release = true;
  release.notify_all();
  brindel::testsupport::eventually([&] { return !events().empty(); });
  ASSERT_EQ(events().size(), 1u);
  EXPECT_EQ(events()[0], R"({"type":"report","data":{"key":"library"}})");
  // A stale value answers the fresh one when the refresh is quick.
  server::forgetKept(app_, {"lib"});
  EXPECT_EQ(*server::keptFresh<int>(app_, "library", 300s, [] { return 3; }), 3);
}

TEST_F(Memo, ForgetsAreCountedForTheKeyAndItsPrefixesOnly) {
  // This first call starts the count for the key; forgets made before it would not be seen.
  EXPECT_EQ(server::forgetsOf(app_, "library"), 0u);
  // Each call counts once: the exact key, a shorter prefix, a list in which one of two matches,
  // and the empty prefix, which matches every key. That makes 4.
  for (const std::vector<std::string>& prefixes :
       std::vector<std::vector<std::string>>{{"library"}, {"lib"}, {"taste:", "library"}, {""}})
    server::forgetKept(app_, prefixes);
  for (const std::vector<std::string>& prefixes :
       std::vector<std::vector<std::string>>{{"library shown"}, {"taste:"}, {"maintenance"}})
    server::forgetKept(app_, prefixes);
  EXPECT_EQ(server::forgetsOf(app_, "library"), 4u) << "a longer key or another family is not this key";
  EXPECT_EQ(server::forgetsOf(app_, "library shown"), 0u) << "counted from its first call";
}

TEST_F(Memo, ComputationStartedBeforeForgetStoresNothingFresh) {
  std::atomic<bool> started{false}, release{false};
  std::thread t([&] {
    server::keptFor<int>(app_, "maintenance episodes", 300s, [&] {
      started = true;
      started.notify_all();
      release.wait(false);
      return 1;
    });
  });
  // The forget must fall while the computation runs, so the test waits until it has begun and
  // holds it until the forget is done.
  started.wait(false);
  server::forgetKept(app_, server::adminKept);
  release = true;
  release.notify_all();
  t.join();
  int computed = 0;
  // 11 shows a new computation; the value 1 of the earlier one would mean that it had been stored
  // as fresh.
  EXPECT_EQ(*server::keptFor<int>(app_, "maintenance episodes", 300s, [&] { return ++computed + 10; }), 11);
}

TEST_F(Memo, ForgetTouchesOnlyMatchingKeysOfThisApplication) {
  server::App other;
  server::installMemo(other);
  server::keptFor<int>(app_, "jobs queued", 60s, [] { return 1; });
  server::keptFor<int>(app_, "dashboard damaged", 60s, [] { return 1; });
  server::keptFor<int>(other, "jobs queued", 60s, [] { return 1; });
  // The later calls compute 2, so a 1 means that the kept value was served. Only "jobs queued" of
  // app_ begins with this prefix; the same key in the other App must stay.
  server::forgetKept(app_, {"jobs "});
  EXPECT_EQ(*server::keptFor<int>(app_, "jobs queued", 60s, [] { return 2; }), 2);
  EXPECT_EQ(*server::keptFor<int>(app_, "dashboard damaged", 60s, [] { return 2; }), 1);
  EXPECT_EQ(*server::keptFor<int>(other, "jobs queued", 60s, [] { return 2; }), 1);
}

// A later App of the process may be built where an earlier one was (the desktop hosts again):
// it never sees the earlier one's values.
TEST(MemoOwners, AnAppBuiltAfterAnotherStartsEmpty) {
  // Nothing obliges the allocator to reuse the address, so the sequence is tried three times. The
  // value is far younger than 60 s, so age cannot explain the null.
  for (int i = 0; i < 3; ++i) {
    auto first = std::make_unique<server::App>();
    server::installMemo(*first);
    server::keptStore<int>(*first, "catalog counts", 7, 60s);
    first.reset();
    auto next = std::make_unique<server::App>();
    server::installMemo(*next);
    EXPECT_EQ(server::kept<int>(*next, "catalog counts", 60s), nullptr);
  }
}

// A refresh computes from its App (the library's reads it): the App's destruction waits for a
// refresh under way, lets none begin meanwhile, and the store goes once the refresh has ended.
TEST(MemoOwners, TheAppsEndWaitsForARefreshUnderWay) {
  auto app = std::make_unique<server::App>();
  server::installMemo(*app);
  app->events = std::make_shared<http::Hub>();
  server::keptFresh<int>(*app, "library", 300s, [] { return 1; });
  server::forgetKept(*app, {"library"});
  std::atomic<bool> release{false}, ended{false}, gone{false}, standing{false};
  EXPECT_EQ(*server::keptFresh<int>(*app, "library", 300s,
                                    [&] {
                                      // The refresh is held here after its caller has been given
                                      // the stale 1, so it is still running when the App is
                                      // destroyed.
                                      release.wait(false);
                                      standing = !gone;
                                      ended = true;
                                      return 2;
                                    }),
            1);
  // The weak pointer watches the store without keeping it alive. The shared life keeps its mutex
  // valid after the App is gone.
  std::weak_ptr store = app->memo;
  std::shared_ptr<server::AppLife> life = app->life;
  // Destroying the App blocks until the refresh ends, so it needs its own thread; on this one,
  // release would never be set.
  std::thread ending([&] {
    app.reset();
    gone = true;
  });
  // The pointer turns null when the end begins, before the wait for the refresh, so the two checks
  // below fall within that wait.
  ASSERT_TRUE(brindel::testsupport::eventually([&] {
    std::lock_guard lk(life->mu);
    return life->app == nullptr;
  }));
  EXPECT_FALSE(server::AppLease(life)) << "no use of the App begins once its end has";
  EXPECT_FALSE(gone) << "the App waits for the refresh";
  release = true;
  release.notify_all();
  ending.join();
  EXPECT_TRUE(ended);
  EXPECT_TRUE(standing) << "the refresh ran while its App stood";
  // Polled, because the refresh may hold the store a moment longer than the App's destruction
  // lasts.
  ASSERT_TRUE(brindel::testsupport::eventually([&] { return store.expired(); }));
}

TEST_F(Memo, CrashedRefreshIsLoggedAndNothingIsStored) {
  std::mutex mu;
  std::vector<console::Record> warned;
  // The sink may be called from the thread of the refresh, hence the mutex. It refers to locals of
  // this test and is removed again below.
  console::setSink([&](const console::Record& r) {
    std::lock_guard lk(mu);
    if (r.level == "warn") warned.push_back(r);
  });
  int v = *server::keptFresh<int>(app_, "wanted damaged", 30s, []() -> int { throw std::runtime_error("boom"); });
  console::setSink(nullptr);
  EXPECT_EQ(v, 0);  // the waiter is released with no value
  // The crash left neither a value nor a refresh that seems under way, so this call computes at
  // once.
  EXPECT_EQ(*server::keptFresh<int>(app_, "wanted damaged", 30s, [] { return 4; }), 4);
  std::lock_guard lk(mu);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].msg, "The memo computation of \"wanted damaged\" crashed: boom");
}

TEST_F(Memo, SweepDropsEntriesByAge) {
  server::keptStore<int>(app_, "ref 1 a 0", 1, 5s);
  server::keptStore<int>(app_, "ref 2 b 0", 2, 300s);
  // Four times 5 s is only 20 s, so the 10 minutes decide for the first entry. For the second,
  // four times 300 s gives 1200 s, and it stays.
  clock_.advance(601s);
  server::keptStore<int>(app_, "trigger", 0, 5s);  // sweeps: the 5 s entry is past 10 minutes
  EXPECT_EQ(server::kept<int>(app_, "ref 1 a 0", 1h), nullptr);
  ASSERT_NE(server::kept<int>(app_, "ref 2 b 0", 1h), nullptr);
  clock_.advance(540s);
  server::keptStore<int>(app_, "trigger", 0, 5s);  // 1141 s: kept until past 4 × 300 s
  EXPECT_NE(server::kept<int>(app_, "ref 2 b 0", 1h), nullptr);
  // 1261 s in all, past the 1200 s. The reads allow an age of 1 h, so null means that the entry
  // was dropped, not that it was too old for the caller.
  clock_.advance(120s);
  server::keptStore<int>(app_, "trigger", 0, 5s);
  EXPECT_EQ(server::kept<int>(app_, "ref 2 b 0", 1h), nullptr);
}

TEST(Capped, StartsOverPastItsBound) {
  server::Capped<int, int> c(512);
  for (int i = 0; i < 512; ++i) c.store(i, i);
  EXPECT_EQ(c.size(), 512u);
  // The bound of 512 is reached but not passed by the loop. One more key empties the map first and
  // is then stored alone, hence the size of 1.
  c.store(1000, 1);
  EXPECT_EQ(c.size(), 1u);
  EXPECT_EQ(c.load(1000), 1);
  c.clear();
  EXPECT_EQ(c.size(), 0u);
}

}  // namespace
