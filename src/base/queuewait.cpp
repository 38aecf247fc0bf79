#include "base/queuewait.h"

namespace brindel::base {

namespace {
// The counter of the calling thread's owner: per-thread state, set and read by that thread.
thread_local std::atomic<int>* queueCounter = nullptr;
}  // namespace

QueueWait::QueueWait() : counter_(queueCounter) {
  if (counter_) counter_->fetch_add(1, std::memory_order_relaxed);
}

QueueWait::~QueueWait() {
  if (counter_) counter_->fetch_sub(1, std::memory_order_relaxed);
}

void QueueWait::watch(std::atomic<int>* counter) { queueCounter = counter; }

}  // namespace brindel::base
