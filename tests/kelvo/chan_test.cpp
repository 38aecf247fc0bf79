// Hand-over queues and stream deadlines, the ground of every engine task.
#include <gtest/gtest.h>

#include <thread>

#include "kelvo/chan.h"
#include "wire_support.h"

namespace {

using namespace kelvotest;
using namespace kelvo;

template <class T>
std::future<T> start(Executor ex, Awaitable<T> a) {
  return asio::co_spawn(asio::make_strand(ex), std::move(a), asio::use_future);
}

TEST(Chan, UnbufferedSendWaitsForTheReceiver) {
  IoThreads io;
  Chan<int> ch;
  auto sent = start(io.ex(), ch.send(7));
  EXPECT_EQ(sent.wait_for(50ms), std::future_status::timeout) << "nobody took it yet";
  EXPECT_EQ(run(io.ex(), ch.recv()), std::optional<int>(7));
  EXPECT_TRUE(sent.get());
  EXPECT_FALSE(ch.trySend(1)) << "no receiver, no room";
  // A receiver waiting first.
  auto got = start(io.ex(), ch.recv());
  ASSERT_TRUE(eventually([&] { return ch.trySend(8); }));
  EXPECT_EQ(got.get(), std::optional<int>(8));
}

TEST(Chan, BufferedQueuesAndCloseDrains) {
  IoThreads io;
  Chan<std::string> ch(2);
  EXPECT_TRUE(run(io.ex(), ch.send("a")));
  EXPECT_TRUE(ch.trySend("b"));
  EXPECT_FALSE(ch.trySend("c"));
  auto third = start(io.ex(), ch.send("c"));
  EXPECT_EQ(third.wait_for(30ms), std::future_status::timeout);
  EXPECT_EQ(ch.tryRecv(), std::optional<std::string>("a"));
  EXPECT_TRUE(third.get()) << "a place freed lets the waiting sender in";
  ch.close();
  EXPECT_FALSE(run(io.ex(), ch.send("d")));
  EXPECT_EQ(run(io.ex(), ch.recv()), std::optional<std::string>("b"));
  EXPECT_EQ(run(io.ex(), ch.recv()), std::optional<std::string>("c"));
  EXPECT_EQ(run(io.ex(), ch.recv()), std::nullopt);
}

TEST(Chan, SendAndReceiveGiveWayToASignal) {
  IoThreads io;
  Chan<int> ch;
  Signal stop;
  auto sent = start(io.ex(), ch.send(1, &stop));
  Chan<int> other;
  auto got = start(io.ex(), other.recv(&stop));
  stop.fire();
  EXPECT_FALSE(sent.get());
  EXPECT_EQ(got.get(), std::nullopt);
  EXPECT_FALSE(ch.tryRecv()) << "the item given up is not left behind";
  EXPECT_FALSE(run(io.ex(), ch.send(2, &stop))) << "a signal fired before gives way at once";
  // A waiting closer: a sender blocked on a closed channel gets false.
  Chan<int> c2;
  auto blocked = start(io.ex(), c2.send(3));
  ASSERT_TRUE(eventually([&] { return c2.sendersWaiting() == 1; }));  // the close comes while the send waits
  c2.close();
  EXPECT_FALSE(blocked.get());
}

TEST(Select, FirstOfSeveral) {
  IoThreads io(4);
  Chan<int> a, b;
  Chan<std::string> c(1);
  Signal s;
  auto waiter = [&]() -> Awaitable<std::string> {
    std::optional<int> va, vb;
    std::optional<std::string> vc;
    Select sel;
    sel.recv(a, &va);
    sel.recv(b, &vb);
    sel.recv(c, &vc);
    sel.signal(s);
    size_t i = co_await sel.wait();
    if (i == 0) co_return "a" + std::to_string(*va);
    if (i == 1) co_return "b" + std::to_string(*vb);
    if (i == 2) co_return "c" + *vc;
    co_return "signal";
  };
  auto w = start(io.ex(), waiter());
  ASSERT_TRUE(eventually([&] { return b.trySend(5); }));
  EXPECT_EQ(w.get(), "b5");
  EXPECT_FALSE(a.trySend(1)) << "the other cases were withdrawn";
  ASSERT_TRUE(c.trySend("x"));
  EXPECT_EQ(run(io.ex(), waiter()), "cx") << "a case ready at once";
  s.fire();
  EXPECT_EQ(run(io.ex(), waiter()), "signal");

  // Many senders and receivers on many strands: every item arrives exactly once.
  Chan<int> q;
  std::vector<std::future<bool>> senders;
  for (int i = 0; i < 200; ++i) senders.push_back(start(io.ex(), q.send(i)));
  std::set<int> seen;
  for (int i = 0; i < 200; ++i) seen.insert(*run(io.ex(), q.recv()));
  for (auto& f : senders) EXPECT_TRUE(f.get());
  EXPECT_EQ(seen.size(), 200u);
}

// A fired signal reaches a waiting task through the task's own io_context only. Here this
// thread alone runs the context: firing, then running what is ready, resumes the task with no
// other thread involved, every time. (A hop through a thread outside the context left that
// thread holding the context's executor after the task had ended, when the context could be
// gone; it raced with this thread and lost now and then, hence the rounds.)
TEST(Select, FiredSignalResumesTheWaitThroughItsOwnContext) {
  for (int round = 0; round < 200; ++round) {
    asio::io_context io;
    Chan<int> ch;
    Signal stop;
    auto got = asio::co_spawn(io, ch.recv(&stop), asio::use_future);
    io.poll();
    ASSERT_EQ(got.wait_for(0s), std::future_status::timeout) << "the wait is armed";
    stop.fire();
    io.poll();
    ASSERT_EQ(got.wait_for(0s), std::future_status::ready) << "round " << round;
    EXPECT_EQ(got.get(), std::nullopt);
  }
}

TEST(Deadline, PassedDeadlineEndsTheReadAndLeavesTheStreamUsable) {
  IoThreads io;
  auto p = tcpPair(io.ex());
  std::array<uint8_t, 4> buf;
  auto read = [&]() -> Awaitable<std::string> {
    auto e = co_await kelvo::readFull(*p.a, buf);
    co_return e ? e.message() : str(buf);
  };
  p.a->setReadDeadline(std::chrono::steady_clock::now() + 100ms);
  auto t0 = std::chrono::steady_clock::now();
  auto r = run(io.ex(), read());
  EXPECT_TRUE(r.ends_with(": i/o timeout")) << r;
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 90ms);
  EXPECT_TRUE(run(io.ex(), read()).ends_with("i/o timeout")) << "fails at once until moved";
  // A write is not touched by the read's deadline; a moved deadline reads again.
  EXPECT_TRUE(run(io.ex(), writeStr(*p.a, sv("ping"))));
  p.a->setReadDeadline({});
  auto pending = start(io.ex(), read());
  EXPECT_TRUE(run(io.ex(), writeStr(*p.b, sv("pong"))));
  EXPECT_EQ(pending.get(), "pong");
  std::array<uint8_t, 4> got;
  EXPECT_FALSE(run(io.ex(), kelvo::readFull(*p.b, got)));
  EXPECT_EQ(str(got), "ping");
  p.b->setDeadline(std::chrono::steady_clock::now() - 1ms);
  EXPECT_TRUE(run(io.ex(), kelvo::readFull(*p.b, got)).timeout()) << "a deadline already passed";
}

// Deadlines moved while a timer waits: a later one holds the read open past the first time
// (the timer waits again for the rest), an earlier one ends the read at the earlier time.
TEST(Deadline, MovedDeadlinesAreTheOnesThatCount) {
  IoThreads io;
  auto p = tcpPair(io.ex());
  std::array<uint8_t, 4> buf;
  auto read = [&]() -> Awaitable<std::string> {
    auto e = co_await kelvo::readFull(*p.a, buf);
    co_return e ? e.message() : str(buf);
  };
  p.a->setReadDeadline(std::chrono::steady_clock::now() + 30ms);
  p.a->setReadDeadline(std::chrono::steady_clock::now() + 20s);
  auto pending = start(io.ex(), read());
  std::this_thread::sleep_for(150ms);  // well past the first deadline
  EXPECT_TRUE(run(io.ex(), writeStr(*p.b, sv("late"))));
  EXPECT_EQ(pending.get(), "late");

  p.a->setReadDeadline(std::chrono::steady_clock::now() + 20s);
  p.a->setReadDeadline(std::chrono::steady_clock::now() + 50ms);
  EXPECT_TRUE(run(io.ex(), read()).ends_with(": i/o timeout")) << "the earlier deadline ends the read";
}

}  // namespace
