// Token buckets and throttled writers on a fake clock: the burst and the debt a large piece
// leaves, the average rate over simulated seconds, the measure and its expiry, waits that see
// a new rate or end with their request, and the pieces a writer hands on.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "http/recorder.h"
#include "server/playback/detail/bucket.h"
#include "server/playback/plays.h"
#include "server/playback/detail/throttle.h"

using namespace brindel;
using namespace std::chrono_literals;

namespace bucket_test {
namespace {

using server::TokenBucket;

TEST(TokenBucket, UnlimitedPassesAtOnceAndStillMeasures) {
  base::FakeClock clock;
  auto tb = server::newTokenBucket(clock);
  EXPECT_EQ(tb->rate(), 0);
  EXPECT_EQ(tb->usedRate(), 0) << "nothing measured yet";
  EXPECT_EQ(tb->tryTake(50'000'000), base::Duration::zero());
  EXPECT_TRUE(tb->take(base::background(), 250'000));
  clock.advance(2s);
  EXPECT_EQ(tb->tryTake(0), base::Duration::zero());  // closes the 2 s window
  EXPECT_DOUBLE_EQ(tb->usedRate(), 50'250'000 / 2.0);
  clock.advance(3s);
  EXPECT_DOUBLE_EQ(tb->usedRate(), 50'250'000 / 2.0) << "a window of exactly 3 s still counts";
  clock.advance(1ms);
  EXPECT_EQ(tb->usedRate(), 0) << "nothing sent for more than 3 s";
}

TEST(TokenBucket, LargePieceAfterIdleSecondPassesAndLeavesDebt) {
  base::FakeClock clock;
  auto tb = server::newTokenBucket(clock);
  tb->setRate(100'000);  // a burst of 25,000 bytes
  clock.advance(1s);
  EXPECT_EQ(tb->tryTake(32768), base::Duration::zero()) << "any token lets a piece larger than the burst pass";
  // tokens are now 25,000 − 32,768 = −7,768; 50 ms later −2,768.
  clock.advance(50ms);
  auto wait = tb->tryTake(1000);
  EXPECT_NEAR(std::chrono::duration<double>(wait).count(), (1000 + 2768) / 100'000.0, 1e-6);
  EXPECT_EQ(tb->tryTake(40'000), TokenBucket::kMaxWait) << "a long wait is cut to 200 ms";
  clock.advance(30ms);  // −2,768 + 3,000 = 232 > 0
  EXPECT_EQ(tb->tryTake(40'000), base::Duration::zero());
  clock.advance(10s);
  EXPECT_EQ(tb->tryTake(25'000), base::Duration::zero()) << "an idle bucket holds a burst";
  EXPECT_GT(tb->tryTake(1), base::Duration::zero()) << "and no more than the burst";
}

// A writer that sends 32 KiB pieces as fast as the bucket lets it, on simulated time.
struct Driven {
  int64_t bytes = 0;
  base::Duration elapsed{};
};
Driven drive(base::FakeClock& clock, TokenBucket& tb, base::Duration span, int64_t piece) {
  Driven r;
  while (r.elapsed < span) {
    auto wait = tb.tryTake(piece);
    if (wait == base::Duration::zero()) {
      r.bytes += piece;
      continue;
    }
    clock.advance(wait);
    r.elapsed += wait;
  }
  return r;
}

TEST(TokenBucket, WriterAveragesTheRateOverTenSeconds) {
  struct C {
    double bps;
    int64_t piece;
  } cases[] = {{100'000, 32768}, {100'000, 1000}, {1'250'000, 32768}, {500'000, 32768}};
  for (const C& c : cases) {
    base::FakeClock clock;
    auto tb = server::newTokenBucket(clock);
    tb->setRate(c.bps);
    clock.advance(1s);  // idle: a full burst waits
    Driven r = drive(clock, *tb, 10s, c.piece);
    double rate = double(r.bytes) / std::chrono::duration<double>(r.elapsed).count();
    EXPECT_NEAR(rate, c.bps, c.bps * 0.05) << c.bps << " B/s in pieces of " << c.piece;
    // The bucket measured about the same.
    clock.advance(1s);
    (void)tb->tryTake(0);
    EXPECT_LT(tb->usedRate(), c.bps * 1.05) << c.bps;
  }
}

TEST(TokenBucket, RateChangesReachWaitersAndTheirRequestEndsThem) {
  base::FakeClock clock;
  auto tb = server::newTokenBucket(clock);
  tb->setRate(1000);  // a new bucket holds no tokens
  // A waiter that the rate change frees: it asks again after its 200 ms timer.
  std::optional<base::Result<void>> got;
  std::thread t([&] { got = tb->take(base::background(), 100'000); });
  while (clock.pendingTimers() == 0) std::this_thread::yield();
  tb->setRate(0);
  clock.advance(200ms);
  t.join();
  ASSERT_TRUE(got && *got);

  // A waiter whose request is cancelled ends with the context's error without its timer.
  tb->setRate(1000);
  clock.advance(10s);
  ASSERT_EQ(tb->tryTake(250), base::Duration::zero());
  auto [ctx, cancel] = base::withCancel(base::background());
  got.reset();
  std::thread w([&, ctx = ctx] { got = tb->take(ctx, 100'000); });
  while (clock.pendingTimers() == 0) std::this_thread::yield();
  cancel();
  w.join();
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error().kind(), base::ErrorKind::Canceled);
  EXPECT_EQ(clock.pendingTimers(), 0u) << "the wait's timer is stopped";
}

// Records what reaches the writer below: the size of every write and every file piece.
class PieceRecorder : public http::Recorder {
 public:
  base::Result<void> write(std::string_view d) override {
    if (failAfter >= 0 && int(writes.size()) >= failAfter) return base::fail(base::ErrorKind::IO, "broken pipe");
    writes.push_back(int64_t(d.size()));
    return http::Recorder::write(d);
  }
  base::Result<void> sendFile(int fd, int64_t offset, int64_t len) override {
    files.push_back({offset, len});
    (void)fd;
    return {};
  }
  std::vector<int64_t> writes;
  std::vector<std::pair<int64_t, int64_t>> files;
  int failAfter = -1;
};

struct Fixture {
  base::FakeClock clock{base::fromUnixSeconds(1700000000)};
  std::shared_ptr<server::PlaySession> s = std::make_shared<server::PlaySession>(clock);
  std::shared_ptr<TokenBucket> tb = server::newTokenBucket(clock);
  PieceRecorder rec;
  server::ThrottledWriter w{rec, base::background(), tb, s};
  Fixture() { s->lastSeen.store(0); }
};

TEST(ThrottledWriter, WritesInPiecesCountingAndTouchingTheSession) {
  Fixture f;
  std::string body(100'000, 'x');
  f.clock.advance(5s);
  ASSERT_TRUE(f.w.write(body));
  EXPECT_EQ(f.rec.writes, (std::vector<int64_t>{32768, 32768, 32768, 1696}));
  EXPECT_EQ(f.rec.body, body);
  EXPECT_EQ(f.s->bytes.load(), 100'000);
  EXPECT_EQ(f.s->lastSeen.load(), 1700000005);
  f.s->state.store(server::kEnded);
  f.clock.advance(5s);
  ASSERT_TRUE(f.w.write("abc"));
  EXPECT_EQ(f.s->lastSeen.load(), 1700000005) << "an ended session is not seen again";
  EXPECT_TRUE(f.w.flush());
  EXPECT_EQ(f.rec.flushes, 1);
}

TEST(ThrottledWriter, FileRangesGoAsPiecesToSendFile) {
  {
    Fixture f;  // limited: pieces of 32 KiB, each one through sendfile
    f.tb->setRate(1e12);
    f.clock.advance(1s);  // a full burst
    ASSERT_TRUE(f.w.sendFile(3, 1000, 70'000));
    EXPECT_EQ(f.rec.files, (std::vector<std::pair<int64_t, int64_t>>{{1000, 32768}, {33768, 32768}, {66536, 4464}}));
    EXPECT_TRUE(f.rec.writes.empty()) << "no copy through a buffer";
    EXPECT_EQ(f.s->bytes.load(), 70'000);
  }
  {
    Fixture f;  // unlimited: it only counts, in pieces of 1 MiB
    ASSERT_TRUE(f.w.sendFile(3, 0, 3 << 20));
    ASSERT_EQ(f.rec.files.size(), 3u);
    EXPECT_EQ(f.rec.files[2], (std::pair<int64_t, int64_t>{2 << 20, 1 << 20}));
    EXPECT_EQ(f.s->bytes.load(), 3 << 20);
  }
}

TEST(ThrottledWriter, StopsAtTheFirstFailure) {
  {
    Fixture f;  // the client went away after two pieces
    f.rec.failAfter = 2;
    auto r = f.w.write(std::string(100'000, 'x'));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "broken pipe");
    EXPECT_EQ(f.s->bytes.load(), 65536) << "only what was written";
  }
  {
    base::FakeClock clock;
    auto s = std::make_shared<server::PlaySession>(clock);
    auto tb = server::newTokenBucket(clock);
    tb->setRate(1000);
    PieceRecorder rec;
    auto [ctx, cancel] = base::withCancel(base::background());
    cancel();
    server::ThrottledWriter w(rec, ctx, tb, s);
    ASSERT_FALSE(w.write(std::string(5000, 'x')));
    EXPECT_TRUE(rec.writes.empty());
    EXPECT_EQ(s->bytes.load(), 0);
  }
}

}  // namespace
}  // namespace bucket_test
