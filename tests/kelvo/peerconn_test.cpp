// The peer connection over loopback pairs, with a scripted peer on the raw end: what the
// reader hands over and what ends it, block reads under the time-out and the bucket, the
// writer's queue (limits, chokes, cancels, blocks served once), uploads read on the disk
// pool unless in memory, keep-alives, and the end.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "kelvo/peerconn.h"
#include "peer_support.h"

namespace {

using namespace kelvotest;
using namespace kelvo;
using kelvo::LogLevel;

std::string describeItem(const kelvo::detail::PeerConnMessage& m) {
  if (auto* u = std::get_if<kelvo::detail::BlockUploaded>(&m)) return "uploaded " + std::to_string(u->length);
  auto& r = std::get<kelvo::detail::Received>(m);
  return std::visit(
      [](auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, kelvo::detail::ReceivedPiece>) {
          return fmt::format("piece {} {} {}", x.message.index, x.message.begin, x.buffer.size());
        } else if constexpr (std::is_same_v<T, kelvo::detail::BitfieldMessage>) {
          return fmt::format("bitfield {}", x.data.size());
        } else if constexpr (std::is_same_v<T, kelvo::detail::ExtensionMessage>) {
          return fmt::format("extension {}", x.extendedMessageID);
        } else if constexpr (std::is_base_of_v<kelvo::detail::RequestMessage, T>) {
          return fmt::format("{} {} {} {}", x.id().string(), x.index, x.begin, x.length);
        } else if constexpr (std::is_base_of_v<kelvo::detail::HaveMessage, T>) {
          return fmt::format("{} {}", x.id().string(), x.index);
        } else if constexpr (std::is_same_v<T, kelvo::detail::PortMessage>) {
          return fmt::format("port {}", x.port);
        } else {
          return x.id().string();
        }
      },
      r);
}

std::string reqBytes(uint32_t i, uint32_t b, uint32_t l) { return be32(i) + be32(b) + be32(l); }

// Fills a block with bytes that tell its offset.
struct PatternSource : kelvo::detail::ByteSource {
  Error readAt(std::span<uint8_t> p, int64_t off) override {
    for (size_t i = 0; i < p.size(); ++i) p[i] = uint8_t(off + int64_t(i));
    return {};
  }
};

// Holds the message-writing task in its first read until opened, so that a queue builds up.
struct GateSource : kelvo::detail::ByteSource {
  std::promise<void> entered;
  std::promise<void> opened;
  std::shared_future<void> open = opened.get_future().share();
  std::atomic<bool> first{true};
  Error readAt(std::span<uint8_t> p, int64_t off) override {
    if (first.exchange(false)) {
      entered.set_value();
      open.wait();
    }
    return PatternSource().readAt(p, off);
  }
};

struct FailingSource : kelvo::detail::ByteSource {
  Error readAt(std::span<uint8_t>, int64_t) override { return Error("disk gone"); }
};

// Keeps the thread of each read, and says whether it holds its bytes in memory.
struct ThreadSource : PatternSource {
  explicit ThreadSource(bool held) : held(held) {}
  const bool held;
  std::mutex mu;
  std::vector<std::thread::id> readers;
  Error readAt(std::span<uint8_t> p, int64_t off) override {
    {
      std::lock_guard lk(mu);
      readers.push_back(std::this_thread::get_id());
    }
    return PatternSource::readAt(p, off);
  }
  bool inMemory(int64_t, size_t) const override { return held; }
  std::vector<std::thread::id> threads() {
    std::lock_guard lk(mu);
    return readers;
  }
};

// Our connection on one end of a loopback pair, the scripted peer on the other.
struct ConnRig {
  IoThreads io{4};
  StreamPair pair = tcpPair(io.ex());
  Raw peer{io.ex(), pair.b};
  std::shared_ptr<KeptLog> log = std::make_shared<KeptLog>();
  std::shared_ptr<kelvo::detail::BufferPool> pool = std::make_shared<kelvo::detail::BufferPool>(16384);
  std::unique_ptr<kelvo::detail::PeerConn> conn;
  std::future<void> running;
  // With collect, a task takes every item as it comes (the writer's reports need a taker).
  std::mutex mu;
  std::vector<std::string> collected;
  std::future<void> collecting;

