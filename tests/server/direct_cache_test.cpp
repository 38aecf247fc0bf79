// The piece cache and the limits on making pieces, without ffmpeg: productions shared by
// their waiters, cancelled when the last waiter leaves, eviction by bytes and use, the sweep
// by the clock, forgetting a media, and the per-session and server-wide places.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/taskgroup.h"
#include "server/core/app.h"
#include "server/direct/cache.h"
#include "server/direct/turns.h"
#include "server/direct/serve.h"
#include "support/eventually.h"
#include "support/tempapp.h"

namespace brindel::server {
namespace {

using namespace std::chrono_literals;

// A gate a producer waits on until the test opens it (or its context ends).
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu and never set back, so a wait that begins after release() returns at once.
  bool open = false;
  void release() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
  // Gives true if the gate was opened and false if the context ended first; when both have
  // happened, the open gate wins.
  bool wait(const base::Context& ctx) {
    // Registered before this thread takes mu, since the callback locks mu itself and would
    // deadlock if it ran on this thread under the lock. Taking the lock there keeps the
    // notification from falling between the waiter's check of ctx.done() and its sleep, where it
    // would be lost.
    auto cb = ctx.onDone([this] {
      std::lock_guard lk(mu);
      cv.notify_all();
    });
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return open || ctx.done(); });
    return open;
  }
};

using brindel::testsupport::eventually;

// The cache's productions run as tasks of the test's own group, waited for as the test ends.
struct Tasks {
  base::TaskGroup group;
  // The function returned holds a pointer to this Tasks, so the object has to outlive the cache it
  // is given to. The tests therefore declare it before the cache.
  LiveCache::Spawn spawn() {
    return [this](std::function<void()> fn) { group.go("piece", std::move(fn)); };
  }
  // Gives productions still running up to ten seconds to finish before the group itself is
  // destroyed.
  ~Tasks() { group.waitFor(10s); }
};

TEST(PieceCache, TwoWaitersShareOneProduction) {
  base::FakeClock clock;
  Tasks tasks;
  auto cache = std::make_shared<LiveCache>(base::background(), &clock, LiveCache::kBound, tasks.spawn());
  Gate gate;
  std::atomic<int> calls{0};
  // Blocks on the gate, which keeps the production pending for as long as the second caller needs
  // to join it.
  auto producer = [&](const base::Context& ctx) -> base::Result<std::string> {
    calls++;
    if (!gate.wait(ctx)) return base::fail("cancelled");
    return std::string("bytes");
  };
  auto a = std::async(std::launch::async, [&] { return cache->livePieceOf(base::background(), "k", producer); });
  // The second caller starts once the first production is registered, so it is known which of the
  // two began it.
  ASSERT_TRUE(eventually([&] { return cache->pending() == 1; }));
  auto b = std::async(std::launch::async, [&] { return cache->livePieceOf(base::background(), "k", producer); });
  // Without this wait the gate could open before the second caller arrived. It would then find a
  // finished piece in the cache, and the sharing would go untested.
  ASSERT_TRUE(eventually([&] { return cache->waiting() == 2; }));
  gate.release();
  auto ra = a.get(), rb = b.get();
  ASSERT_TRUE(ra && rb);
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(**ra, "bytes");
  // Compares the pointers, not the text: both results refer to one string.
  EXPECT_EQ(ra->get(), rb->get()) << "every waiter gets the same bytes, uncopied";
  EXPECT_TRUE(cache->liveHas("k"));
  EXPECT_EQ(cache->pending(), 0u);
}

