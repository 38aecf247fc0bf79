/*
 * Keeps used blocks in a mutex-guarded list that the pool and its buffers share, so that a buffer
 * can still give its block back once the pool is gone. Blocks move out of the list in
 * getForOverwrite() and back through Buffer::release(); the last one returned is the first reused.
 */
#include "kelvo/bufferpool.h"

#include <cstring>
#include <stdexcept>

namespace kelvo::detail {

struct BufferFreeList {
  size_t size;
  size_t maxIdle;
  std::mutex mu;
  std::vector<std::unique_ptr<uint8_t[]>> blocks;
  uint64_t allocated = 0;

  void put(std::unique_ptr<uint8_t[]> b) {
    std::lock_guard lk(mu);
    // Past maxIdle the block is not kept and is freed with b.
    if (blocks.size() < maxIdle) blocks.push_back(std::move(b));
  }
};

Buffer& Buffer::operator=(Buffer&& o) noexcept {
  // Moving onto itself would otherwise release the block it is meant to keep.
  if (this != &o) {
    release();
    block_ = std::move(o.block_);
    length_ = o.length_;
    pool_ = std::move(o.pool_);
    o.length_ = 0;
  }
  return *this;
}

void Buffer::release() {
  if (block_ && pool_) pool_->put(std::move(block_));
  block_.reset();
  pool_.reset();
  length_ = 0;
}

BufferPool::BufferPool(size_t size, size_t maxIdle) : free_(std::make_shared<BufferFreeList>()) {
  free_->size = size;
  free_->maxIdle = maxIdle;
}

Buffer BufferPool::get(size_t length) {
  Buffer b = getForOverwrite(length);
  if (length) std::memset(b.block_.get(), 0, length);
  return b;
}

Buffer BufferPool::getForOverwrite(size_t length) {
  if (length > free_->size) throw std::logic_error("bufferpool: length above the pool's size");
  Buffer b;
  {
    std::lock_guard lk(free_->mu);
    if (!free_->blocks.empty()) {
      b.block_ = std::move(free_->blocks.back());
      free_->blocks.pop_back();
    } else {
      ++free_->allocated;
    }
  }
  // Allocated outside the lock, and at the pool's full size rather than length, so that any later
  // request fits.
  if (!b.block_) b.block_ = std::make_unique_for_overwrite<uint8_t[]>(free_->size == 0 ? 1 : free_->size);
  b.length_ = length;
  b.pool_ = free_;
  return b;
}

size_t BufferPool::size() const { return free_->size; }

uint64_t BufferPool::allocated() const {
  std::lock_guard lk(free_->mu);
  return free_->allocated;
}

size_t BufferPool::idle() const {
  std::lock_guard lk(free_->mu);
  return free_->blocks.size();
}

}  // namespace kelvo::detail
