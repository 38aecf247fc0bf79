// A torrent's pieces: each piece's length, hash and the spans of files it covers, cut from
// the torrent's info and the files the allocator opened; the 16 KiB blocks a piece is
// requested in; and the check of a piece's bytes against its SHA-1.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "kelvo/allocator.h"
#include "kelvo/filesection.h"
#include "kelvo/metainfo.h"

namespace kelvo::detail {

inline constexpr uint32_t kBlockSize = 16384;

// A SHA-1 state fed piece by piece and reset for the next one (OpenSSL's, with the
// processor's SHA instructions where it has them). One task at a time.
class Sha1 {
 public:
  Sha1();
  ~Sha1();
  Sha1(const Sha1&) = delete;
  Sha1& operator=(const Sha1&) = delete;
  void reset();
  void update(std::span<const uint8_t> b);
  InfoHash sum();

 private:
  void* ctx_;
};

// A flag that the torrent's loop sets while the disk tasks read it.
class PieceFlag {
 public:
  PieceFlag(bool v = false) : v_(v) {}
  PieceFlag(const PieceFlag& o) : v_(bool(o)) {}
  PieceFlag& operator=(const PieceFlag& o) { return *this = bool(o); }
  PieceFlag& operator=(bool v) {
    v_.store(v, std::memory_order_relaxed);
    return *this;
  }
  operator bool() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> v_;
};

struct PieceBlock {
  uint32_t begin = 0;  // within the piece
  uint32_t length = 0;
  friend bool operator==(const PieceBlock&, const PieceBlock&) = default;
};

struct Piece {
  uint32_t index = 0;
  // Padding bytes included; the info's piece length but for the last piece.
  uint32_t length = 0;
  PieceSections data;
  InfoHash hash{};
  // Set by the torrent's loop only.
  PieceFlag writing, done, unwanted;

  // The blocks of kBlockSize bytes (the last of a run shorter) covering the piece's data;
  // padding bytes belong to no block and close the block before them.
  std::vector<PieceBlock> calculateBlocks() const { return calculateBlocks(kBlockSize); }
  std::vector<PieceBlock> calculateBlocks(uint32_t blockSize) const;
  // True when buf is exactly length bytes whose SHA-1 is hash. h is written to, not reset.
  bool verifyHash(std::span<const uint8_t> buf, Sha1& h) const;
};

// One piece per piece of the info, over the allocator's files (one per file of the info,
// in order). A zero-length file becomes an empty section at the start of the piece it falls
// in; zero-length files after the last byte belong to no piece.
std::vector<Piece> makePieces(const Info& info, std::span<const AllocatedFile> files);

}  // namespace kelvo::detail
