// The read cache of piece data (one load per key, eviction by last use, lifetimes on a fake
// clock, the hit rate, loads at once) and the cached piece reader over it.
#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <thread>

#include "kelvo/cachedpiece.h"
#include "kelvo/piececache.h"
#include "storage_support.h"
#include "support.h"

namespace {

using namespace kelvo;
using namespace std::chrono_literals;
using kelvo::detail::CachedBytes;

// The clock and ticker are declared before the cache because members are built in declaration
// order: both exist by the time the constructor passes them to makePieceCache, and both are
// destroyed after the fixture's own pointer to the cache. Tests move time with clock.advance and
// the meters with ticker.tickAll.
struct CacheFixture {
  brindel::base::FakeClock clock;
  detail::MeterTicker ticker{false};
  std::shared_ptr<kelvo::detail::PieceCache> cache;
  CacheFixture(int64_t maxSize, brindel::base::Duration ttl = 1min, int32_t parallel = 1)
      : cache(kelvo::detail::makePieceCache(maxSize, ttl, parallel, ticker, clock)) {}
};

// The loader bumps the counter only when the cache really runs it, so an unchanged count after a
// get means a hit. The counter is a plain int held by pointer, so it must outlive the loader and
// must not be bumped from two threads at once.
kelvo::detail::CachedLoader bytesOf(size_t n, int* calls = nullptr) {
  return [n, calls]() -> Result<CachedBytes> {
    if (calls) ++*calls;
    return CachedBytes(n, uint8_t(n));
  };
}

TEST(PieceCache, OneLoadPerKeyAtATime) {
  CacheFixture f(1000);
  std::promise<void> release;
  auto released = release.get_future().share();
  // Atomic because this thread polls the count while the loader raises it on another.
  std::atomic<int> calls{0};
  auto slow = [&]() -> Result<CachedBytes> {
    ++calls;
    released.wait();
    return CachedBytes{1, 2, 3};
  };
  auto first = std::async(std::launch::async, [&] { return f.cache->get("k", slow); });
  // The first load has to be inside its loader before the second lookup starts, or either of the
  // two could become the one that loads.
  ASSERT_TRUE(kelvotest::eventually([&] { return calls.load() == 1; }));
  auto second = std::async(std::launch::async, [&] { return f.cache->get("k", slow); });
  // The second caller found the entry and waits on it, not on a load of its own.
  ASSERT_TRUE(kelvotest::eventually([&] { return f.cache->numCached().count() == 1; }));
  EXPECT_EQ(f.cache->loadsActive(), 1);
  release.set_value();
  auto a = first.get(), b = second.get();
  ASSERT_TRUE(a && b);
  // One dereference unwraps the Result and gives the shared handle, so this compares handles; the
  // next line goes one level deeper to the bytes.
  EXPECT_EQ(*a, *b) << "the same shared bytes";
  EXPECT_EQ(**a, (CachedBytes{1, 2, 3}));
  // Checked once both lookups have returned, since with a limit of one load at a time a second
  // load could have run after the first.
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(f.cache->size(), 3);
  EXPECT_EQ(f.cache->numLoad().count(), 1);
  EXPECT_EQ(f.cache->numLoadedBytes().count(), 3);
  // One hit in two lookups makes 50 percent, read after the meters have ticked.
  f.ticker.tickAll();
  EXPECT_EQ(f.cache->utilization(), 50) << "the second lookup was a hit";
}

TEST(PieceCache, FailedLoadIsAnsweredToEveryWaiterAndNotKept) {
  CacheFixture f(1000);
  std::promise<void> release;
  auto released = release.get_future().share();
  // A plain int is enough here: the waits poll the cache's own counters, and this thread touches
  // the count only after both futures have returned.
  int calls = 0;
  auto failing = [&]() -> Result<CachedBytes> {
    ++calls;
    released.wait();
    return fail(Error("disk says no"));
  };
  auto first = std::async(std::launch::async, [&] { return f.cache->get("k", failing); });
  ASSERT_TRUE(kelvotest::eventually([&] { return f.cache->loadsActive() == 1; }));
  EXPECT_FALSE(f.cache->ready("k")) << "still loading";
  auto second = std::async(std::launch::async, [&] { return f.cache->get("k", failing); });
  // The second lookup must have joined the pending entry before the release. If it came after the
  // failure, it would find nothing kept and start a load of its own.
  ASSERT_TRUE(kelvotest::eventually([&] { return f.cache->numCached().count() == 1; }));
  release.set_value();
  auto a = first.get(), b = second.get();
  ASSERT_FALSE(a);
  ASSERT_FALSE(b);
  EXPECT_EQ(a.error().message(), "disk says no");
  EXPECT_EQ(b.error().get(), a.error().get()) << "both have the one load's error";
  EXPECT_EQ(f.cache->len(), 0u);
  EXPECT_EQ(f.cache->size(), 0);
  EXPECT_FALSE(f.cache->ready("k"));
  EXPECT_TRUE(f.cache->get("k", bytesOf(4, &calls)));
  EXPECT_EQ(calls, 2) << "the next lookup loads again";
  EXPECT_TRUE(f.cache->ready("k"));
}

TEST(PieceCache, EvictsTheLeastRecentlyUsed) {
  for (bool touchOldest : {false, true}) {
    // Three 100-byte entries fill the cache exactly, so the fourth must push one out. The
    // one-second steps give each use a distinct time and stay far below the one-minute lifetime,
    // so no entry goes by expiry.
    CacheFixture f(300);
    int calls = 0;
    for (auto k : {"a", "b", "c"}) {
      ASSERT_TRUE(f.cache->get(k, bytesOf(100, &calls)));
      f.clock.advance(1s);
    }
    if (touchOldest) {
      ASSERT_TRUE(f.cache->get("a", bytesOf(100, &calls)));
      f.clock.advance(1s);
    }
    ASSERT_TRUE(f.cache->get("d", bytesOf(100, &calls)));
    EXPECT_EQ(f.cache->size(), 300);
    EXPECT_EQ(f.cache->len(), 3u);
    calls = 0;
    std::string gone = touchOldest ? "b" : "a";
    for (auto k : {"a", "b", "c", "d"}) {
      if (k == gone) continue;
      ASSERT_TRUE(f.cache->get(k, bytesOf(100, &calls)));
    }
    EXPECT_EQ(calls, 0) << "every key but " << gone << " is held";
    // The missing key is looked up last because loading it back into the full cache evicts another
    // entry, which would spoil the checks in the loop.
    ASSERT_TRUE(f.cache->get(gone, bytesOf(100, &calls)));
    EXPECT_EQ(calls, 1) << gone << " was the one evicted";
  }
}

TEST(PieceCache, TooLargeIsAnsweredButNotHeld) {
  CacheFixture f(300);
  ASSERT_TRUE(f.cache->get("small", bytesOf(100)));
  int calls = 0;
  // 301 bytes is one more than the whole cache may hold.
  auto big = f.cache->get("big", bytesOf(301, &calls));
  ASSERT_TRUE(big);
  EXPECT_EQ((*big)->size(), 301u);
  EXPECT_EQ(f.cache->size(), 100);
  EXPECT_EQ(f.cache->len(), 1u);
  ASSERT_TRUE(f.cache->get("big", bytesOf(301, &calls)));
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(f.cache->size(), 100) << "nothing was evicted for it";
}

TEST(PieceCache, EntriesLiveTheirTimeAfterTheLastUse) {
  // Loaded at 0 s and used at 59 s, the entry is still held at 118 s, 59 s after that use, and
  // gone at 120 s, 61 s after it.
  CacheFixture f(1000, 60s);
  int calls = 0;
  ASSERT_TRUE(f.cache->get("k", bytesOf(10, &calls)));
  f.clock.advance(59s);
  ASSERT_TRUE(f.cache->get("k", bytesOf(10, &calls)));  // renews
  f.clock.advance(59s);
  // Checked through len and size, as another get would renew the entry.
  EXPECT_EQ(f.cache->len(), 1u);
  EXPECT_EQ(f.cache->size(), 10);
  f.clock.advance(2s);
  EXPECT_EQ(f.cache->len(), 0u);
  EXPECT_EQ(f.cache->size(), 0);
  ASSERT_TRUE(f.cache->get("k", bytesOf(10, &calls)));
  EXPECT_EQ(calls, 2);

  // An entry dropped by clear() is left alone by its timer, and so is a newer one of its key.
  f.cache->clear();
  EXPECT_EQ(f.cache->len(), 0u);
  ASSERT_TRUE(f.cache->get("k", bytesOf(10, &calls)));
  f.clock.advance(30s);
  EXPECT_EQ(f.cache->len(), 1u);
  EXPECT_EQ(f.cache->size(), 10);
}

TEST(PieceCache, HitRateAndLoadsAtOnce) {
  CacheFixture f(1 << 20, 1min, 2);
  EXPECT_EQ(f.cache->utilization(), 0);
  // i / 2 asks for each of ten keys twice in a row, a load and then a hit: 10 hits in 20 lookups.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(f.cache->get(std::to_string(i / 2), bytesOf(10)));
  f.ticker.tickAll();
  EXPECT_EQ(f.cache->utilization(), 50);

  std::promise<void> release;
  auto released = release.get_future().share();
  auto slow = [&]() -> Result<CachedBytes> {
    released.wait();
    return CachedBytes(5);
  };
  std::vector<std::future<Result<kelvo::detail::CachedValue>>> loads;
  for (int i = 0; i < 5; ++i) {
    // i is captured by value because the loop changes it while the tasks run. The distinct keys
    // keep the lookups from sharing one load.
    loads.push_back(std::async(std::launch::async, [&, i] { return f.cache->get("slow" + std::to_string(i), slow); }));
  }
  // No loader can finish before the release, so five loads under a limit of two settle at two
  // running and three waiting.
  ASSERT_TRUE(kelvotest::eventually([&] { return f.cache->loadsActive() == 2 && f.cache->loadsWaiting() == 3; }));
  release.set_value();
  for (auto& l : loads) EXPECT_TRUE(l.get());
  EXPECT_EQ(f.cache->loadsActive(), 0);
  EXPECT_EQ(f.cache->loadsWaiting(), 0);
  f.cache->close();
  EXPECT_TRUE(f.cache->get("slow0", bytesOf(5))) << "get goes on after close";
}

TEST(CachedPiece, ReadsThroughCacheBlocks) {
  std::array<uint8_t, 20> peer;
  for (int i = 0; i < 20; ++i) peer[i] = uint8_t(0xA0 + i);
  // The key is the 20 peer bytes, then the piece index and the block number, each as four bytes
  // with the highest first. The length is passed explicitly because the array has no terminating
  // zero.
  EXPECT_EQ(kelvo::detail::blockCacheKey(peer, 0x01020304, 0x0a0b0c0d),
            std::string(reinterpret_cast<char*>(peer.data()), 20) + "\x01\x02\x03\x04\x0a\x0b\x0c\x0d");

  auto f = storagetest::fixture(262144, {262144, 200000});
  CacheFixture c(1 << 20);
  kelvo::detail::CachedPiece cp0(f.pieces[0], *c.cache, kelvo::detail::kCachedPieceReadSize, peer);
  std::vector<uint8_t> buf(16384);
  EXPECT_FALSE(cp0.inMemory(147456, 16384));
  // 147456 is 131072 + 16384, so the request lies inside block 1, and the whole block is loaded
  // for it.
  auto r = cp0.readAt(buf, 147456);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.n, 16384u);
  EXPECT_TRUE(std::string(buf.begin(), buf.end()) == f.stream.substr(147456, 16384));
  // It used block 1, 131072 to 262144, under its key.
  EXPECT_EQ(c.cache->len(), 1u);
  EXPECT_EQ(c.cache->size(), 131072);
  // This loader always fails, so a successful get proves the block was already held under exactly
  // this key.
  auto held = c.cache->get(kelvo::detail::blockCacheKey(peer, 0, 1), [] { return Result<CachedBytes>(fail(Error("not held"))); });
  ASSERT_TRUE(held);
  EXPECT_TRUE(std::string((*held)->begin(), (*held)->end()) == f.stream.substr(131072, 131072));
  // Held: what lies in block 1 alone, not a range that reaches into block 0 or past the piece.
  EXPECT_TRUE(cp0.inMemory(147456, 16384));
  EXPECT_TRUE(cp0.inMemory(131072, 131072));
  EXPECT_FALSE(cp0.inMemory(131071, 2));
  EXPECT_FALSE(cp0.inMemory(262143, 2));

