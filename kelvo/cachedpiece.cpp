/*
 * Serves reads of one piece out of the shared cache, one block of readSize bytes at a time.
 * readAt() and inMemory() derive the same keys from peer id, piece and block, so the second can
 * tell whether the first would have to load.
 */
#include "kelvo/cachedpiece.h"

#include <algorithm>
#include <cstring>

#include "kelvo/netx.h"

namespace kelvo::detail {

std::string blockCacheKey(std::span<const uint8_t, 20> peerID, uint32_t pieceIndex, uint32_t blockIndex) {
  std::string key(reinterpret_cast<const char*>(peerID.data()), 20);
  for (uint32_t v : {pieceIndex, blockIndex}) {
    for (int shift = 24; shift >= 0; shift -= 8) key += char((v >> shift) & 0xff);
  }
  return key;
}

CachedPiece::CachedPiece(const Piece& pi, PieceCache& cache, uint32_t readSize,
                         std::span<const uint8_t, 20> peerID)
    : pi_(pi), cache_(cache), readSize_(readSize) {
  std::copy(peerID.begin(), peerID.end(), peerID_.begin());
}

IoResult CachedPiece::readAt(std::span<uint8_t> buf, int64_t off) const {
  size_t got = 0;
  // With 131072-byte blocks, 16384 bytes from offset 131000 take 72 from block 0 and 16312 from
  // block 1.
  while (got < buf.size()) {
    int64_t pos = off + int64_t(got);
    if (pos >= int64_t(pi_.length)) return {0, Error(Errc::UnexpectedEof)};
    uint32_t block = uint32_t(pos / readSize_);
    int64_t begin = int64_t(block) * readSize_;
    // The piece's last block may be shorter.
    int64_t end = std::min<int64_t>(begin + readSize_, pi_.length);
    auto value = cache_.get(blockCacheKey(peerID_, pi_.index, block), [&]() -> Result<CachedBytes> {
      CachedBytes b(size_t(end - begin));
      auto r = pi_.data.readAt(b, begin);
      if (r.err) return fail(r.err);
      return b;
    });
    if (!value) return {0, value.error()};
    const auto& bytes = **value;
    size_t from = size_t(pos - begin);
    // With a cached block shorter than expected, the subtraction below would wrap around.
    if (from >= bytes.size()) return {0, Error(Errc::UnexpectedEof)};
    size_t n = std::min(bytes.size() - from, buf.size() - got);
    std::memcpy(buf.data() + got, bytes.data() + from, n);
    got += n;
  }
  return {got, {}};
}

bool CachedPiece::inMemory(int64_t off, size_t length) const {
  if (length == 0) return true;
  // The last byte is inclusive: 131072 bytes from offset 0 end at 131071 and ask only for block 0.
  const int64_t last = off + int64_t(length) - 1;
  if (off < 0 || last >= int64_t(pi_.length)) return false;
  for (int64_t block = off / readSize_; block <= last / readSize_; ++block) {
    if (!cache_.ready(blockCacheKey(peerID_, pi_.index, uint32_t(block)))) return false;
  }
  return true;
}

}  // namespace kelvo::detail
