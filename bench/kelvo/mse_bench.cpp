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
#include "bench_support.h"

using namespace kelvo;
using Clock = std::chrono::steady_clock;

namespace {

using kelvobench::Io;
using kelvobench::pair;
using kelvobench::seconds;


// Writes whole 64 KiB buffers, so a total that isn't a multiple of that is rounded up; 256 MiB is
// exactly 4096 writes. Returns false at the first failed write.
Awaitable<bool> pump(kelvo::Stream& w, size_t total) {
  std::vector<uint8_t> buf(64 << 10, 0x5A);
  for (size_t sent = 0; sent < total; sent += buf.size()) {
    if (co_await kelvo::writeAll(w, buf)) co_return false;
  }
  co_return true;
}

// One read may bring less than the buffer holds, so the bytes are counted rather than the reads.
// An error or the end of the stream stops it early with the count so far.
Awaitable<size_t> drain(kelvo::Stream& r, size_t total) {
  std::vector<uint8_t> buf(64 << 10);
  size_t got = 0;
  while (got < total) {
    auto [ec, n] = co_await kelvo::asyncReadSome(r, buf, useAwaitable);
    if (ec) break;
    got += n;
  }
  co_return got;
}

double throughput(Io& io, kelvo::Stream& w, kelvo::Stream& r, size_t total) {
  auto t0 = Clock::now();
  auto got = io.start(drain(r, total));
  auto sent = io.start(pump(w, total));
  sent.get();
  got.get();
  return double(total) / (1 << 20) / seconds(Clock::now() - t0);
}

// Each round runs the cipher in place over 1 MiB, so rounds per second is also MiB per second: 256
// rounds in 0.25 s give 1024.
double rc4OneCore() {
  std::vector<uint8_t> buf(1 << 20);
  std::array<uint8_t, 20> key{};
  kelvo::detail::RC4 c(key, 1024);
  size_t rounds = 256;
  auto t0 = Clock::now();
  for (size_t i = 0; i < rounds; ++i) c.apply(buf);
  return double(rounds) / seconds(Clock::now() - t0);
}

// Mean time of one dial-and-handshake against our own acceptor.
double handshakeMillis(Io& io, const kelvo::Net& nx, bool encrypted, int n) {
  auto l = *nx.listenTCP("127.0.0.1", 0);
  kelvo::detail::InfoHash ih;
  ih.fill(7);
  kelvo::detail::PeerID a{}, b{};
  a[0] = 'a', b[0] = 'b';
  auto server = [&]() -> Awaitable<void> {
    // Accepts one connection for each of the n dials below and finishes its handshake before
    // taking the next.
    for (int i = 0; i < n; ++i) {
      auto [ec, s] = co_await asyncCallback<kelvo::ErrorCode, kelvo::StreamPtr>(
          useAwaitable, [&](auto cb) { l->asyncAccept(std::move(cb)); });
      if (ec) co_return;
      auto c = kelvo::withDeadlines(s, co_await asio::this_coro::executor);
      auto r = co_await kelvo::detail::acceptHandshake(
          c, std::chrono::seconds(10),
          [&](const kelvo::detail::SKeyHash& h) -> std::optional<kelvo::detail::InfoHash> {
            // An encrypted caller sends only a hash of the key, so the acceptor has to find the
            // torrent whose hash matches; here there is just one to compare with.
            if (h == kelvo::detail::hashSKey(ih)) return ih;
            return std::nullopt;
          },
          false, [&](const kelvo::detail::InfoHash&) -> std::optional<kelvo::detail::PeerID> { return b; }, {});
      if (r) r->conn->close();
    }
  };
  // The coroutine reaches its captures through the server object, which therefore has to live
  // until srv.get() returns.
  auto srv = io.start(server());
  Signal never;
  auto t0 = Clock::now();
  // Each dial is waited for before the next starts, so the result is the mean time of handshakes
  // made one by one, with no overlap.
  for (int i = 0; i < n; ++i) {
    auto r = io.start(kelvo::detail::dialHandshake(nx.dial, l->addr(), std::chrono::seconds(5), std::chrono::seconds(10), encrypted,
                                   encrypted, never, {}, ih, a))
                 .get();
    if (!r) {
      std::fprintf(stderr, "handshake failed: %s\n", r.error().message().c_str());
      break;
    }
    r->conn->close();
  }
  // Seconds for the whole loop to milliseconds for each: 0.1 s over 50 handshakes is 2 ms.
  double ms = seconds(Clock::now() - t0) * 1000 / n;
  srv.get();
  l->close();
  return ms;
}

}  // namespace

int main() {
  setLogHandler(std::make_shared<StreamHandler>(stderr, LogLevel::Error));
  Io io;
  auto nx = kelvo::defaultNet(io.ex());
  const size_t total = size_t(256) << 20;

  std::printf("RC4 on one core: %.0f MB/s\n", rc4OneCore());

  auto [pa, pb] = pair(io, nx);
  double plain = throughput(io, *pa, *pb, total);
  pa->close();
  pb->close();

  // A new pair, so the RC4 run starts on a connection that has carried nothing yet.
  auto [ea, eb] = pair(io, nx);
  auto ma = kelvo::detail::wrapMseConn(ea), mb = kelvo::detail::wrapMseConn(eb);
  kelvo::detail::InfoHash sk{};
  // Both sides are started before either is waited for, because each needs the other's bytes to go
  // on.
  auto in = io.start(mb->stream().handshakeIncoming(
      [&](const kelvo::detail::SKeyHash&) -> std::optional<std::vector<uint8_t>> { return std::vector<uint8_t>(sk.begin(), sk.end()); },
      [](kelvo::detail::CryptoMethod) { return kelvo::detail::kRC4; }));
  auto out = io.start(ma->stream().handshakeOutgoing(sk, kelvo::detail::kRC4, {}));
  // The two results read in opposite ways: the outgoing one is true on success, the incoming one
  // is an error and true on failure.
  if (!out.get() || in.get()) {
    std::fprintf(stderr, "the encrypted handshake failed\n");
    return 1;
  }
  // The same total and the same functions as in the plain run, so the two figures differ by the
  // cost of the wrapped connection.
  double rc4 = throughput(io, *ma, *mb, total);
  ma->close();
  mb->close();
  std::printf("loopback stream, plain:           %.0f MB/s\n", plain);
  std::printf("loopback stream, RC4 connection:  %.0f MB/s\n", rc4);
  // Below 1 means that RC4 is slower: 400 against 800 MB/s prints 0.50.
  std::printf("RC4 / plain:                      %.2f\n", rc4 / plain);

  const int n = 50;
  double hsPlain = handshakeMillis(io, nx, false, n);
  double hsEnc = handshakeMillis(io, nx, true, n);
  std::printf("plain dial + 68-byte handshake:   %.3f ms\n", hsPlain);
  std::printf("encrypted dial + handshake:       %.3f ms\n", hsEnc);
  // This ratio compares times, not rates, so here it is a value above 1 that means encryption
  // costs more: 3 ms against 1.5 ms prints 2.00.
  std::printf("encrypted / plain:                %.2f\n", hsEnc / hsPlain);
  return 0;
}
