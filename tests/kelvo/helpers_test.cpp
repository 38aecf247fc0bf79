// The engine's small shared helpers: its errors' codes, the token bucket, rate meters, the
// buffer pool, the bounded set and the texts made safe to show.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "kelvo/boundedset.h"
#include "kelvo/btconn.h"
#include "kelvo/bucket.h"
#include "kelvo/bufferpool.h"
#include "kelvo/error.h"
#include "kelvo/meter.h"
#include "kelvo/stringutil.h"

namespace {

using namespace std::chrono_literals;
using kelvo::detail::Bucket;
using kelvo::Errc;
using kelvo::Error;

// A fixed error is told by its code, through the errors that wrap it, never by its text; it
// keeps the text, time-out and type name that logs and answers show.
TEST(Errors, FixedErrorsAreKnownByTheirCode) {
  const Error eof(Errc::Eof);
  EXPECT_EQ(eof.message(), "EOF");
  EXPECT_EQ(eof.code(), Errc::Eof);
  EXPECT_EQ(eof.typeName(), "kelvo::TextError");
  EXPECT_FALSE(kelvo::Error("EOF").is(Errc::Eof)) << "the same text is another error";

  const Error wrapped = kelvo::wrapError("read", kelvo::wrapError("piece 3", eof));
  EXPECT_EQ(wrapped.message(), "read: piece 3: EOF");
  EXPECT_TRUE(wrapped.is(Errc::Eof));
  EXPECT_FALSE(wrapped.is(Errc::UnexpectedEof));
  EXPECT_EQ(wrapped.code(), Errc::None) << "code() is the error's own";

  EXPECT_TRUE(Error(Errc::DeadlineExceeded).timeout());
  EXPECT_TRUE(kelvo::wrapError("lock", Error(Errc::Timeout)).timeout());
  EXPECT_FALSE(Error(Errc::Canceled).timeout());

  const Error own(Errc::OwnConnection);
  EXPECT_EQ(own.typeName(), "kelvo::btconn::HandshakeError");
  EXPECT_TRUE(kelvo::detail::brokenHandshake(kelvo::wrapError("handshake", own)));
  EXPECT_FALSE(kelvo::detail::brokenHandshake(Error(Errc::Eof)));

  EXPECT_FALSE(Error(Errc::None)) << "no error";
  EXPECT_TRUE(Error().is(Errc::None));
}

TEST(Bucket, WaitsGrowWithTheDebtAndRefillUpToTheCapacity) {
  Bucket b(1000, 500);  // 1000 tokens/s, burst 500
  auto t0 = Bucket::Clock::now();
  EXPECT_EQ(b.takeAt(500, t0), 0ns) << "a full bucket serves its capacity at once";
  EXPECT_EQ(b.takeAt(100, t0), 100ms);
  // A take larger than the capacity is not refused: it waits in proportion to its size,
  // and the next taker waits behind it.
  EXPECT_EQ(b.takeAt(2000, t0), 2100ms);
  EXPECT_EQ(b.takeAt(1, t0), 2101ms);
  // Ten idle seconds refill to the capacity, no further.
  auto later = t0 + 10s;
  EXPECT_EQ(b.takeAt(500, later), 0ns);
  EXPECT_EQ(b.takeAt(1, later), 1ms);
}

TEST(Bucket, ConcurrentTakersShareOneRate) {
  Bucket b(1e6, 1000);
  std::atomic<int64_t> waitedNs{0};
  std::vector<std::thread> ts;
  auto t0 = Bucket::Clock::now();
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&] {
      for (int j = 0; j < 1000; ++j) (void)b.takeAt(1000, t0);
    });
  }
  for (auto& t : ts) t.join();
  // 4000 takes of 1000 at one instant owe 3999 × 1000 tokens: the last waits 3.999 s.
  EXPECT_EQ(b.takeAt(0, t0), 3999ms);
}

TEST(Meter, AverageStartsAtTheFirstTickAndDecaysByTheMinuteFactor) {
  kelvo::detail::MeterTicker ticker(false);
  auto m = ticker.makeMeter();
  m->mark(5000);
  EXPECT_EQ(m->rate1(), 0) << "no tick yet";
  ticker.tickAll();
  EXPECT_DOUBLE_EQ(m->rate1(), 1000) << "the first tick is the average";
  ticker.tickAll();  // nothing marked for 5 s
  EXPECT_NEAR(m->rate1(), 1000 * std::exp(-5.0 / 60.0), 1e-9);
  m->mark(123);
  EXPECT_EQ(m->count(), 5123);

  // Twelve idle ticks (one minute) leave 1/e of the average.
  double before = m->rate1();
  ticker.tickAll();
  double afterMark = m->rate1();
  for (int i = 0; i < 12; ++i) ticker.tickAll();
  EXPECT_NEAR(m->rate1(), afterMark * std::exp(-1.0), 1e-6);
  EXPECT_GT(afterMark, before * std::exp(-5.0 / 60.0));
}