TEST(PieceCache, FailedProductionReachesEveryWaiterAndCachesNothing) {
  base::FakeClock clock;
  Tasks tasks;
  auto cache = std::make_shared<LiveCache>(base::background(), &clock, LiveCache::kBound, tasks.spawn());
  auto r = cache->livePieceOf(base::background(), "k",
                              [](const base::Context&) -> base::Result<std::string> { return base::fail("boom"); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "boom");
  EXPECT_FALSE(cache->liveHas("k"));
  // The same key is asked for again with a producer that succeeds. A remembered failure would give
  // "boom" once more.
  auto again = cache->livePieceOf(base::background(), "k",
                                  [](const base::Context&) -> base::Result<std::string> { return std::string("x"); });
  ASSERT_TRUE(again);
  EXPECT_EQ(**again, "x");
}

TEST(PieceCache, TheOnlyWaiterLeavingCancelsAndUnregisters) {
  base::FakeClock clock;
  Tasks tasks;
  auto cache = std::make_shared<LiveCache>(base::background(), &clock, LiveCache::kBound, tasks.spawn());
  std::promise<void> cancelled;
  auto [ctx, cancel] = base::withCancel(base::background());
  // The task gets its own copy of ctx by an explicit capture; cancel() below ends that copy too,
  // as it belongs to the same context.
  auto w = std::async(std::launch::async, [&, ctx = ctx] {
    return cache->livePieceOf(ctx, "k", [&](const base::Context& pctx) -> base::Result<std::string> {
      // pctx is the production's context, not the caller's. The wait ends here because the cache
      // cancels pctx once nobody waits for the piece; otherwise the promise would stay unset and
      // the check below would run out after ten seconds.
      pctx.wait();
      cancelled.set_value();
      return base::fail("cancelled");
    });
  });
  ASSERT_TRUE(eventually([&] { return cache->pending() == 1; }));
  cancel();
  auto r = w.get();
  ASSERT_FALSE(r);
  // The waiter gets the Canceled kind of its own context.
  EXPECT_TRUE(r.error().is(base::ErrorKind::Canceled));
  EXPECT_EQ(cancelled.get_future().wait_for(10s), std::future_status::ready) << "the production's context ended";
  // Checked at once, without polling: the key must already be free by now, or the next request
  // could join a production that was cancelled.
  EXPECT_EQ(cache->pending(), 0u);
  // The next request starts a new production.
  auto again = cache->livePieceOf(base::background(), "k",
                                  [](const base::Context&) -> base::Result<std::string> { return std::string("new"); });
  ASSERT_TRUE(again);
  EXPECT_EQ(**again, "new");
}

TEST(PieceCache, RootContextEndsProductions) {
  base::FakeClock clock;
  auto [root, stop] = base::withCancel(base::background());
  Tasks tasks;
  auto cache = std::make_shared<LiveCache>(root, &clock, LiveCache::kBound, tasks.spawn());
  auto w = std::async(std::launch::async, [&] {
    // The caller waits on a background context, which never ends, so the root passed to the cache
    // is what can end this production.
    return cache->livePieceOf(base::background(), "k", [](const base::Context& pctx) -> base::Result<std::string> {
      pctx.wait();
      return base::fail(*pctx.err());
    });
  });
  ASSERT_TRUE(eventually([&] { return cache->pending() == 1; }));
  stop();
  EXPECT_EQ(w.wait_for(10s), std::future_status::ready) << "a stop of the App ends the cut";
  EXPECT_FALSE(w.get());
}

TEST(PieceCache, StoringKeepsFirstBytesEvictsByUseAndKeepsALoneLargePiece) {
  base::FakeClock clock;
  const int64_t miB = 1 << 20;
  // The bound scaled down: 512 "MiB" of 1 KiB units would be the default's shape.
  Tasks tasks;
  // The bound is 512 KiB. Five pieces of 100 KiB make 500 and fit.
  auto cache = std::make_shared<LiveCache>(base::background(), &clock, 512 * 1024, tasks.spawn());
  cache->livePut("a", std::string(100 * 1024, 'a'));
  // The second put under "a" is ignored. Had it replaced the first, the front would be 'z' and the
  // sum of bytes below would be wrong.
  cache->livePut("a", std::string(1, 'z'));
  EXPECT_EQ((*cache->liveGet("a"))->front(), 'a') << "a stored key keeps its first bytes";
  for (const char* k : {"b", "c", "d", "e"}) cache->livePut(k, std::string(100 * 1024, k[0]));
  ASSERT_TRUE(cache->liveGet("a"));  // a is now the most recently used; b the least
  // The sixth piece would bring the sum to 600 KiB, over 512. Dropping the least recently used
  // one, b, brings it back to 500, so eviction stops there.
  cache->livePut("f", std::string(100 * 1024, 'f'));
  EXPECT_FALSE(cache->liveHas("b"));
  for (const char* k : {"a", "c", "d", "e", "f"}) EXPECT_TRUE(cache->liveHas(k)) << k;
  EXPECT_EQ(cache->bytes(), 500 * 1024);
  // At 600 KiB this piece alone exceeds the bound. The others are evicted, but the newest is kept,
  // since otherwise such a piece could never be served from the cache.
  cache->livePut("huge", std::string(600 * 1024, 'h'));
  EXPECT_EQ(cache->size(), 1u);
  EXPECT_TRUE(cache->liveHas("huge")) << "a single piece larger than the bound stays alone";
  EXPECT_EQ(cache->bytes(), 600 * 1024);
  (void)miB;
}

TEST(PieceCache, SweepDropsPiecesUnusedFor180Seconds) {
  base::FakeClock clock;
  Tasks tasks;
  auto cache = std::make_shared<LiveCache>(base::background(), &clock, LiveCache::kBound, tasks.spawn());
  cache->livePut("old", "1");
  cache->livePut("hit", "2");
  clock.advance(100s);
  // A liveGet counts as a use, so the age of "hit" starts again at 100 s.
  ASSERT_TRUE(cache->liveGet("hit"));
  // liveHas does not count as a use: asked here at 100 s, "old" is still dropped at 181 s.
  EXPECT_TRUE(cache->liveHas("old"));
  // Now at 181 s: "old" has gone unused for 181 s, over the limit of 180, while "hit" was read 81
  // s ago.
  clock.advance(81s);
  cache->livePiecesSweep();
  EXPECT_FALSE(cache->liveHas("old"));
  EXPECT_TRUE(cache->liveHas("hit")) << "the hit renewed it";
  // Now at 281 s, which is 181 s after the last read of "hit". The liveHas in between did not
  // renew it.
  clock.advance(100s);
  cache->livePiecesSweep();
  EXPECT_FALSE(cache->liveHas("hit"));
  EXPECT_EQ(cache->bytes(), 0);
}

TEST(PieceCache, LivePutLeavesAKeyUnderProductionToItsProducer) {
  base::FakeClock clock;
  Tasks tasks;
  auto cache = std::make_shared<LiveCache>(base::background(), &clock, LiveCache::kBound, tasks.spawn());
  Gate gate;
  auto w = std::async(std::launch::async, [&] {
    return cache->livePieceOf(base::background(), "k", [&](const base::Context& c) -> base::Result<std::string> {
      gate.wait(c);
      return std::string("made");
    });
  });
  ASSERT_TRUE(eventually([&] { return cache->pending() == 1; }));
  // The key is under production, so this put is dropped and leaves nothing to find. The bytes
  // stored in the end are the producer's.
  cache->livePut("k", "put");
  EXPECT_FALSE(cache->liveHas("k"));
  gate.release();
  ASSERT_TRUE(w.get());
  EXPECT_EQ(**cache->liveGet("k"), "made");
}

TEST(PieceCache, ForgetAMediaSparesOthersAndSoundInits) {
  testing::TempApp t("direct-forget");
  App& app = *t.app;
  auto& st = directOfApp(app);
  // Pieces of a media lie under two forms of key, "1/..." and "direct/1/...". Media 12 is there to
  // show that the id is matched whole: a bare prefix "1" would take its pieces too. The 2 in the
  // aac-init key is no media id, so that piece stays.
  for (const char* k : {"1/-1/720.3000.h264/3", "direct/1/-1/0", "direct/1/-100/init", "12/-1/720.3000.h264/3",
                        "direct/12/-1/0", "aac-init/2/128"})
    st.pieces->livePut(k, "x");
  // The inits have a map of their own, keyed without "direct/". The "/dv" variant has to go
  // together with the plain one.
  st.inits.store("1/-1", std::make_shared<const std::string>("i"));
  st.inits.store("1/-1/dv", std::make_shared<const std::string>("i"));
  st.inits.store("12/-1", std::make_shared<const std::string>("i"));
  liveForget(app, 1);
  EXPECT_FALSE(st.pieces->liveHas("1/-1/720.3000.h264/3"));
  EXPECT_FALSE(st.pieces->liveHas("direct/1/-1/0"));
  EXPECT_FALSE(st.pieces->liveHas("direct/1/-100/init"));
  EXPECT_TRUE(st.pieces->liveHas("12/-1/720.3000.h264/3"));
  EXPECT_TRUE(st.pieces->liveHas("direct/12/-1/0"));
  EXPECT_TRUE(st.pieces->liveHas("aac-init/2/128"));
  EXPECT_FALSE(st.inits.load("1/-1"));
  EXPECT_FALSE(st.inits.load("1/-1/dv"));
  EXPECT_TRUE(st.inits.load("12/-1"));
}

TEST(PieceCache, TwoAppsKeepTheirPiecesApart) {
  // The state hangs on the App. Were it shared by the process, the second app would find the
  // pieces of the first under the same media id.
  testing::TempApp a("direct-two-a"), b("direct-two-b");
  directOfApp(*a.app).pieces->livePut("direct/1/-1/0", "a");
  directOfApp(*a.app).inits.store("1/-1", std::make_shared<const std::string>("a"));
  EXPECT_FALSE(directOfApp(*b.app).pieces->liveHas("direct/1/-1/0"));
  EXPECT_FALSE(directOfApp(*b.app).inits.load("1/-1"));
}

TEST(PiecePlaces, ThreePerSessionAndTheWaiterThatLeavesHoldsNothing) {
  PiecePlaces places;
  // Held through pointers, so that growing the vector moves the pointers and leaves each turn
  // where it is.
  std::vector<std::unique_ptr<PieceTurn>> turns;
  for (int i = 0; i < 3; i++) {
    turns.push_back(std::make_unique<PieceTurn>(places, base::background(), 7));
    ASSERT_TRUE(turns.back()->take());
    // If a repeated take counted, the first turn would hold two of the three places, and the
    // second turn's repeated take would wait without end.
    ASSERT_TRUE(turns.back()->take()) << "a second take of one turn holds nothing more";
  }
  // Another session is not held up.
  PieceTurn other(places, base::background(), 8);
  ASSERT_TRUE(other.take());
  other.done();
  auto [ctx, cancel] = base::withCancel(base::background());
  PieceTurn fourth(places, ctx, 7);
  auto w = std::async(std::launch::async, [&] { return fourth.take(); });
  // The short wait shows that take() has not returned; ending its context is then what brings it
  // back.
  EXPECT_EQ(w.wait_for(50ms), std::future_status::timeout) << "the fourth waits";
  cancel();
  auto r = w.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(base::ErrorKind::Canceled));
  // The one entry left is that of session 7. Session 8 gave its place back, and the fourth turn
  // left without adding to the count.
  EXPECT_EQ(places.turnEntries(), 1u);
  for (auto& t : turns) {
    t->done();
    // A second done() must give nothing back again, or the count of places in use would fall too
    // low.
    t->done();
  }
  EXPECT_EQ(places.turnEntries(), 0u) << "the entry goes with its last user";
}

TEST(PiecePlaces, SixteenCopyPlacesInTheServer) {
  PiecePlaces places;
  std::vector<PlaceRelease> held;
  for (int i = 0; i < 16; i++) {
    auto r = places.directCopying(base::background());
    ASSERT_TRUE(r);
    // Each success hands back a function that frees its place when called; keeping them here keeps
    // all sixteen places taken.
    held.push_back(*r);
  }
  // The deadline turns an endless wait for a place into a failure after 50 ms.
  auto [ctx, cancel] = base::withDeadline(base::background(), base::MonoTime::clock::now() + 50ms);
  auto r = places.directCopying(ctx);
  EXPECT_FALSE(r) << "the seventeenth waits until its context ends";
  // Calling the function frees one place. The last request has a background context, so it would
  // hang if nothing had been freed.
  held.back()();
  held.pop_back();
  EXPECT_TRUE(places.directCopying(base::background()));
}

}  // namespace
}  // namespace brindel::server
