/*
 * Tests the runtime pieces that the rest of the program builds on: time parsing, stack capture,
 * errors, contexts, channels, task groups, clocks, atomic files and embedded data. Where threads
 * meet, a test first waits through eventually for a state it can observe, such as a pending timer
 * or a receiver asleep in the kernel, and only then cancels or advances the clock. Results written
 * by a helper thread are read after its join or through atomics. The fake clock moves only by
 * advance, so its tests do not depend on the machine's speed.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>
#include <thread>

#include "base/atomicfile.h"
#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/crash.h"
#include "base/embed.h"
#include "base/error.h"
#include "base/filetime.h"
#include "base/taskgroup.h"
#include "support/eventually.h"
#include "support/threadstate.h"

using namespace brindel::base;
using namespace std::chrono_literals;

namespace brindel::embedded {
// Declared by hand, so name, namespace and return type must match the definition linked in.
const base::EmbeddedFS& testdata();
}

namespace {
// A frame of its own to look for in the stack; kept out of line so that it shows.
__attribute__((noinline)) std::vector<std::string> stackFromMarkerFrame() {
  auto lines = stackLines(16);
  // Something has to follow the call above: were it the last act of the function, the compiler
  // could turn it into a jump, and this frame would be missing from the stack.
  asm volatile("" ::: "memory");
  return lines;
}
}  // namespace

// Times are nanoseconds: a year they cannot hold (a server's "1012-…") is held at the nearest
// second they can, never wrapped round.
TEST(RFC3339, YearsANanosecondClockCannotHoldAreClamped) {
  // Signed 64-bit nanoseconds around 1970 reach from September 1677 to April 2262, so these two
  // dates lie just inside the range and serve as yardsticks for the clamped ones.
  auto first = parseRFC3339("1678-01-01T00:00:00Z"), last = parseRFC3339("2261-12-31T23:59:59Z");
  ASSERT_TRUE(first && last);
  // The second text moves into the year 0 once its offset is taken off, so fraction and offset are
  // tried on a date already out of range.
  for (const char* t : {"1012-03-04T10:00:00Z", "0001-01-01T00:00:00.5+01:00"}) {
    auto got = parseRFC3339(t);
    ASSERT_TRUE(got) << t;
    EXPECT_LT(got->at, first->at) << t;
    EXPECT_LT(got->at.time_since_epoch().count(), 0) << t;
  }
  for (const char* t : {"7834-11-02T10:00:00Z", "9999-12-31T23:59:59Z"}) {
    auto got = parseRFC3339(t);
    ASSERT_TRUE(got) << t;
    EXPECT_GT(got->at, last->at) << t;
  }
}

TEST(Crash, StacksAreTheCallersOnEveryThread) {
  // The names are made on a thread of their own; the frames must still be the caller's.
  for (int round = 0; round < 2; ++round) {
    std::vector<std::string> lines;
    std::thread([&] { lines = stackFromMarkerFrame(); }).join();
    // Stops here on an empty list, since the message below reads lines.front().
    ASSERT_FALSE(lines.empty());
    EXPECT_LE(lines.size(), 16u);
    bool found = false;
    for (auto& l : lines) found = found || l.find("stackFromMarkerFrame") != std::string::npos;
    EXPECT_TRUE(found) << lines.front();
  }
  EXPECT_EQ(stackLines(1).size(), 1u);
}

TEST(Error, WrapKeepsKindAndChain) {
  Error root(ErrorKind::NotFound, "no such media");
  Error e = Error::wrap("probe", root);
  EXPECT_EQ(e.message(), "probe: no such media");
  EXPECT_EQ(e.kind(), ErrorKind::NotFound);
  // A kind given to wrap replaces the outer one only. kind() reports the outermost error, while
  // is() searches the chain and still finds NotFound from the root.
  Error f = Error::wrap("job", e, ErrorKind::Final);
  EXPECT_EQ(f.kind(), ErrorKind::Final);
  EXPECT_TRUE(f.is(ErrorKind::NotFound));
  EXPECT_FALSE(f.is(ErrorKind::Busy));
  Result<int> r = failf(ErrorKind::Busy, "locked {}", 3);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "locked 3");
}

TEST(Error, SentinelsDetailsAndReasonsBehindTheirText) {
  static const Error gone = Error::sentinel(ErrorKind::NotFound, "not found");
  Error same(ErrorKind::NotFound, "not found");
  Error wrapped = Error::wrap("TMDB /tv/1", gone);
  EXPECT_EQ(wrapped.message(), "TMDB /tv/1: not found");
  EXPECT_TRUE(wrapped.is(gone));
  EXPECT_TRUE(Error(gone).is(gone)) << "a copy keeps the identity";
  EXPECT_FALSE(same.is(gone)) << "the same text is not the sentinel";
  // Kind and text agree on both sides, yet is() says no: a sentinel is matched by identity, which
  // wrapping and copying carry along.
  EXPECT_FALSE(Error::wrap("x", same).is(Error::sentinel(ErrorKind::NotFound, "not found")));

  struct Code : ErrorDetail {
    std::string code;
    explicit Code(std::string c) : code(std::move(c)) {}
  };
  // behind keeps the cause in the chain but out of the message, and with hangs the detail on the
  // new error alone. That is why wrapped, further down the chain, has no Code, while outer finds
  // it through reason.
  Error reason = Error::behind("no such season", wrapped, wrapped.kind()).with(std::make_shared<Code>("no_season:1:2"));
  EXPECT_EQ(reason.message(), "no such season") << "the cause stays out of the text";
  EXPECT_TRUE(reason.is(gone)) << "but is still found behind it";
  EXPECT_EQ(reason.kind(), ErrorKind::NotFound);
  Error outer = Error::wrap("identify", reason);
  EXPECT_EQ(outer.message(), "identify: no such season");
  ASSERT_NE(outer.as<Code>(), nullptr);
  EXPECT_EQ(outer.as<Code>()->code, "no_season:1:2");
  EXPECT_EQ(wrapped.as<Code>(), nullptr);
}

TEST(Context, SleepOnAFakeClockEndsWithItsAdvanceOrTheContext) {
  FakeClock clock;
  // -1 means still asleep, 1 slept to the end, 0 cut short by the context.
  std::atomic<int> result{-1};
  std::thread t([&] { result = sleepOn(clock, background(), 2s) ? 1 : 0; });
  // The timer must be registered before the clock moves. An advance made earlier would not count
  // towards the sleep, which would then still lack time after both steps, and the join would hang.
  brindel::testsupport::eventually([&] { return clock.pendingTimers() > 0; });
  clock.advance(1s);
  EXPECT_EQ(result.load(), -1) << "half the time is not the whole";
  clock.advance(1s);
  t.join();
  EXPECT_EQ(result.load(), 1);

  auto [ctx, cancel] = withCancel(background());
  // The clock is not advanced during this hour, so only the cancel can end the sleep.
  std::thread u([&, ctx = ctx] { result = sleepOn(clock, ctx, 1h) ? 1 : 0; });
  brindel::testsupport::eventually([&] { return clock.pendingTimers() > 0; });
  cancel();
  u.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(clock.pendingTimers(), 0u) << "an ended sleep leaves no timer";
  // A zero sleep succeeds at once, with nobody advancing the clock.
  EXPECT_TRUE(sleepOn(clock, background(), 0s));
}

TEST(Context, CancelReachesChildrenWithItsCause) {
  auto [root, cancelRoot] = withCancel(background());
  auto [child, cancelChild] = withCancel(root);
  auto [grandchild, c3] = withTimeout(child, 1h);
  EXPECT_FALSE(grandchild.done());
  EXPECT_FALSE(grandchild.err());
  cancelRoot(Error(ErrorKind::Closed, "server stopping"));
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(grandchild.waitFor(1s));
  ASSERT_TRUE(grandchild.err());
  EXPECT_EQ(grandchild.err()->message(), "server stopping");
  // Cancelling again changes nothing.
  cancelChild();
  // The first cause stays: the later cancel, which names none, does not replace the message from
  // the root.
  EXPECT_EQ(child.err()->message(), "server stopping");
}

TEST(Context, ChildCancelLeavesParentRunning) {
  auto [root, cancelRoot] = withCancel(background());
  auto [child, cancelChild] = withCancel(root);
  cancelChild();
  EXPECT_TRUE(child.done());
  EXPECT_EQ(child.err()->kind(), ErrorKind::Canceled);
  EXPECT_FALSE(root.done());
}

TEST(Context, DeadlineAndSleep) {
  auto [ctx, cancel] = withTimeout(background(), 30ms);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(sleep(ctx, 10s));  // woken by the deadline, not after 10 s
  // A loose bound: well above 30 ms for a slow machine, yet below the 10 s that a missed deadline
  // would take.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_EQ(ctx.err()->kind(), ErrorKind::Deadline);
  EXPECT_TRUE(sleep(background(), 1ms));
  // A child cannot outlive its parent's deadline.
  auto [child, c2] = withTimeout(ctx, 1h);
  EXPECT_TRUE(child.done());
}

TEST(Context, OnDoneRunsOnceAndCanBeWithdrawn) {
  auto [ctx, cancel] = withCancel(background());
  int calls = 0, withdrawn = 0;
  // The callback stays registered as long as the returned handle lives. The one in the block below
  // is withdrawn at its closing brace, before the cancel.
  auto keep = ctx.onDone([&] { ++calls; });
  { auto gone = ctx.onDone([&] { ++withdrawn; }); }
  cancel();
  cancel();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(withdrawn, 0);
  int late = 0;
  // On a context already done the callback runs before onDone returns, so late can be checked
  // without waiting.
  auto after = ctx.onDone([&] { ++late; });
  EXPECT_EQ(late, 1);
}

TEST(Context, ValuesReachDescendantsAndTheNearestWins) {
  struct Tag {
    int n;
  };
  auto outer = std::make_shared<Tag>(Tag{1});
  auto inner = std::make_shared<Tag>(Tag{2});
  auto [root, cancel] = withCancel(background());
  // The chain is root, a with 1, child, b with 2, grandchild. A lookup climbs from the context
  // asked: child reaches 1 through a, while grandchild meets 2 first.
  Context a = withValue(root, outer);
  auto [child, stopChild] = withTimeout(a, 1h);
  Context b = withValue(child, inner);
  auto [grandchild, stopGrandchild] = withCancel(b);

  EXPECT_EQ(background().value<Tag>(), nullptr);
  EXPECT_EQ(root.value<Tag>(), nullptr) << "a value never reaches upwards";
  // Compares pointers, so the very object handed in must come back, not an equal copy.
  EXPECT_EQ(child.value<Tag>(), outer);
  EXPECT_EQ(grandchild.value<Tag>(), inner);
  EXPECT_EQ(grandchild.value<int>(), nullptr) << "values are told apart by their type";

  cancel();
  EXPECT_TRUE(a.done());
  EXPECT_TRUE(grandchild.done());
  EXPECT_EQ(grandchild.value<Tag>(), inner) << "a finished context still carries its values";
}

TEST(Chan, BoundedTrySendRecvAndClose) {
  Chan<int> ch(2);
  EXPECT_TRUE(ch.trySend(1));
  EXPECT_TRUE(ch.trySend(2));
  EXPECT_FALSE(ch.trySend(3));
  // Taking 1 frees one of the two places, which is what lets 3 in on the second try.
  EXPECT_EQ(ch.recvFor(10ms), 1);
  EXPECT_TRUE(ch.trySend(3));
  ch.close();
  EXPECT_FALSE(ch.trySend(4));
  EXPECT_EQ(ch.recv(), 2);  // queued values drain after close
  EXPECT_EQ(ch.recv(), 3);
  // An empty result from a plain recv means closed and drained, so a receiving loop can end on it.
  EXPECT_EQ(ch.recv(), std::nullopt);
}

TEST(Chan, RecvWakesOnCancelAndOnSend) {
  Chan<int> ch(1);
  auto [ctx, cancel] = withCancel(background());
  // Taken here because gettid inside the helper would name the helper, not the thread that blocks
  // in recv.
  const pid_t receiver = ::gettid();
  std::thread t([&] {
    // The cancel comes once recv waits.
    brindel::testsupport::eventually([&] { return brindel::testsupport::sleepingInKernel(receiver); });
    cancel();
  });
  EXPECT_EQ(ch.recv(ctx), std::nullopt);
  t.join();
  // The cancel ended one recv, not the channel: this one merely times out, and the send below
  // still gets through.
  EXPECT_EQ(ch.recvFor(5ms), std::nullopt);
  std::thread s([&] { ch.send(background(), 7); });
  EXPECT_EQ(ch.recv(), 7);
  s.join();
}

TEST(Wake, CoalescesNotifications) {
  Wake w;
  w.notify();
  w.notify();
  // Two notifies with nobody waiting leave a single wake-up. This wait uses it up, so the next one
  // times out.
  EXPECT_TRUE(w.wait(background(), 1s));
  EXPECT_FALSE(w.wait(background(), 5ms));
  Signal sig;
  EXPECT_FALSE(sig.wait(background(), 1ms));
  sig.fire();
  // Unlike a Wake, a fired Signal is not used up by waiting: fired() holds afterwards.
  EXPECT_TRUE(sig.wait(background(), 1ms));
  EXPECT_TRUE(sig.fired());
}

TEST(TaskGroup, WaitsWithLimitAndNamesWhatRuns) {
  TaskGroup g;
  std::atomic<bool> release{false};
  g.go("slow loop", [&] {
    brindel::testsupport::eventually([&] { return release.load(); });
  });
  g.go("quick", [] {});
  EXPECT_FALSE(g.waitFor(20ms));  // the slow loop runs until it is let go
  // The quick task leaves the names once it has run, however late its thread gets a core.
  std::vector<std::string> names;
  EXPECT_TRUE(brindel::testsupport::eventually([&] {
    names = g.names();
    return names == std::vector<std::string>{"slow loop"};
  })) << names.size() << " names";
  release = true;
  // The same group can be waited on again after a wait that ran out of time.
  EXPECT_TRUE(g.waitFor(5s));
  EXPECT_EQ(g.count(), 0u);
}

TEST(TaskGroup, EscapedExceptionGoesToPanicHandler) {
  std::mutex mu;
  std::string got;
  // The handler may be called from another thread, hence the lock around got.
  setPanicHandler([&](const std::string& task, const std::string& what) {
    std::lock_guard lk(mu);
    got = task + ": " + what;
  });
  TaskGroup g;
  g.go("scanner", [] { throw std::runtime_error("boom"); });
  ASSERT_TRUE(g.waitFor(5s));
  // The handler holds mu and got by reference, so it has to go before they do.
  setPanicHandler(nullptr);
  std::lock_guard lk(mu);
  EXPECT_EQ(got, "scanner: boom");
}

TEST(FakeClock, FiresTimersInOrderWithoutSleeping) {
  FakeClock c;
  std::vector<int> fired;
  auto t1 = c.afterFunc(3s, [&] { fired.push_back(1); });
  auto t2 = c.afterFunc(1s, [&] { fired.push_back(2); });
  auto t3 = c.afterFunc(2s, [&] { fired.push_back(3); });
  // stop returns true for a timer still pending; t1, asked after it fired, gives false.
  EXPECT_TRUE(t3->stop());
  auto start = c.now();
  c.advance(2s);
  EXPECT_EQ(fired, std::vector<int>{2});
  // Counts from the present 2 s, not from the start. At 4 s the old due time of 3 s has passed
  // without a call, and at 5 s the timer fires.
  EXPECT_TRUE(t1->reset(3s));  // now due at 5 s
  c.advance(2s);
  EXPECT_EQ(fired, std::vector<int>{2});
  c.advance(1s);
  EXPECT_EQ(fired, (std::vector<int>{2, 1}));
  EXPECT_EQ(c.now() - start, 5s);
  EXPECT_FALSE(t1->stop());
  EXPECT_EQ(c.pendingTimers(), 0u);
}

// A file's time from stat, any second it may carry: never past the clock's range.
TEST(FileTime, ClampedToTheRangeOfUnixSeconds) {
  using namespace std::chrono;
  struct Case {
    int64_t sec;
    long nsec;
    // The whole seconds and the nanoseconds left over. A time held at the bound loses its
    // fraction, so 999 ns past the range gives 0.
    int64_t wantSec, wantNs;
  } cases[] = {
      {1700000000, 250, 1700000000, 250},
      {0, 0, 0, 0},
      {-5, 0, -5, 0},
      {base::kUnixSecondsBound, 0, base::kUnixSecondsBound, 0},
      {int64_t{1} << 40, 999, base::kUnixSecondsBound, 0},  // after 2262
      {std::numeric_limits<int64_t>::max(), 999999999, base::kUnixSecondsBound, 0},
      {std::numeric_limits<int64_t>::min(), 0, -base::kUnixSecondsBound, 0},
  };
  for (const auto& c : cases) {
    struct timespec t {};
    t.tv_sec = static_cast<time_t>(c.sec);
    t.tv_nsec = c.nsec;
    auto got = base::fromTimespec(t).time_since_epoch();
    // duration_cast cuts towards zero, so a fraction on a negative time would split oddly: -5 s
    // plus 250 ns gives -4 s and -999999750 ns.
    EXPECT_EQ(duration_cast<seconds>(got).count(), c.wantSec) << c.sec;
    EXPECT_EQ((got - duration_cast<seconds>(got)).count(), c.wantNs) << c.sec;
  }
}

TEST(RealClock, TimerFiresAndStops) {
  std::atomic<int> n{0};
  auto t = realClock().afterFunc(5ms, [&] { ++n; });
  // Adds 100 so that a wrong firing shows up in n beside the expected 1.
  auto never = realClock().afterFunc(1h, [&] { n += 100; });
  EXPECT_TRUE(never->stop());
  brindel::testsupport::eventually([&] { return n != 0; });
  EXPECT_EQ(n, 1);
}

// The timer task sleeps until its earliest due time and is woken only for an earlier one.
TEST(RealClock, ATimerDueBeforeThoseWaitingWakesTheTask) {
  std::atomic<int> n{0};
  auto late = realClock().afterFunc(1h, [&] { n += 100; });
  auto later = realClock().afterFunc(2h, [&] { n += 100; });
  // Added last but due first: if the task slept on towards the hour, this timer would not fire in
  // time.
  auto soon = realClock().afterFunc(5ms, [&] { ++n; });
  EXPECT_TRUE(brindel::testsupport::eventually([&] { return n != 0; }));
  EXPECT_EQ(n, 1);
  // True shows that the timer was still pending. Stopping also matters because the callbacks refer
  // to n, which ends with this test.
  EXPECT_TRUE(late->stop());
  EXPECT_TRUE(later->stop());
}

TEST(AtomicFile, ReplacesWholeAndLeavesNoTemporaries) {
  namespace fs = std::filesystem;
  // The process id keeps test runs going on side by side out of each other's directory.
  fs::path dir = fs::temp_directory_path() / ("brindel-atomic-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::path f = dir / "settings.json";
  ASSERT_TRUE(writeFileAtomic(f, "first"));
  // The mode must hold for a file that already exists, so the permissions are checked after this
  // second write.
  ASSERT_TRUE(writeFileAtomic(f, "second, longer", 0600));
  EXPECT_EQ(readFile(f).value(), "second, longer");
  EXPECT_EQ(fs::status(f).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // Anything beyond the one file would be a temporary left behind by a write.
  size_t entries = 0;
  for (auto& e : fs::directory_iterator(dir)) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1u);
  // A missing parent directory is reported as NotFound, not created.
  auto bad = writeFileAtomic(dir / "missing" / "x", "y");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(readFile(dir / "nope").error().kind(), ErrorKind::NotFound);
  fs::remove_all(dir);
}

TEST(Embed, LooksUpByRelativePath) {
  auto& fs = brindel::embedded::testdata();
  EXPECT_EQ(fs.find("a.txt"), "hello\n");
  auto b = fs.find("sub/b.bin");
  ASSERT_TRUE(b);
  // The length is given because the data starts with a zero byte, at which a plain C string would
  // end. The literal is split because the b would otherwise be read as a further hex digit of
  // \x02.
  EXPECT_EQ(*b, std::string_view("\x00\x01\x02" "bin", 6));
  EXPECT_FALSE(fs.find("missing"));
  EXPECT_EQ(fs.list("sub/").size(), 1u);
  EXPECT_EQ(fs.size(), 2u);
}