  // wrap, when given, stands between the connection and our end of the pair.
  explicit ConnRig(kelvo::detail::PeerConnOptions opt = {}, bool collect = false,
                   const std::function<ConnPtr(ConnPtr)>& wrap = {}) {
    pair.a->setDeadline({});
    if (!opt.pool) opt.pool = pool;
    conn = std::make_unique<kelvo::detail::PeerConn>(io.ex(), wrap ? wrap(pair.a) : pair.a,
                                                     std::make_shared<Logger>("peer -> test", log), opt);
    running = asio::co_spawn(asio::make_strand(io.ex()), conn->run(), asio::use_future);
    if (collect) {
      collecting = asio::co_spawn(asio::make_strand(io.ex()), collectAll(this), asio::use_future);
    }
  }
  // A coroutine of its own (not a lambda's) so that nothing it uses dies with a temporary.
  static Awaitable<void> collectAll(ConnRig* rig) {
    while (auto m = co_await rig->conn->messages().recv()) {
      std::lock_guard lk(rig->mu);
      rig->collected.push_back(describeItem(*m));
    }
  }
  ~ConnRig() {
    run(io.ex(), conn->close());
    running.wait();
    if (collecting.valid()) collecting.wait();
  }
  std::optional<std::string> next(std::chrono::milliseconds limit = 5000ms) {
    auto m = recvWithin(io.ex(), conn->messages(), limit);
    if (!m) return std::nullopt;
    return describeItem(*m);
  }
  bool ends(std::chrono::milliseconds limit = 5000ms) { return firesWithin(conn->done(), limit); }
  template <class M>
  void send(M m) {
    run(io.ex(), conn->sendMessage(std::move(m)));
  }
  void upload(kelvo::detail::RequestMessage r, std::shared_ptr<kelvo::detail::ByteSource> src = std::make_shared<PatternSource>()) {
    run(io.ex(), conn->sendPiece(r, std::move(src)));
  }
  std::vector<std::string> uploads() {
    std::lock_guard lk(mu);
    return collected;
  }
};

// The peer's message as the test names it.
std::string namedMessage(const std::string& m) {
  if (m.empty()) return "keep-alive";
  uint8_t id = uint8_t(m[0]);
  if (id == 7) return fmt::format("piece {} {} {}", get32(m, 1), get32(m, 5), m.size() - 9);
  if (m.size() == 13) return fmt::format("{} {} {} {}", kelvo::detail::MessageID(id).string(), get32(m, 1), get32(m, 5), get32(m, 9));
  if (m.size() == 5) return fmt::format("{} {}", kelvo::detail::MessageID(id).string(), get32(m, 1));
  return kelvo::detail::MessageID(id).string();
}

