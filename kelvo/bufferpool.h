// A free list of byte blocks of one fixed size, for received blocks, piece-sized buffers of
// a torrent and web seed downloads. get() hands out a Buffer over a zero-filled prefix of a
// block; the Buffer gives the block back when released or destroyed, so a buffer dropped
// on any path (a hand-over abandoned at shutdown, an error) returns to its pool. The pool
// keeps at most maxIdle idle blocks and frees the rest.
//
// Thread safety: a BufferPool may be used from any task at once (one mutex); a Buffer belongs to
// one task at a time and travels by move. A Buffer may outlive its BufferPool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace kelvo::detail {

inline constexpr size_t kBufferPoolMaxIdle = 256;

struct BufferFreeList;

class Buffer {
 public:
  Buffer() = default;
  Buffer(Buffer&& o) noexcept { *this = std::move(o); }
  Buffer& operator=(Buffer&& o) noexcept;
  ~Buffer() { release(); }

  // The bytes handed out: the first length bytes of the pooled block.
  std::span<uint8_t> data() const { return {block_.get(), length_}; }
  size_t size() const { return length_; }
  bool empty() const { return !block_; }
  // Gives the block back to its pool; the buffer is empty afterwards.
  void release();

 private:
  friend class BufferPool;
  std::unique_ptr<uint8_t[]> block_;
  size_t length_ = 0;
  std::shared_ptr<BufferFreeList> pool_;
};

class BufferPool {
 public:
  // Blocks of size bytes; at most maxIdle of them kept while unused.
  explicit BufferPool(size_t size, size_t maxIdle = kBufferPoolMaxIdle);

  // A buffer of length bytes, zeroed; a length above the pool's size is a programming error
  // (std::logic_error).
  Buffer get(size_t length);
  // The same, its bytes as the block's last holder left them: for a caller that fills
  // every byte before reading one (a block read from the wire, a piece made of its blocks).
  Buffer getForOverwrite(size_t length);

  size_t size() const;
  // Blocks made so far (a steady reader makes none after its first few).
  uint64_t allocated() const;
  // Blocks waiting in the free list.
  size_t idle() const;

 private:
  std::shared_ptr<BufferFreeList> free_;
};

}  // namespace kelvo::detail
