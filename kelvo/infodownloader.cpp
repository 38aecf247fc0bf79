/*
 * Fetches metadata by piece index: requestBlocks() keeps a window of requests open, and gotBlock()
 * checks each arrival and copies it to its offset, freeing a place for the next request.
 */
#include "kelvo/infodownloader.h"

#include <algorithm>
#include <cstring>

namespace kelvo::detail {

InfoDownloader::InfoDownloader(MetadataPeer* p) : peer(p) {
  const uint32_t size = peer->metadataSize();
  size_ = size;
  // Rounds up, in 64 bits so that a size near the 32-bit limit cannot wrap: 40000 bytes give 3
  // blocks of 16384, 16384 and 7232.
  uint32_t n = uint32_t((uint64_t(size) + kMetadataBlockSize - 1) / kMetadataBlockSize);
  blocks_.resize(n);
  for (uint32_t i = 0; i < n; ++i) blocks_[i].size = std::min(kMetadataBlockSize, size - i * kMetadataBlockSize);
}

Awaitable<void> InfoDownloader::requestBlocks(int n) {
  while (nextBlockIndex_ < blocks_.size() && int64_t(pending_) < n) {
    uint32_t i = nextBlockIndex_;
    // The block and the counters change before the wait, so an answer handled while this is
    // suspended finds its block already requested.
    blocks_[i].requested = true;
    ++nextBlockIndex_;
    ++pending_;
    co_await peer->requestMetadataPiece(i);
  }
}

Error InfoDownloader::gotBlock(uint32_t index, std::span<const uint8_t> data) {
  if (index >= blocks_.size()) return errorf("peer sent invalid metadata piece index: {}", index);
  Block& b = blocks_[index];
  if (!b.requested) return errorf("peer sent unrequested index for metadata message: {}", index);
  if (data.size() != b.size) return errorf("peer sent invalid size for metadata message: {}", data.size());
  b.requested = false;
  --pending_;
  const size_t at = size_t(index) * kMetadataBlockSize, end = at + data.size();
  if (bytes.size() < end) {
    // Doubling up to the announced size: a whole fetch copies its bytes a few times at most.
    if (bytes.capacity() < end) bytes.reserve(std::min<size_t>(size_, std::max(end, 2 * bytes.capacity())));
    bytes.resize(end);
  }
  std::memcpy(bytes.data() + at, data.data(), data.size());
  return Error();
}

}  // namespace kelvo::detail