TEST(Meter, StoppedAndDroppedMetersAreNoLongerTicked) {
  kelvo::detail::MeterTicker ticker(false);
  auto kept = ticker.makeMeter(), stopped = ticker.makeMeter();
  { auto dropped = ticker.makeMeter(); }
  kept->mark(500), stopped->mark(500);
  ticker.tickAll();
  stopped->stop();
  stopped->mark(5000);
  ticker.tickAll();
  EXPECT_EQ(ticker.size(), 1u);
  EXPECT_DOUBLE_EQ(stopped->rate1(), 100) << "frozen at its last tick";
  EXPECT_LT(kept->rate1(), 100);
}

TEST(BufferPool, ReusesBlocksZeroedAndKeepsAtMostTheIdleLimit) {
  kelvo::detail::BufferPool pool(16, 2);
  {
    auto a = pool.get(16);
    std::fill(a.data().begin(), a.data().end(), 0xAB);
  }  // destroyed: back to the pool
  auto b = pool.get(8);
  EXPECT_EQ(pool.allocated(), 1u);
  ASSERT_EQ(b.size(), 8u);
  for (auto c : b.data()) EXPECT_EQ(c, 0) << "a reused block comes zeroed";

  std::vector<kelvo::detail::Buffer> many;
  for (int i = 0; i < 5; ++i) many.push_back(pool.get(4));
  many.clear();
  b.release();
  b.release();  // a second release is harmless
  EXPECT_EQ(pool.idle(), 2u) << "the rest were freed";
  EXPECT_THROW(pool.get(17), std::logic_error);

  // A buffer may outlive its pool.
  kelvo::detail::Buffer orphan;
  {
    kelvo::detail::BufferPool p2(4);
    orphan = p2.get(4);
  }
  orphan.release();
}

// The set keeps the last entries added, up to its limit: once full, each new one lets the
// oldest go (a repeat neither counts as new nor freshens its entry), over several turns of it.
TEST(BoundedSet, KeepsTheLastAddedUpToItsLimit) {
  struct Case {
    size_t limit;
    std::vector<std::string> added, kept;
  } cases[] = {
      {0, {"a", "b"}, {}},
      {1, {"a", "b", "b"}, {"b"}},
      {3, {"a", "b"}, {"a", "b"}},
      {3, {"a", "b", "c", "a", "d"}, {"b", "c", "d"}},
      {3, {"a", "b", "c", "d", "e", "f", "g", "h"}, {"f", "g", "h"}},
      {2, {"a", "b", "a", "c", "a", "d", "e"}, {"d", "e"}},
  };
  const std::vector<std::string> every{"a", "b", "c", "d", "e", "f", "g", "h"};
  for (const auto& c : cases) {
    kelvo::BoundedSet set(c.limit);
    for (const auto& s : c.added) set.insert(s);
    std::vector<std::string> kept;
    for (const auto& s : every) {
      if (set.contains(s)) kept.push_back(s);
    }
    EXPECT_EQ(kept, c.kept) << "limit " << c.limit << ", " << c.added.size() << " added";
    EXPECT_EQ(set.size(), c.kept.size()) << "limit " << c.limit;
  }
}

TEST(StringUtil, PrintableAndAsciify) {
  struct Case {
    std::string in, printable, ascii;
  } cases[] = {
      {"Transmission 3.00", "Transmission 3.00", "Transmission 3.00"},
      {"qB\x01x", "qB\xEF\xBF\xBDx", "qB_x"},
      {"\xff\xfe", "\xEF\xBF\xBD\xEF\xBF\xBD", "__"},
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9", "__t__"},          // é is a letter
      {"a\xC2\xA0" "b", "a\xEF\xBF\xBD" "b", "a__b"},                // no-break space is not
      {"\x7f~", "\xEF\xBF\xBD~", "_~"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(kelvo::detail::printable(c.in), c.printable) << c.in;
    EXPECT_EQ(kelvo::detail::asciify(c.in), c.ascii) << c.in;
  }
}

}  // namespace