TEST(PeerReader, WhatIsHandedOverAndWhatEndsTheConnection) {
  const std::string block(16384, 'x');
  struct Case {
    std::string name, bytes;
    std::vector<std::string> items;
    bool ends;
    LogLevel level;       // of the line that tells the end (or of the routine line when it goes on)
    std::string line;  // "" when no such line is expected
  } cases[] = {
      {"keep-alive, then have", be32(0) + frameOf(4, be32(5)), {"have 5"}, false, LogLevel::Debug,
       "Received message of type \"keep alive\""},
      {"every fixed-size message", frameOf(0) + frameOf(1) + frameOf(2) + frameOf(3) + frameOf(9, "\x1a\xe1") + frameOf(14) + frameOf(15) +
           frameOf(16, reqBytes(1, 2, 3)) + frameOf(17, be32(4)) + frameOf(8, reqBytes(5, 6, 7)),
       {"choke", "unchoke", "interested", "not interested", "port 6881", "have all", "have none", "reject 1 2 3",
        "allowed fast 4", "cancel 5 6 7"},
       false, LogLevel::Debug, "Received Reject: {Index:1 Begin:2 Length:3}"},
      {"request of 16384", frameOf(6, reqBytes(1, 0, 16384)), {"request 1 0 16384"}, false, LogLevel::Debug, ""},
      {"request of 16385", frameOf(6, reqBytes(1, 0, 16385)), {}, true, LogLevel::Debug,
       "received request message with block size larger than allowed (16385 > 16384)"},
      {"piece of 16384", frameOf(7, be32(2) + be32(16384) + block), {"piece 2 16384 16384"}, false, LogLevel::Debug, ""},
      {"piece of payload 8", frameOf(7, be32(3) + be32(0)), {"piece 3 0 0"}, false, LogLevel::Debug, ""},
      {"piece of 16385", frameOf(7, be32(2) + be32(0) + block + "y"), {}, true, LogLevel::Debug,
       "received piece message with block size larger than allowed (16385 > 16384)"},
      {"piece of payload 5", frameOf(7, "abcde"), {}, true, LogLevel::Debug,
       "received piece message with block size larger than allowed (4294967293 > 16384)"},
      {"suggest and id 21 skipped", frameOf(13, be32(1)) + frameOf(21, "zzzz") + frameOf(4, be32(7)), {"have 7"}, false,
       LogLevel::Debug, "unhandled message type: 21"},
      {"extension handshake", frameOf(20, std::string(1, 0) + "d1:md6:ut_pexi2eee"), {"extension 0"}, false, LogLevel::Debug, ""},
      {"extension id 7", frameOf(20, "\x07" "de"), {}, true, LogLevel::Error, "peer sent invalid extension message id: 7"},
      {"extension not bencode", frameOf(20, "\x01" "dxx"), {}, true, LogLevel::Error, ""},
      {"extension without its id", frameOf(20), {}, true, LogLevel::Debug, ""},
      {"bitfield of the piece count", frameOf(5, std::string(13, '\xff')), {"bitfield 13"}, false, LogLevel::Debug, ""},
      {"bitfield over the piece count", frameOf(5, std::string(14, '\xff')), {}, true, LogLevel::Debug,
       "received bitfield message larger than allowed (14 > 13)"},
      // Only the header is sent: the reader refuses before reading (or allocating) the payload.
      {"extension over 1 MiB", be32((1 << 20) + 2) + char(20), {}, true, LogLevel::Debug,
       "received extension message larger than allowed (1048577 > 1048576)"},
      {"have of the wrong length", frameOf(4, be32(1) + "x"), {}, true, LogLevel::Debug,
       "received have message with invalid length 6"},
      {"choke with a payload", frameOf(0, "x"), {}, true, LogLevel::Debug, "received choke message with invalid length 2"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnRig rig;
    rig.conn->setPieceCount(100);
    ASSERT_TRUE(rig.peer.write(c.bytes));
    for (auto& want : c.items) EXPECT_EQ(rig.next(), want);
    if (c.ends) {
      EXPECT_TRUE(rig.ends());
      EXPECT_EQ(rig.next(100ms), std::nullopt) << "nothing more is handed over";
    } else {
      ASSERT_TRUE(rig.peer.write(frameOf(4, be32(99))));
      EXPECT_EQ(rig.next(), "have 99") << "the connection goes on";
    }
    if (!c.line.empty()) {
      EXPECT_TRUE(rig.log->has(c.level, c.line)) << c.line;
    }
    if (c.level == LogLevel::Error) {
      EXPECT_NE(rig.log->complaints(), "");
    } else {
      EXPECT_EQ(rig.log->complaints(), "") << "only debug lines";
    }
  }
}

TEST(PeerReader, HeaderDeadlineEndsQuietlyAndKeepAlivesHoldItOff) {
  kelvo::detail::PeerConnOptions opt;
  opt.headerTimeout = 300ms;
  ConnRig rig(opt);
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(rig.peer.write(be32(0)));
    std::this_thread::sleep_for(100ms);  // a peer's pace: the limit runs on the real clock
  }
  EXPECT_FALSE(rig.conn->done().fired()) << "600 ms of keep-alives, 100 ms apart";
  EXPECT_TRUE(rig.ends(2000ms));
  EXPECT_EQ(rig.log->complaints(), "");
}

TEST(PeerReader, SlowBlockIsReadWhileItProgressesAndAStalledOneEnds) {
  kelvo::detail::PeerConnOptions opt;
  opt.pieceTimeout = 400ms;
  ConnRig rig(opt);
  std::string head = be32(9 + 16384) + char(7) + be32(1) + be32(0);
  std::string block(16384, 'b');
  ASSERT_TRUE(rig.peer.write(head));
  for (int i = 0; i < 4; ++i) {  // 1 s in all, never 400 ms without a byte
    std::this_thread::sleep_for(250ms);  // a slow peer's pace
    ASSERT_TRUE(rig.peer.write(block.substr(size_t(i) * 4096, 4096)));
  }
  EXPECT_EQ(rig.next(), "piece 1 0 16384");

  ASSERT_TRUE(rig.peer.write(head + block.substr(0, 100)));
  EXPECT_TRUE(rig.ends(2000ms)) << "a stall of a whole piece time-out";
  EXPECT_EQ(rig.log->complaints(), "");
  EXPECT_EQ(rig.pool->idle(), rig.pool->allocated()) << "the unfinished block went back to the pool";
}

