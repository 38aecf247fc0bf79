// The peer connection's figures: 16 KiB blocks per second from one connection's writer to
// another's reader over a loopback pair, against the same bytes written and read raw over
// the same kind of pair in the same run; and the memory of connected, idle peers (resident
// size grown by 200 of them over loopback pairs). Prints its figures; asserts nothing.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <thread>

#include "kelvo/logger.h"
#include "kelvo/peer.h"
#include "bench_support.h"

using namespace kelvo;
using Clock = std::chrono::steady_clock;
using kelvobench::Io;
using kelvobench::pair;
using kelvobench::seconds;

namespace {

struct Zeros : kelvo::detail::ByteSource {
  Error readAt(std::span<uint8_t>, int64_t) override { return {}; }
};

constexpr int kBlocks = 40000;  // 640 MiB
constexpr uint32_t kBlock = 16384;

// Raw: the same 16397-byte messages written whole and read back in 16397-byte reads.
double rawBlocksPerSecond(Io& io, const kelvo::Net& nx) {
  auto [a, b] = pair(io, nx);
  auto t0 = Clock::now();
  auto writer = io.start([](kelvo::ConnPtr c) -> Awaitable<void> {
    std::vector<uint8_t> msg(13 + kBlock);
    for (int i = 0; i < kBlocks; ++i) {
      if (co_await kelvo::writeAll(*c, msg)) co_return;
    }
  }(a));
  auto reader = io.start([](kelvo::ConnPtr c) -> Awaitable<void> {
    std::vector<uint8_t> msg(13 + kBlock);
    for (int i = 0; i < kBlocks; ++i) {
      if (co_await kelvo::readFull(*c, msg)) co_return;
    }
  }(b));
  writer.wait();
  reader.wait();
  double s = seconds(Clock::now() - t0);
  a->close();
  b->close();
  return kBlocks / s;
}

Awaitable<void> drain(kelvo::detail::PeerConn* c, int* pieces) {
  while (auto m = co_await c->messages().recv()) {
    if (auto* r = std::get_if<kelvo::detail::Received>(&*m); r && std::holds_alternative<kelvo::detail::ReceivedPiece>(*r)) {
      ++*pieces;
    }
  }
}

Awaitable<void> upload(kelvo::detail::PeerConn* c) {
  auto src = std::make_shared<Zeros>();
  for (int i = 0; i < kBlocks; ++i) co_await c->sendPiece(kelvo::detail::RequestMessage(uint32_t(i / 16), uint32_t(i % 16) * kBlock, kBlock), src);
}

double connBlocksPerSecond(Io& io, const kelvo::Net& nx) {
  auto [a, b] = pair(io, nx);
  auto log = makeLogger("bench");
  log->setLevel(LogLevel::Error);
  kelvo::detail::PeerConnOptions opt;
  opt.maxQueuedRequests = kBlocks;
  opt.pool = std::make_shared<kelvo::detail::BufferPool>(kBlock);
  kelvo::detail::PeerConn sender(io.ex(), a, log, opt), receiver(io.ex(), b, log, opt);
  auto s = io.start(sender.run());
  auto r = io.start(receiver.run());
  int uploadsSeen = 0, pieces = 0;
  auto t0 = Clock::now();
  auto ds = io.start(drain(&sender, &uploadsSeen));
  auto dr = io.start(drain(&receiver, &pieces));
  auto up = io.start(upload(&sender));
  up.wait();
  while (pieces < kBlocks) std::this_thread::sleep_for(std::chrono::microseconds(200));
  double secs = seconds(Clock::now() - t0);
  io.start(sender.close()).wait();
  io.start(receiver.close()).wait();
  s.wait(), r.wait(), ds.wait(), dr.wait();
  std::printf("  (receiver's pool made %llu blocks for %d received)\n", (unsigned long long)opt.pool->allocated(), pieces);
  return kBlocks / secs;
}

long rssBytes() {
  std::ifstream in("/proc/self/statm");
  long size = 0, resident = 0;
  in >> size >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

}  // namespace

// The io_context's thread count is the first argument (4 unless given).
int main(int argc, char** argv) {
  int threads = argc > 1 ? std::max(1, std::atoi(argv[1])) : 4;
  std::printf("io threads: %d\n", threads);
  Io io(threads);
  auto nx = kelvo::defaultNet(io.ex());
  // Warm up both paths once, then measure each twice, interleaved.
  rawBlocksPerSecond(io, nx);
  connBlocksPerSecond(io, nx);
  double raw = 0, conn = 0;
  for (int i = 0; i < 2; ++i) {
    raw += rawBlocksPerSecond(io, nx);
    conn += connBlocksPerSecond(io, nx);
  }
  raw /= 2, conn /= 2;
  std::printf("16 KiB blocks/s: raw %.0f, through Conn %.0f, ratio %.2f\n", raw, conn, conn / raw);

  // 200 idle peers, each on one end of a loopback pair (the other end stays raw and idle).
  constexpr int kPeers = 200;
  auto pool = std::make_shared<kelvo::detail::BufferPool>(kBlock);
  detail::MeterTicker ticker(false);
  std::vector<kelvo::ConnPtr> others;
  std::vector<std::pair<kelvo::ConnPtr, kelvo::ConnPtr>> pairs;
  for (int i = 0; i < kPeers; ++i) pairs.push_back(pair(io, nx));  // sockets first: the kernel's, not ours
  long before = rssBytes();
  std::vector<std::shared_ptr<kelvo::detail::Peer>> peers;
  struct Chans {
    Chan<kelvo::detail::PeerMessage> m;
    Chan<kelvo::detail::PeerPieceMessage> p;
    Chan<std::shared_ptr<kelvo::detail::Peer>> s, d;
  };
  std::vector<std::unique_ptr<Chans>> chans;
  std::vector<std::future<void>> runs;
  kelvo::detail::PeerID id{};
  kelvo::detail::Extensions ext{0, 0, 0, 0, 0, 0x10, 0, 0x05};
  for (auto& [a, b] : pairs) {
    kelvo::detail::PeerConfig cfg;
    cfg.pool = pool;
    cfg.ticker = &ticker;
    auto p = kelvo::detail::Peer::makeNew(io.ex(), a, kelvo::detail::AddrSource::kTracker, kelvo::detail::kRC4, id, ext, cfg);
    p->logger()->setLevel(LogLevel::Error);
    auto c = std::make_unique<Chans>();
    runs.push_back(io.start(p->run(c->m, c->p, c->s, c->d)));
    peers.push_back(p);
    chans.push_back(std::move(c));
    others.push_back(b);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  long after = rssBytes();
  std::printf("idle peers: %d, resident growth %ld KiB, %ld bytes per peer\n", kPeers, (after - before) / 1024,
              (after - before) / kPeers);
  for (auto& p : peers) io.start(p->close()).wait();
  for (auto& r : runs) r.wait();
  return 0;
}
