// A queue whose receiving side its owner can switch off and on: while suspended, the owner's
// waits over many sources never take from it, and its senders simply wait until the owner
// receives again. A torrent's loop stops taking piece messages and web-seed pieces this way
// while a finished piece is being written.
//
// Threads: any task may send; suspend, resume and receiver belong to the owning loop.
#pragma once

#include <cstddef>

#include "kelvo/chan.h"

namespace kelvo::detail {

template <class T>
class SuspendChan {
 public:
  explicit SuspendChan(size_t capacity = 0) : ch_(capacity) {}

  // The queue senders use, suspended or not.
  kelvo::Chan<T>& queue() { return ch_; }
  // The queue to receive from: while suspended, a queue that nothing is ever sent to, so
  // that a Select's case on it never completes (and the Select keeps its case numbers).
  kelvo::Chan<T>& receiver() { return suspended_ ? never_ : ch_; }
  bool suspended() const { return suspended_; }
  void suspend() { suspended_ = true; }
  void resume() { suspended_ = false; }

 private:
  kelvo::Chan<T> ch_;
  kelvo::Chan<T> never_{0};
  bool suspended_ = false;
};

}  // namespace kelvo::detail
