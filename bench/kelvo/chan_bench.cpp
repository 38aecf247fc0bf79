// The cost of a hand-over between tasks through the engine's channels: one sender and one
// receiver on strands of their own over a channel of capacity 0, and a three-task line
// whose middle task waits in a Select on its input and a stop signal (as a connection's
// task does). Prints microseconds per item for the io_context's thread count given as the
// first argument (4 unless given); asserts nothing.
#include <cstdio>
#include <cstdlib>

#include "bench_support.h"
#include "kelvo/chan.h"

using namespace kelvo;

namespace {

constexpr int kItems = 200000;

Awaitable<void> sendAll(Chan<int>& c) {
  for (int i = 0; i < kItems; ++i) co_await c.send(i);
  c.close();
}

Awaitable<void> takeAll(Chan<int>& c) {
  for (;;) {
    std::optional<int> v = co_await c.recv();
    if (!v) break;
  }
}

Awaitable<void> passOn(Chan<int>& in, Chan<int>& out, Signal& stop) {
  for (;;) {
    Select sel;
    std::optional<int> v;
    sel.recv(in, &v);
    sel.signal(stop);
    if (co_await sel.wait() != 0 || !v) break;
    co_await out.send(*v, &stop);
  }
  out.close();
}

}  // namespace

int main(int argc, char** argv) {
  const int threads = argc > 1 ? std::max(1, std::atoi(argv[1])) : 4;
  kelvobench::Io io(threads);
  for (int round = 0; round < 3; ++round) {
    Chan<int> c;
    auto t0 = kelvobench::Clock::now();
    auto s = io.start(sendAll(c));
    auto r = io.start(takeAll(c));
    s.wait(), r.wait();
    std::printf("io threads %d: %.2f us per hand-over\n", threads,
                kelvobench::seconds(kelvobench::Clock::now() - t0) / kItems * 1e6);
  }
  for (int round = 0; round < 3; ++round) {
    Chan<int> a, b;
    Signal stop;
    auto t0 = kelvobench::Clock::now();
    auto s = io.start(sendAll(a));
    auto m = io.start(passOn(a, b, stop));
    auto r = io.start(takeAll(b));
    s.wait(), m.wait(), r.wait();
    std::printf("io threads %d: %.2f us per item through three tasks\n", threads,
                kelvobench::seconds(kelvobench::Clock::now() - t0) / kItems * 1e6);
  }
  return 0;
}
