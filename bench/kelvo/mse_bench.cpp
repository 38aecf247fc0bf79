// The cost of encryption on peer connections: RC4 on one core, bytes through an RC4
// connection against the plain stream over the same kind of loopback pair in the same run,
// and the time of a whole encrypted handshake (dial, key exchange, 68-byte handshake) against
// a plain dial and 68-byte exchange. Prints its figures; asserts nothing.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

#include "kelvo/btconn.h"
#include "kelvo/logger.h"
#include "kelvo/mse.h"

using namespace kelvo;
using Clock = std::chrono::steady_clock;

namespace {

class Io {
 public:
  Io() : guard_(asio::make_work_guard(io_)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Io() {
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  Executor ex() { return io_.get_executor(); }
  template <class T>
  std::future<T> start(Awaitable<T> a) {
    return asio::co_spawn(asio::make_strand(io_.get_executor()), std::move(a), asio::use_future);
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::pair<netx::ConnPtr, netx::ConnPtr> pair(Io& io, const netx::Net& nx) {
  auto l = *nx.listenTCP("127.0.0.1", 0);
  std::promise<netx::StreamPtr> acc, dialled;
  l->asyncAccept([&](netx::ErrorCode, netx::StreamPtr s) { acc.set_value(s); });
  nx.dial(brindel::base::background(), "tcp4", l->addr().string(),
          [&](Result<netx::StreamPtr> r) { dialled.set_value(*r); });
  auto a = dialled.get_future().get();
  auto b = acc.get_future().get();
  l->close();
  return {netx::withDeadlines(a, io.ex()), netx::withDeadlines(b, io.ex())};
}

Awaitable<bool> pump(netx::Stream& w, size_t total) {
  std::vector<uint8_t> buf(64 << 10, 0x5A);
  for (size_t sent = 0; sent < total; sent += buf.size()) {
    if (co_await netx::writeAll(w, buf)) co_return false;
  }
  co_return true;
}

Awaitable<size_t> drain(netx::Stream& r, size_t total) {
  std::vector<uint8_t> buf(64 << 10);
  size_t got = 0;
  while (got < total) {
    auto [ec, n] = co_await netx::asyncReadSome(r, buf, useAwaitable);
    if (ec) break;
    got += n;
  }
  co_return got;
}

double throughput(Io& io, netx::Stream& w, netx::Stream& r, size_t total) {
  auto t0 = Clock::now();
  auto got = io.start(drain(r, total));
  auto sent = io.start(pump(w, total));
  sent.get();
  got.get();
  return double(total) / (1 << 20) / seconds(Clock::now() - t0);
}

double rc4OneCore() {
  std::vector<uint8_t> buf(1 << 20);
  std::array<uint8_t, 20> key{};
  mse::RC4 c(key, 1024);
  size_t rounds = 256;
  auto t0 = Clock::now();
  for (size_t i = 0; i < rounds; ++i) c.apply(buf);
  return double(rounds) / seconds(Clock::now() - t0);
}

// Mean time of one dial-and-handshake against our own acceptor.
double handshakeMillis(Io& io, const netx::Net& nx, bool encrypted, int n) {
  auto l = *nx.listenTCP("127.0.0.1", 0);
  btconn::InfoHash ih;
  ih.fill(7);
  btconn::PeerID a{}, b{};
  a[0] = 'a', b[0] = 'b';
  auto server = [&]() -> Awaitable<void> {
    for (int i = 0; i < n; ++i) {
      auto [ec, s] = co_await asyncCallback<netx::ErrorCode, netx::StreamPtr>(
          useAwaitable, [&](auto cb) { l->asyncAccept(std::move(cb)); });
      if (ec) co_return;
      auto c = netx::withDeadlines(s, co_await asio::this_coro::executor);
      auto r = co_await btconn::accept(
          c, std::chrono::seconds(10),
          [&](const mse::Hash& h) -> std::optional<btconn::InfoHash> {
            if (h == mse::hashSKey(ih)) return ih;
            return std::nullopt;
          },
          false, [&](const btconn::InfoHash&) -> std::optional<btconn::PeerID> { return b; }, {});
      if (r) r->conn->close();
    }
  };
  auto srv = io.start(server());
  Signal never;
  auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    auto r = io.start(btconn::dial(nx.dial, l->addr(), std::chrono::seconds(5), std::chrono::seconds(10), encrypted,
                                   encrypted, never, {}, ih, a))
                 .get();
    if (!r) {
      std::fprintf(stderr, "handshake failed: %s\n", r.error().message().c_str());
      break;
    }
    r->conn->close();
  }
  double ms = seconds(Clock::now() - t0) * 1000 / n;
  srv.get();
  l->close();
  return ms;
}

}  // namespace

int main() {
  logger::setHandler(std::make_shared<logger::StreamHandler>(stderr, logger::Level::Error));
  Io io;
  auto nx = netx::defaultNet(io.ex());
  const size_t total = size_t(256) << 20;

  std::printf("RC4 on one core: %.0f MB/s\n", rc4OneCore());

  auto [pa, pb] = pair(io, nx);
  double plain = throughput(io, *pa, *pb, total);
  pa->close();
  pb->close();

  auto [ea, eb] = pair(io, nx);
  auto ma = mse::wrapConn(ea), mb = mse::wrapConn(eb);
  btconn::InfoHash sk{};
  auto in = io.start(mb->stream().handshakeIncoming(
      [&](const mse::Hash&) -> std::optional<std::vector<uint8_t>> { return std::vector<uint8_t>(sk.begin(), sk.end()); },
      [](mse::CryptoMethod) { return mse::kRC4; }));
  auto out = io.start(ma->stream().handshakeOutgoing(sk, mse::kRC4, {}));
  if (!out.get() || in.get()) {
    std::fprintf(stderr, "the encrypted handshake failed\n");
    return 1;
  }
  double rc4 = throughput(io, *ma, *mb, total);
  ma->close();
  mb->close();
  std::printf("loopback stream, plain:           %.0f MB/s\n", plain);
  std::printf("loopback stream, RC4 connection:  %.0f MB/s\n", rc4);
  std::printf("RC4 / plain:                      %.2f\n", rc4 / plain);

  const int n = 50;
  double hsPlain = handshakeMillis(io, nx, false, n);
  double hsEnc = handshakeMillis(io, nx, true, n);
  std::printf("plain dial + 68-byte handshake:   %.3f ms\n", hsPlain);
  std::printf("encrypted dial + handshake:       %.3f ms\n", hsEnc);
  std::printf("encrypted / plain:                %.2f\n", hsEnc / hsPlain);
  return 0;
}