  // The last block of a 200000-byte piece ends with the piece.
  kelvo::detail::CachedPiece cp1(f.pieces[1], *c.cache, kelvo::detail::kCachedPieceReadSize, peer);
  ASSERT_FALSE(cp1.readAt(std::span<uint8_t>(buf).first(100), 199900).err);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + 100), f.stream.substr(262144 + 199900, 100));
  // Block 1 of this piece holds only 200000 - 131072 = 68928 bytes.
  EXPECT_EQ(c.cache->size(), 131072 + (200000 - 131072));

  // An unaligned request over the end of a block reads on into the next one.
  std::vector<uint8_t> across(16384);
  // The read starts at 126072, taking 5000 bytes from block 0 and the other 11384 from block 1.
  auto a = cp1.readAt(across, 131072 - 5000);
  ASSERT_FALSE(a.err);
  EXPECT_EQ(a.n, across.size());
  EXPECT_TRUE(std::string(across.begin(), across.end()) == f.stream.substr(262144 + 131072 - 5000, 16384));

  // A failed load: nothing read, the error passed on, nothing kept.
  f.mem[0]->failReads = true;
  // Blocks of both pieces are held by now; dropping them lets the final len show that the failed
  // load left no entry.
  c.cache->clear();
  auto bad = cp0.readAt(buf, 0);
  EXPECT_EQ(bad.n, 0u);
  EXPECT_EQ(bad.err.message(), "read broke");
  EXPECT_EQ(c.cache->len(), 0u);
}

}  // namespace
