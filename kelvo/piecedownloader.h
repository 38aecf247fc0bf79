// What we have asked one peer for, block by block, while it sends us one piece, and what
// has arrived. The downloader sends nothing itself: it calls the peer's request and cancel
// operations and is fed by the torrent's message handling, which also decides what to do
// with a bad block. Blocks are 16 KiB, the last one of a run shorter.
//
// Only the torrent's loop uses a PieceDownloader; no lock. The piece and the peer outlive
// it; the buffer is its own until the torrent takes it for verification or gives it back.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <span>

#include "kelvo/async.h"
#include "kelvo/bufferpool.h"
#include "kelvo/error.h"
#include "kelvo/piece.h"

namespace kelvo::detail {

// The requests a peer is given at once: its "reqq" when it announced one above 0, else
// kDefaultRequestsOut, never more than kMaxRequestsOut ("DefaultRequestsOut" and
// "MaxRequestsOut" of the session's settings).
inline constexpr int kDefaultRequestsOut = 50;
inline constexpr int kMaxRequestsOut = 250;
int requestQueueLength(int64_t reqq, int defaultRequestsOut = kDefaultRequestsOut,
                       int maxRequestsOut = kMaxRequestsOut);

// The peer as the downloader sees it.
class DownloaderPeer {
 public:
  virtual ~DownloaderPeer() = default;
  virtual Awaitable<void> cancelPiece(uint32_t index, uint32_t begin, uint32_t length) = 0;
  // The fast extension is on for this connection.
  virtual bool enabledFast() const = 0;
  virtual Awaitable<void> requestPiece(uint32_t index, uint32_t begin, uint32_t length) = 0;
};

class PieceDownloader {
 public:
  // allowedFast: the piece came from the peer's allowed-fast set, so our requests stay
  // valid while it chokes us. buffer: as long as the piece.
  PieceDownloader(Piece* piece, DownloaderPeer* peer, bool allowedFast, Buffer buffer);

  Piece* piece;
  DownloaderPeer* peer;
  bool allowedFast;
  Buffer buffer;

  // Requests blocks from the front of the remaining ones until n are pending or none
  // remain; a block that arrived meanwhile is dropped without a request.
  Awaitable<void> requestBlocks(int n);
  // Stores a block at its offset. Errc::BlockInvalid (nothing stored) when no block starts at
  // begin with data's length; Errc::BlockDuplicate when it is done already;
  // Errc::BlockNotRequested when it was not pending (it is stored and done all the same).
  Error gotBlock(uint32_t begin, std::span<const uint8_t> data);
  // The peer rejected a request: a pending block goes back to be requested again (one not
  // pending stays as it is). False when no block of this piece starts at begin with that
  // length.
  bool rejected(uint32_t begin, uint32_t length);
  // The peer choked us. Without the fast extension (and outside the allowed-fast set) the
  // pending requests are void: they go back to be requested after an unchoke.
  void choked();
  // A cancel for every pending block; the pending set stays as it is.
  Awaitable<void> cancelPending();
  // The peer sent nothing for the request time-out: every pending block is requested again
  // (a request it dropped would otherwise wait for ever), and stays pending.
  Awaitable<void> requestPendingAgain();
  bool done() const { return done_.size() == blocks_.size(); }

  const std::map<uint32_t, uint32_t>& blocks() const { return blocks_; }
  const std::deque<uint32_t>& remaining() const { return remaining_; }
  const std::set<uint32_t>& pending() const { return pending_; }
  const std::set<uint32_t>& doneBlocks() const { return done_; }

 private:
  std::map<uint32_t, uint32_t> blocks_;  // begin -> length
  std::deque<uint32_t> remaining_;       // begins still to request
  std::set<uint32_t> pending_;           // requested, not yet received
  std::set<uint32_t> done_;              // received
};

}  // namespace kelvo::detail
