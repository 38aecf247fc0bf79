// Pieces the engine's benchmark drivers share: an io_context served by a few threads and a
// connected loopback pair with deadlines.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "kelvo/netx.h"

namespace kelvobench {

using namespace kelvo;
using Clock = std::chrono::steady_clock;

class Io {
 public:
  // The work guard exists before the first thread calls run(), which would otherwise return at
  // once for want of work.
  explicit Io(int threads = 2) : guard_(asio::make_work_guard(io_)) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // stop() abandons work still queued, so wait for the futures from start() before the Io goes.
  ~Io() {
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  Executor ex() { return io_.get_executor(); }
  template <class T>
  std::future<T> start(Awaitable<T> a) {
    // A strand of its own keeps one coroutine's steps from overlapping, though several threads run
    // the context.
    return asio::co_spawn(asio::make_strand(io_.get_executor()), std::move(a), asio::use_future);
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::pair<kelvo::ConnPtr, kelvo::ConnPtr> pair(Io& io, const kelvo::Net& nx) {
  // Port 0 lets the kernel pick a free port; the dial below reads it back from addr().
  auto l = *nx.listenTCP("127.0.0.1", 0);
  std::promise<kelvo::StreamPtr> acc, dialled;
  l->asyncAccept([&](kelvo::ErrorCode, kelvo::StreamPtr s) { acc.set_value(s); });
  nx.dial(brindel::base::background(), "tcp4", l->addr().string(),
          [&](Result<kelvo::StreamPtr> r) { dialled.set_value(*r); });
  // The callbacks write to promises on this stack, so both must have run before the function
  // returns. Call it from outside the io threads, which have to stay free to run them.
  auto a = dialled.get_future().get();
  auto b = acc.get_future().get();
  l->close();
  return {kelvo::withDeadlines(a, io.ex()), kelvo::withDeadlines(b, io.ex())};
}

}  // namespace kelvobench