TEST(PeerReader, DownloadBucketIsTakenForBlockBytesOnly) {
  kelvo::detail::PeerConnOptions opt;
  opt.downloadBucket = std::make_shared<detail::Bucket>(1, 20000);  // one token a second: no refill to speak of
  ConnRig rig(opt);
  ASSERT_TRUE(rig.peer.write(be32(0) + frameOf(4, be32(1)) + frameOf(2) + frameOf(7, be32(0) + be32(0) + std::string(16384, 'z'))));
  EXPECT_EQ(rig.next(), "have 1");
  EXPECT_EQ(rig.next(), "interested");
  EXPECT_EQ(rig.next(), "piece 0 0 16384");
  EXPECT_EQ(opt.downloadBucket->take(20000 - 16384 - 10), 0ns) << "no more than the block was taken";
  EXPECT_GT(opt.downloadBucket->take(20), 0ns) << "the block was taken";
}

// Counts the reads that ended at their deadline.
class TimeoutsCounted : public WrappedConn {
 public:
  explicit TimeoutsCounted(ConnPtr c, std::shared_ptr<std::atomic<int>> n) : WrappedConn(std::move(c)), n_(std::move(n)) {}
  void asyncReadSome(std::span<uint8_t> buf, IOHandler h) override {
    conn_->asyncReadSome(buf, [n = n_, h = std::move(h)](ErrorCode ec, size_t got) mutable {
      if (ec == asio::error::timed_out) ++*n;
      h(ec, got);
    });
  }

 private:
  std::shared_ptr<std::atomic<int>> n_;
};

TEST(PeerReader, ABlockThatStallsPartWayIsTakenFromTheBucketOnce) {
  kelvo::detail::PeerConnOptions opt;
  opt.pieceTimeout = 500ms;
  opt.downloadBucket = std::make_shared<detail::Bucket>(1, 40000);  // one token a second: no refill to speak of
  auto timeouts = std::make_shared<std::atomic<int>>(0);
  ConnRig rig(opt, false, [&](ConnPtr c) { return std::make_shared<TimeoutsCounted>(std::move(c), timeouts); });
  const std::string block(16384, 'q');
  ASSERT_TRUE(rig.peer.write(be32(9 + 16384) + char(7) + be32(3) + be32(0) + block.substr(0, 6000)));
  // The rest comes once one piece time-out has passed with 6000 bytes in (the read tries again).
  ASSERT_TRUE(eventually([&] { return timeouts->load() >= 1; })) << "the block's read timed out";
  ASSERT_TRUE(rig.peer.write(block.substr(6000)));
  EXPECT_EQ(rig.next(), "piece 3 0 16384");
  EXPECT_EQ(opt.downloadBucket->take(40000 - 16384 - 10), 0ns) << "the block's bytes were taken once";
  EXPECT_GT(opt.downloadBucket->take(20), 0ns) << "the whole block was taken";
}

TEST(PeerReader, TenThousandBlocksReuseAFewBuffers) {
  ConnRig rig;
  // 160 MB take longer than the pair's 10 s deadline on a slow build (a sanitizer's, a loaded
  // machine's): the peer's writes would fail there and the reader wait for the rest. The
  // peer's end waits as long as the reader takes instead, and is closed if the reader stops.
  rig.pair.b->setDeadline({});
  std::string one = frameOf(7, be32(0) + be32(0) + std::string(16384, 'q'));
  std::string batch;
  for (int i = 0; i < 100; ++i) batch += one;
  std::thread writer([&] {
    for (int i = 0; i < 100; ++i)
      if (!rig.peer.write(batch)) break;
  });
  int got = 0;
  while (got < 10000) {
    auto m = recvWithin(rig.io.ex(), rig.conn->messages());
    if (!m) break;
    ++got;  // dropped here: its buffer goes back
  }
  if (got < 10000) rig.pair.b->close();  // ends a write that nobody reads any more
  writer.join();
  EXPECT_EQ(got, 10000) << rig.log->complaints();
  EXPECT_LE(rig.pool->allocated(), 3u);
}

