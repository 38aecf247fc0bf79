// Fetches a torrent's info dictionary from one peer with the metadata extension, in
// 16 KiB metadata pieces requested strictly in order. Sends nothing itself: it calls the
// peer's request operation and is fed by the torrent's message handling, which then checks
// the whole against the info hash.
//
// A metadata piece counts as requested from its request until it arrives, so a piece sent
// twice is refused the second time ("peer sent unrequested index for metadata message: ")
// and the pending count never falls below what is really outstanding.
//
// The bytes grow as pieces arrive (never past the announced size), so a peer that announces a
// large size and then sends nothing costs no memory.
//
// Only the torrent's loop uses an InfoDownloader; no lock. The peer outlives it.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "kelvo/async.h"
#include "kelvo/error.h"

namespace kelvo::detail {

inline constexpr uint32_t kMetadataBlockSize = 16384;

class MetadataPeer {
 public:
  virtual ~MetadataPeer() = default;
  // "metadata_size" of the peer's extension handshake.
  virtual uint32_t metadataSize() const = 0;
  virtual Awaitable<void> requestMetadataPiece(uint32_t index) = 0;
};

class InfoDownloader {
 public:
  struct Block {
    uint32_t size = 0;
    bool requested = false;  // asked for and not yet received
  };

  // Cuts the peer's announced metadata size into pieces; bytes starts empty.
  explicit InfoDownloader(MetadataPeer* peer);

  MetadataPeer* peer;
  // The received pieces at their offsets (gaps zero); size() long once done().
  std::vector<uint8_t> bytes;
  // The announced metadata size.
  uint32_t size() const { return size_; }

  // Requests the next metadata pieces in order while fewer than n are pending.
  Awaitable<void> requestBlocks(int n);
  // Copies a received metadata piece into bytes. Errors: "peer sent invalid metadata piece
  // index: N", "peer sent unrequested index for metadata message: N", "peer sent invalid size
  // for metadata message: LEN".
  Error gotBlock(uint32_t index, std::span<const uint8_t> data);
  bool done() const { return nextBlockIndex_ == blocks_.size() && pending_ == 0; }

  const std::vector<Block>& blocks() const { return blocks_; }
  uint32_t pending() const { return pending_; }
  uint32_t nextBlockIndex() const { return nextBlockIndex_; }

 private:
  std::vector<Block> blocks_;
  uint32_t size_ = 0;
  uint32_t pending_ = 0;
  uint32_t nextBlockIndex_ = 0;
};

}  // namespace kelvo::detail
