// How a piece we upload is read: through the session's read cache, in blocks of readSize
// bytes (128 KiB by default) keyed by the torrent's peer id, the piece index and the block
// index, so that neighbouring 16 KiB requests of one peer or of several cost one disk read.
//
// readAt() may load from disk: call it on a disk thread (kelvo/async.h's DiskPool). The
// piece and the cache must outlive the CachedPiece.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "kelvo/piece.h"
#include "kelvo/piececache.h"

namespace kelvo::detail {

inline constexpr uint32_t kCachedPieceReadSize = 131072;

// The 28-byte key of one block: the peer id, then the piece index and the block index,
// each 4 bytes big-endian.
std::string blockCacheKey(std::span<const uint8_t, 20> peerID, uint32_t pieceIndex, uint32_t blockIndex);

class CachedPiece {
 public:
  CachedPiece(const Piece& pi, PieceCache& cache, uint32_t readSize, std::span<const uint8_t, 20> peerID);

  // Fills buf from offset off within the piece, block by block through the cache: a range
  // that crosses the end of a block reads on into the next, so the whole length is served.
  // A failed load gives 0 bytes and its error.
  IoResult readAt(std::span<uint8_t> buf, int64_t off) const;
  // Whether reading length bytes from off needs no disk read: the cache has every block of
  // that range ready.
  bool inMemory(int64_t off, size_t length) const;

 private:
  const Piece& pi_;
  PieceCache& cache_;
  uint32_t readSize_;
  std::array<uint8_t, 20> peerID_;
};

}  // namespace kelvo::detail