// The reader reads ahead as much as the socket holds: messages cut anywhere across the
// peer's writes (a header split, a block split, several blocks and headers in one read, a
// message longer than the read-ahead) come out whole, in order, with their bytes.
TEST(PeerReader, MessagesCutAnywhereComeOutWholeAndInOrder) {
  ConnRig rig;
  rig.conn->setPieceCount(100);
  auto blockOf = [](int i) {
    std::string b(16384, char('a' + i));
    for (size_t k = 0; k < b.size(); k += 97) b[k] = char(k / 97);
    return b;
  };
  const std::string longValue(40000, 'v');  // longer than the read-ahead
  std::string stream;
  for (int i = 0; i < 10; ++i) {
    stream += frameOf(7, be32(uint32_t(i)) + be32(uint32_t(i) * 16384) + blockOf(i)) + frameOf(4, be32(uint32_t(i)));
    if (i == 4) stream += frameOf(20, std::string(1, 0) + "d1:v40000:" + longValue + "e");
  }
  const size_t cuts[] = {1, 5, 17, 100, 16397, 33000, 4096, 3, 40100};
  std::thread writer([&] {
    for (size_t at = 0, k = 0; at < stream.size(); ++k) {
      const size_t n = std::min(cuts[k % std::size(cuts)], stream.size() - at);
      if (!rig.peer.write(stream.substr(at, n))) break;
      at += n;
    }
  });
  // A failed check leaves the writer blocked on a peer that reads no more: its end closes.
  struct Join {
    std::thread& t;
    ConnRig& rig;
    ~Join() {
      if (!t.joinable()) return;
      rig.pair.b->close();
      t.join();
    }
  } join{writer, rig};
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    auto m = recvWithin(rig.io.ex(), rig.conn->messages());
    ASSERT_TRUE(m);
    auto* piece = std::get_if<kelvo::detail::ReceivedPiece>(&std::get<kelvo::detail::Received>(*m));
    ASSERT_TRUE(piece) << describeItem(*m);
    EXPECT_EQ(piece->message.index, uint32_t(i));
    EXPECT_EQ(piece->message.begin, uint32_t(i) * 16384);
    auto bytes = piece->buffer.data();
    EXPECT_TRUE(std::string(bytes.begin(), bytes.end()) == blockOf(i)) << "the block's bytes";
    EXPECT_EQ(rig.next(), "have " + std::to_string(i));
    if (i == 4) EXPECT_EQ(rig.next(), "extension 0");
  }
  writer.join();
  EXPECT_EQ(rig.log->complaints(), "");
}

TEST(PeerWriter, UploadsBeyondTheQueueLimitAreRejectedWithFastAndDroppedWithout) {
  for (bool fast : {true, false}) {
    SCOPED_TRACE(fast ? "fast" : "no fast");
    kelvo::detail::PeerConnOptions opt;
    opt.maxQueuedRequests = 4;
    opt.fastEnabled = fast;
    ConnRig rig(opt, true);
    auto gate = std::make_shared<GateSource>();
    rig.upload({0, 0, 16}, gate);
    gate->entered.get_future().wait();  // the first is taken: 4 more fit the queue
    for (uint32_t i = 1; i <= 6; ++i) rig.upload({i, 0, 16});
    gate->opened.set_value();
    std::vector<std::string> want{"piece 0 0 16", "piece 1 0 16", "piece 2 0 16", "piece 3 0 16", "piece 4 0 16"};
    if (fast) want.insert(want.end(), {"reject 5 0 16", "reject 6 0 16"});
    for (auto& w : want) EXPECT_EQ(namedMessage(rig.peer.nextMessage().value_or("?")), w);
    rig.upload({7, 0, 16});  // once the queue drained, uploads are queued again
    EXPECT_EQ(namedMessage(rig.peer.nextMessage().value_or("?")), "piece 7 0 16");
    eventually([&] { return rig.uploads().size() == 6; });
    EXPECT_EQ(rig.uploads().back(), "uploaded 16");
  }
}

