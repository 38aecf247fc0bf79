/*
 * Moves each block's begin through remaining_, pending_ and done_ while a piece is downloaded.
 * requestBlocks takes from the front of remaining_, gotBlock copies the bytes and marks the block
 * done, and rejected or choked puts pending begins back at the end of the queue. blocks_ is filled
 * by the constructor, and every incoming begin and length is checked against it.
 */
#include "kelvo/piecedownloader.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace kelvo::detail {

int requestQueueLength(int64_t reqq, int defaultRequestsOut, int maxRequestsOut) {
  // With the default limits a reqq of 0 gives 50 and one of 1000 gives 250.
  int64_t n = reqq > 0 ? reqq : defaultRequestsOut;
  return int(std::min<int64_t>(n, maxRequestsOut));
}


PieceDownloader::PieceDownloader(Piece* pi, DownloaderPeer* pe, bool fast, Buffer buf)
    : piece(pi), peer(pe), allowedFast(fast), buffer(std::move(buf)) {
  for (const auto& b : piece->calculateBlocks(kBlockSize)) {
    blocks_[b.begin] = b.length;
    remaining_.push_back(b.begin);
  }
}

Awaitable<void> PieceDownloader::requestBlocks(int n) {
  while (!remaining_.empty() && pending_.size() < size_t(std::max(n, 0))) {
    uint32_t begin = remaining_.front();
    remaining_.pop_front();
    auto it = blocks_.find(begin);
    if (it == blocks_.end()) throw std::logic_error("cannot get block");
    // gotBlock leaves the begin of an unrequested block in remaining_, so it is dropped here.
    if (done_.contains(begin)) continue;
    // Recorded before the wait, so that a reply or choke handled while this is suspended finds the
    // block pending.
    pending_.insert(begin);
    co_await peer->requestPiece(piece->index, begin, it->second);
  }
}

Error PieceDownloader::gotBlock(uint32_t begin, std::span<const uint8_t> data) {
  auto it = blocks_.find(begin);
  if (it == blocks_.end() || it->second != data.size()) return Error(Errc::BlockInvalid);
  if (done_.contains(begin)) return Error(Errc::BlockDuplicate);
  auto dst = buffer.data();
  if (size_t(begin) + data.size() > dst.size()) throw std::logic_error("piece buffer shorter than the piece");
  std::memcpy(dst.data() + begin, data.data(), data.size());
  done_.insert(begin);
  if (pending_.erase(begin) == 0) return Error(Errc::BlockNotRequested);
  return Error();
}

bool PieceDownloader::rejected(uint32_t begin, uint32_t length) {
  auto it = blocks_.find(begin);
  if (it == blocks_.end() || it->second != length) return false;
  if (pending_.erase(begin) != 0) remaining_.push_back(begin);
  return true;
}

void PieceDownloader::choked() {
  if (allowedFast || peer->enabledFast()) return;
  for (uint32_t begin : pending_) remaining_.push_back(begin);
  pending_.clear();
}

Awaitable<void> PieceDownloader::cancelPending() {
  for (uint32_t begin : pending_) co_await peer->cancelPiece(piece->index, begin, blocks_.at(begin));
}

Awaitable<void> PieceDownloader::requestPendingAgain() {
  const Piece& p = *piece;
  for (uint32_t begin : pending_) co_await peer->requestPiece(p.index, begin, blocks_.at(begin));
}

}  // namespace kelvo::detail
