/*
 * Drives the piece and metadata downloaders by hand against fake peers that only record what they
 * are asked for. A test calls requestBlocks with a queue length, feeds blocks in through gotBlock,
 * and reads the downloader's state and the peer's record. For pieces, chokes, rejects, cancels and
 * repeated requests are played in between. An Error that converts to false means the block was
 * accepted.
 */
#include <gtest/gtest.h>

#include <memory>
#include <numeric>
#include <tuple>
#include <vector>

#include "kelvo/infodownloader.h"
#include "kelvo/piecedownloader.h"
#include <boost/asio/strand.hpp>

#include "support.h"

namespace {

using kelvo::Awaitable;
using kelvo::detail::PieceDownloader;
using Req = std::tuple<uint32_t, uint32_t, uint32_t>;

// Records each request and cancel in call order and completes at once. Nothing is answered by
// itself, so blocks arrive only when a test calls gotBlock.
struct BlockFakePeer : kelvo::detail::DownloaderPeer {
  Awaitable<void> cancelPiece(uint32_t i, uint32_t b, uint32_t l) override {
    cancels.emplace_back(i, b, l);
    co_return;
  }
  bool enabledFast() const override { return fast; }
  Awaitable<void> requestPiece(uint32_t i, uint32_t b, uint32_t l) override {
    requests.emplace_back(i, b, l);
    co_return;
  }
  bool fast = false;
  std::vector<Req> requests, cancels;
};

// Counts up from seed and wraps at 256, so blocks made with different seeds differ from their
// first byte on.
std::vector<uint8_t> bytes(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  std::iota(v.begin(), v.end(), seed);
  return v;
}

class PieceDownloaderTest : public ::testing::Test {
 protected:
  // The pool's 65536 bytes leave room for the 40000-byte piece, which is cut into two blocks of
  // 16384 and a last one of 7232.
  PieceDownloaderTest() : pool(65536) {
    piece.index = 7;
    piece.length = 40000;
    piece.data.sections.push_back({nullptr, 0, 40000, "a", false});
  }
  // The downloader gets plain pointers to the fixture's piece and peer, so it must not outlive the
  // test.
  std::unique_ptr<PieceDownloader> make(bool allowedFast = false) {
    return std::make_unique<PieceDownloader>(&piece, &peer, allowedFast, pool.get(piece.length));
  }
  // Blocks until the coroutine has ended, so the peer's record can be read straight afterwards.
  void request(PieceDownloader& d, int n) { kelvotest::run(io.ex(), d.requestBlocks(n)); }