TEST(PeerWriter, ChokeDropsTheQueuedUploadsAndIsSent) {
  ConnRig rig({}, true);
  auto gate = std::make_shared<GateSource>();
  rig.upload({0, 0, 8}, gate);
  gate->entered.get_future().wait();
  for (uint32_t i = 1; i <= 10; ++i) rig.upload({i, 0, 8});
  rig.send(kelvo::detail::ChokeMessage{});
  rig.send(kelvo::detail::HaveMessage(3));
  gate->opened.set_value();
  EXPECT_EQ(namedMessage(*rig.peer.nextMessage()), "piece 0 0 8") << "already taken: still sent";
  EXPECT_EQ(namedMessage(*rig.peer.nextMessage()), "choke");
  EXPECT_EQ(namedMessage(*rig.peer.nextMessage()), "have 3");
}

TEST(PeerWriter, CancelDropsOnlyAnUploadNotYetTaken) {
  ConnRig rig({}, true);
  auto gate = std::make_shared<GateSource>();
  rig.upload({0, 0, 8}, gate);
  gate->entered.get_future().wait();
  rig.upload({1, 0, 8});
  rig.upload({2, 0, 8});
  run(rig.io.ex(), rig.conn->cancelRequest({0, 0, 8}));  // taken already
  run(rig.io.ex(), rig.conn->cancelRequest({1, 0, 8}));
  run(rig.io.ex(), rig.conn->cancelRequest({2, 0, 9}));  // no such upload
  gate->opened.set_value();
  EXPECT_EQ(namedMessage(*rig.peer.nextMessage()), "piece 0 0 8");
  EXPECT_EQ(namedMessage(*rig.peer.nextMessage()), "piece 2 0 8");
  eventually([&] { return rig.uploads().size() == 2; });
}

TEST(PeerWriter, ABlockIsServedOnceWhileItIsRemembered) {
  for (bool fast : {true, false}) {
    SCOPED_TRACE(fast ? "fast" : "no fast");
    kelvo::detail::PeerConnOptions opt;
    opt.fastEnabled = fast;
    opt.maxQueuedRequests = 2;  // the last 4 served are remembered
    ConnRig rig(opt, true);
    rig.upload({1, 0, 32});
    EXPECT_EQ(namedMessage(*rig.peer.nextMessage()), "piece 1 0 32");
    rig.upload({1, 0, 32});
    rig.send(kelvo::detail::HaveMessage(9));
    if (fast) { EXPECT_EQ(namedMessage(*rig.peer.nextMessage()), "reject 1 0 32"); }
    EXPECT_EQ(namedMessage(*rig.peer.nextMessage()), "have 9");
    for (uint32_t i = 2; i <= 5; ++i) {
      rig.upload({i, 0, 32});
      EXPECT_EQ(namedMessage(*rig.peer.nextMessage()), fmt::format("piece {} 0 32", i));
    }
    rig.upload({1, 0, 32});
    EXPECT_EQ(namedMessage(*rig.peer.nextMessage()), "piece 1 0 32") << "forgotten after 4 others: served again";
  }
}

TEST(PeerWriter, UploadBucketIsTakenForTheWholeMessage) {
  kelvo::detail::PeerConnOptions opt;
  opt.uploadBucket = std::make_shared<detail::Bucket>(1, 20000);
  ConnRig rig(opt, true);
  rig.send(kelvo::detail::InterestedMessage{});
  rig.upload({0, 0, 16384});
  EXPECT_EQ(namedMessage(*rig.peer.nextMessage()), "interested");
  auto m = *rig.peer.nextMessage();
  EXPECT_EQ(namedMessage(m), "piece 0 0 16384");
  EXPECT_EQ(uint8_t(m[9]), 0);
  EXPECT_EQ(uint8_t(m[9 + 300]), uint8_t(300)) << "the block as the source gave it";
  EXPECT_EQ(opt.uploadBucket->take(20000 - 16397 - 10), 0ns);
  EXPECT_GT(opt.uploadBucket->take(20), 0ns) << "13 + 16384 tokens";
  eventually([&] { return rig.uploads() == std::vector<std::string>{"uploaded 16384"}; });
}

TEST(PeerWriter, KeepAlivesAndMessagesLongerThanTheBuffer) {
  kelvo::detail::PeerConnOptions opt;
  opt.keepAlivePeriod = 200ms;
  ConnRig rig(opt, true);
  EXPECT_EQ(rig.peer.message(), "") << "a keep-alive";
  EXPECT_EQ(rig.peer.message(), "") << "and another";

  std::vector<uint8_t> bits(20000, 0xA5);
  rig.send(kelvo::detail::BitfieldMessage(bits));
  kelvo::detail::ExtensionMessage ext;
  ext.extendedMessageID = 1;
  ext.payload = kelvo::detail::ExtensionMetadataMessage{kelvo::detail::kMetadataData, 3, 70000, std::string(30000, 'm')};
  rig.send(std::move(ext));
  auto b = *rig.peer.nextMessage();
  EXPECT_EQ(b.size(), 20001u);
  EXPECT_EQ(b, char(5) + std::string(20000, '\xA5'));
  auto e = *rig.peer.nextMessage();
  ASSERT_GT(e.size(), 30002u);
  kelvo::detail::ExtensionMessage back;
  ASSERT_FALSE(back.unmarshalBinary({reinterpret_cast<const uint8_t*>(e.data()) + 1, e.size() - 1}));
  EXPECT_EQ(std::get<kelvo::detail::ExtensionMetadataMessage>(back.payload).data, std::string(30000, 'm'));
}

// The connection's thread serves other peers too: a block that may wait on the disk is read on
// the disk pool, one in memory where the writer runs; a read failed on the pool ends the
// connection as one on the writing task does.
TEST(PeerWriter, AnUploadNotInMemoryIsReadOnTheDiskPool) {
  kelvo::DiskPool disk(1);
  std::promise<std::thread::id> poolThread;
  asio::post(disk.executor(), [&] { poolThread.set_value(std::this_thread::get_id()); });
  const std::thread::id onPool = poolThread.get_future().get();
  kelvo::detail::PeerConnOptions opt;
  opt.disk = &disk;
  ConnRig rig(opt, true);
  auto cold = std::make_shared<ThreadSource>(false), warm = std::make_shared<ThreadSource>(true);
  rig.upload({0, 0, 16384}, cold);
  rig.upload({1, 100, 32}, warm);
  auto m = *rig.peer.nextMessage();
  EXPECT_EQ(namedMessage(m), "piece 0 0 16384");
  EXPECT_EQ(uint8_t(m[9 + 300]), uint8_t(300)) << "the block as the source gave it";
  m = *rig.peer.nextMessage();
  EXPECT_EQ(namedMessage(m), "piece 1 100 32");
  EXPECT_EQ(uint8_t(m[9 + 7]), uint8_t(107));
  EXPECT_EQ(cold->threads(), std::vector<std::thread::id>{onPool});
  ASSERT_EQ(warm->threads().size(), 1u);
  EXPECT_NE(warm->threads()[0], onPool);
  rig.upload({2, 0, 8}, std::make_shared<FailingSource>());
  EXPECT_TRUE(rig.ends());
  EXPECT_TRUE(rig.log->has(LogLevel::Error, "cannot serialize message [piece]: disk gone"));
}

TEST(PeerWriter, SerializationFailureEndsTheConnection) {
  ConnRig rig({}, true);
  rig.upload({0, 0, 8}, std::make_shared<FailingSource>());
  EXPECT_TRUE(rig.ends());
  EXPECT_TRUE(rig.log->has(LogLevel::Error, "cannot serialize message [piece]: disk gone"));
  EXPECT_EQ(rig.peer.message(), std::nullopt) << "the peer sees the end";
  rig.send(kelvo::detail::HaveMessage(1));  // after the end: returns at once
}

TEST(PeerConn, CloseEndsInOrderAndGivesUnclaimedBlocksBack) {
  ConnRig rig;
  ASSERT_TRUE(rig.peer.write(frameOf(7, be32(0) + be32(0) + std::string(100, 'a'))));
  eventually([&] { return rig.pool->allocated() == 1; });
  run(rig.io.ex(), rig.conn->close());
  EXPECT_TRUE(rig.conn->done().fired());
  EXPECT_TRUE(rig.conn->messages().closed());
  EXPECT_EQ(rig.pool->idle(), 1u) << "the block nobody took is back in the pool";
  EXPECT_EQ(rig.peer.message(), std::nullopt);
  EXPECT_EQ(rig.log->complaints(), "");
}

TEST(PeerConn, PeerHangingUpEndsItWithoutAComplaint) {
  ConnRig rig;
  EXPECT_EQ(rig.conn->string(), rig.pair.b->localAddr().string());
  EXPECT_EQ(rig.conn->ip(), "127.0.0.1");
  rig.pair.b->close();
  EXPECT_TRUE(rig.ends());
  EXPECT_EQ(rig.next(100ms), std::nullopt);
  EXPECT_EQ(rig.log->complaints(), "");
}

}  // namespace