  kelvotest::IoThreads io{1};
  kelvo::detail::BufferPool pool;
  kelvo::detail::Piece piece;
  BlockFakePeer peer;
};

TEST_F(PieceDownloaderTest, RequestsBlocksInOrderUpToTheQueueLength) {
  auto d = make();
  EXPECT_EQ(d->blocks(), (std::map<uint32_t, uint32_t>{{0, 16384}, {16384, 16384}, {32768, 7232}}));
  // The number is the limit on pending blocks, not a count to add. That is why the same call again
  // sends nothing, while after one block has arrived it sends exactly one more.
  request(*d, 2);
  EXPECT_EQ(peer.requests, (std::vector<Req>{{7, 0, 16384}, {7, 16384, 16384}}));
  request(*d, 2);  // two pending already
  EXPECT_EQ(peer.requests.size(), 2u);

  auto a = bytes(16384, 1), b = bytes(16384, 2), c = bytes(7232, 3);
  // The second block comes first, to show that data is placed by its offset and not by order of
  // arrival.
  EXPECT_FALSE(d->gotBlock(16384, b));
  request(*d, 2);
  EXPECT_EQ(peer.requests.back(), (Req{7, 32768, 7232}));
  EXPECT_FALSE(d->gotBlock(0, a));
  EXPECT_FALSE(d->done());
  EXPECT_FALSE(d->gotBlock(32768, c));
  EXPECT_TRUE(d->done());
  EXPECT_TRUE(d->pending().empty());

  auto out = d->buffer.data();
  EXPECT_TRUE(std::equal(a.begin(), a.end(), out.begin()));
  EXPECT_TRUE(std::equal(b.begin(), b.end(), out.begin() + 16384));
  EXPECT_TRUE(std::equal(c.begin(), c.end(), out.begin() + 32768));
}

TEST_F(PieceDownloaderTest, BadBlocksAreRefusedWithTheirError) {
  auto d = make();
  request(*d, 1);
  struct Case {
    uint32_t begin;
    size_t length;
    kelvo::Errc want;
  };
  const Case cases[] = {
      {0, 16383, kelvo::Errc::BlockInvalid},     // wrong length
      {100, 16384, kelvo::Errc::BlockInvalid},   // no block starts there
      {32768, 16384, kelvo::Errc::BlockInvalid},  // the last block is shorter
  };
  // Begin and length must both match a block of the piece. The last case has a valid begin, but
  // the block at 32768 is only 7232 long.
  for (const Case& c : cases) {
    auto data = bytes(c.length, 9);
    EXPECT_TRUE(d->gotBlock(c.begin, data).is(c.want)) << c.begin << " " << c.length;
  }
  EXPECT_TRUE(d->doneBlocks().empty());
  EXPECT_EQ(d->buffer.data()[0], 0);  // nothing stored
  EXPECT_EQ(kelvo::Error(kelvo::Errc::BlockInvalid).message(), "received block is invalid");

  auto a = bytes(16384, 1);
  EXPECT_FALSE(d->gotBlock(0, a));
  auto again = bytes(16384, 5);
  auto e = d->gotBlock(0, again);
  EXPECT_TRUE(e.is(kelvo::Errc::BlockDuplicate));
  EXPECT_EQ(e.message(), "received duplicate block");
  // The first copy starts with 1 and the repeat with 5, so this byte tells which one is stored.
  EXPECT_EQ(d->buffer.data()[0], 1);  // the first copy stays
}

// Choked without the fast extension: the pending requests go back; a block that still
// arrives is kept, reported as not requested, and dropped from the queue without a request.
TEST_F(PieceDownloaderTest, ChokeWithoutFastExtensionRequeuesPending) {
  auto d = make();
  request(*d, 2);
  d->choked();
  EXPECT_TRUE(d->pending().empty());
  // The two pending blocks went back to join the third, which had not been asked for yet.
  EXPECT_EQ(d->remaining().size(), 3u);

  auto b = bytes(16384, 2);
  auto e = d->gotBlock(16384, b);
  // This error does not mean the data was refused: the block is stored and counts as done. A
  // caller must not treat it like BlockInvalid.
  EXPECT_TRUE(e.is(kelvo::Errc::BlockNotRequested));
  EXPECT_EQ(e.message(), "received not requested block");
  EXPECT_TRUE(d->doneBlocks().contains(16384));

  peer.requests.clear();
  request(*d, 5);
  std::vector<uint32_t> begins;
  for (auto& r : peer.requests) begins.push_back(std::get<1>(r));
  // Sorted because the order in which a choke puts blocks back is not part of this test.
  std::sort(begins.begin(), begins.end());
  EXPECT_EQ(begins, (std::vector<uint32_t>{0, 32768}));
  EXPECT_TRUE(d->remaining().empty());
}

// With the fast extension on, or for an allowed-fast piece, a choke keeps every request:
// the peer must answer or reject each; a reject puts the block back.
TEST_F(PieceDownloaderTest, ChokeKeepsRequestsForFastPeersAndAllowedFastPieces) {
  for (bool allowedFast : {false, true}) {
    SCOPED_TRACE(allowedFast);
    // Exactly one of the two reasons holds in each round, so each is shown to be enough alone.
    peer.fast = !allowedFast;
    peer.requests.clear();
    auto d = make(allowedFast);
    request(*d, 3);
    d->choked();
    EXPECT_EQ(d->pending().size(), 3u);
    EXPECT_TRUE(d->remaining().empty());

    // A reject must name both the begin and the length of a block; otherwise it returns false and
    // changes nothing.
    EXPECT_FALSE(d->rejected(0, 100));  // not a block of this piece
    EXPECT_FALSE(d->rejected(5, 16384));
    EXPECT_TRUE(d->rejected(32768, 7232));
    EXPECT_TRUE(d->rejected(0, 16384));
    EXPECT_EQ(d->pending(), (std::set<uint32_t>{16384}));
    // Rejected blocks queue in the order of their rejects, not by offset, and are asked for again
    // in that order.
    EXPECT_EQ(d->remaining(), (std::deque<uint32_t>{32768, 0}));
    request(*d, 3);
    // One block is still pending, so a limit of 3 lets two more out: 3 + 2 = 5 requests.
    EXPECT_EQ(peer.requests.size(), 5u);
    EXPECT_EQ(peer.requests[3], (Req{7, 32768, 7232}));
  }
}

TEST_F(PieceDownloaderTest, CancelPendingCancelsEveryPendingBlock) {
  auto d = make();
  request(*d, 3);
  auto a = bytes(16384, 1);
  EXPECT_FALSE(d->gotBlock(0, a));
  kelvotest::run(io.ex(), d->cancelPending());
  std::sort(peer.cancels.begin(), peer.cancels.end());
  EXPECT_EQ(peer.cancels, (std::vector<Req>{{7, 16384, 16384}, {7, 32768, 7232}}));
  // Cancelling only tells the peer; the blocks stay pending in the downloader.
  EXPECT_EQ(d->pending().size(), 2u);
}

// A peer quiet past the request time-out is asked again for every pending block (those still
// pending stay so); a reject of each copy of a request asked twice puts the block back once,
// so that it is asked once more, not twice.
TEST_F(PieceDownloaderTest, PendingBlocksAskedAgainComeBackOnceWhenBothCopiesAreRejected) {
  peer.fast = true;
  auto d = make();
  request(*d, 3);
  auto a = bytes(16384, 1);
  EXPECT_FALSE(d->gotBlock(0, a));
  kelvotest::run(io.ex(), d->requestPendingAgain());
  // The block that arrived is left out of the second round, which follows the offsets of the
  // pending set.
  EXPECT_EQ(peer.requests, (std::vector<Req>{{7, 0, 16384}, {7, 16384, 16384}, {7, 32768, 7232},
                                             {7, 16384, 16384}, {7, 32768, 7232}}));
  EXPECT_EQ(d->pending(), (std::set<uint32_t>{16384, 32768}));
  EXPECT_TRUE(d->rejected(16384, 16384));
  // The second reject still returns true although the block is already back in the queue; only the
  // re-queueing must not happen twice.
  EXPECT_TRUE(d->rejected(16384, 16384));
  EXPECT_EQ(d->remaining(), (std::deque<uint32_t>{16384}));
  peer.requests.clear();
  request(*d, 3);
  EXPECT_EQ(peer.requests, (std::vector<Req>{{7, 16384, 16384}}));
}

TEST(RequestQueueLength, ReqqElseDefaultAtMostTheLimit) {
  struct Case {
    int64_t reqq;
    // A value of zero or less falls back to 50, and 250 is the ceiling. The last case needs the
    // limit applied before narrowing to int, since the low 32 bits of 2^40 are all zero.
    int want;
  } cases[] = {{0, 50}, {-3, 50}, {1, 1}, {120, 120}, {250, 250}, {251, 250}, {int64_t(1) << 40, 250}};
  for (auto c : cases) EXPECT_EQ(kelvo::detail::requestQueueLength(c.reqq), c.want) << c.reqq;
  EXPECT_EQ(kelvo::detail::requestQueueLength(0, 10, 5), 5);
}

// Metadata from one peer.

struct FakeInfoPeer : kelvo::detail::MetadataPeer {
  explicit FakeInfoPeer(uint32_t size) : size(size) {}
  uint32_t metadataSize() const override { return size; }
  Awaitable<void> requestMetadataPiece(uint32_t i) override {
    requests.push_back(i);
    co_return;
  }
  uint32_t size;
  std::vector<uint32_t> requests;
};

class InfoDownloaderTest : public ::testing::Test {
 protected:
  void request(kelvo::detail::InfoDownloader& d, int n) { kelvotest::run(io.ex(), d.requestBlocks(n)); }
  kelvotest::IoThreads io{1};
};

TEST_F(InfoDownloaderTest, CutsTheMetadataIntoPieces) {
  struct Case {
    // Sizes on each side of the 16384 boundary: 16385 gives a second piece of one byte. A size of
    // 0 gives no pieces, and such a downloader is done from the start.
    uint32_t size;
    std::vector<uint32_t> sizes;
  } cases[] = {{0, {}}, {1, {1}}, {16384, {16384}}, {16385, {16384, 1}}, {40000, {16384, 16384, 7232}}};
  for (const auto& c : cases) {
    FakeInfoPeer peer(c.size);
    kelvo::detail::InfoDownloader d(&peer);
    std::vector<uint32_t> sizes;
    for (auto& b : d.blocks()) sizes.push_back(b.size);
    EXPECT_EQ(sizes, c.sizes) << c.size;
    EXPECT_EQ(d.size(), c.size);
    EXPECT_TRUE(d.bytes.empty()) << "no memory is held before a piece arrives";
    EXPECT_EQ(d.done(), c.size == 0);
  }
}

TEST_F(InfoDownloaderTest, RequestsInOrderAndAssemblesTheBytes) {
  FakeInfoPeer peer(40000);
  kelvo::detail::InfoDownloader d(&peer);
  request(d, 2);
  EXPECT_EQ(peer.requests, (std::vector<uint32_t>{0, 1}));
  request(d, 2);
  EXPECT_EQ(peer.requests.size(), 2u);
  auto p1 = bytes(16384, 2), p0 = bytes(16384, 1), p2 = bytes(7232, 3);
  EXPECT_FALSE(d.gotBlock(1, p1));
  request(d, 2);
  EXPECT_EQ(peer.requests, (std::vector<uint32_t>{0, 1, 2}));
  EXPECT_FALSE(d.gotBlock(2, p2));
  EXPECT_FALSE(d.done());
  EXPECT_FALSE(d.gotBlock(0, p0));
  EXPECT_TRUE(d.done());
  std::vector<uint8_t> want;
  // Joined by piece index, while the pieces arrived as 1, 2, 0.
  for (auto* p : {&p0, &p1, &p2}) want.insert(want.end(), p->begin(), p->end());
  EXPECT_EQ(d.bytes, want);
}

TEST_F(InfoDownloaderTest, BadPiecesAreRefused) {
  FakeInfoPeer peer(16385);
  kelvo::detail::InfoDownloader d(&peer);
  request(d, 1);  // piece 0 only
  // Size 16385 makes pieces 0 and 1, so index 2 is out of range, and index 1 has its right length
  // but was not requested. Piece 0 is tried one byte short and one byte long.
  struct Case {
    uint32_t index;
    size_t length;
    const char* want;
  } cases[] = {
      {2, 1, "peer sent invalid metadata piece index: 2"},
      {1, 1, "peer sent unrequested index for metadata message: 1"},
      {0, 16383, "peer sent invalid size for metadata message: 16383"},
      {0, 16385, "peer sent invalid size for metadata message: 16385"},
  };
  for (const auto& c : cases) {
    auto data = bytes(c.length, 0);
    EXPECT_EQ(d.gotBlock(c.index, data).message(), c.want);
  }
  // A refused piece leaves the request for piece 0 pending, so a correct copy can still be taken.
  EXPECT_EQ(d.pending(), 1u);
}

// A metadata piece sent twice must not count twice: the second copy is refused, and the
// downloader is not done while a piece is still outstanding.
TEST_F(InfoDownloaderTest, RepeatedPieceDoesNotEndTheDownloadEarly) {
  FakeInfoPeer peer(16385);
  kelvo::detail::InfoDownloader d(&peer);
  request(d, 2);
  auto p0 = bytes(16384, 1);
  EXPECT_FALSE(d.gotBlock(0, p0));
  // The first copy took piece 0 off the pending set, so the repeat counts as unrequested.
  EXPECT_EQ(d.gotBlock(0, p0).message(), "peer sent unrequested index for metadata message: 0");
  EXPECT_EQ(d.pending(), 1u);
  EXPECT_FALSE(d.done());
  auto p1 = bytes(1, 7);
  EXPECT_FALSE(d.gotBlock(1, p1));
  EXPECT_TRUE(d.done());
  // Piece 1 starts at offset 16384, and its single byte is the seed 7.
  EXPECT_EQ(d.bytes[16384], 7);
}

}  // namespace
