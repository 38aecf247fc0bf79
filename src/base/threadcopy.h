// Copies of a shared object that count in a block of the calling thread's own.
//
// Every copy and release of a std::shared_ptr writes its one count: an object that the
// requests on every thread copy (a play session, a kept stem's place, its index, its bucket)
// moves that count's line from CPU to CPU at each copy, and with it whatever shares the line
// (make_shared puts the object right behind its count). threadCopy(p) gives a shared_ptr to
// the same object whose count is that of a holder this thread keeps: the holder owns one
// copy of p, and the copies threadCopy gives count in the holder's block, which no other
// thread writes while the copies stay on this one (one handed to another thread still counts
// right, only in a line both then write).
//
// A thread keeps the holders of the last objects it was asked for, kThreadCopies per type,
// each new one in the place of the oldest; an object asked for again while its holder is kept
// costs no write to a line another thread writes (a household's players' sessions, stems and
// buckets each stay kept on every loop thread). A holder keeps its object alive past its other
// owners until the thread is asked for another object in the holder's place, or ends: for
// objects whose life holds memory only, never a descriptor, a lock or a file.
//
// Threads: for any thread; what a thread keeps is its own (thread_local).
#pragma once

#include <array>
#include <cstddef>
#include <memory>

namespace brindel::base {

inline constexpr size_t kThreadCopies = 16;

template <class T>
std::shared_ptr<T> threadCopy(const std::shared_ptr<T>& p) {
  if (!p) return nullptr;
  thread_local std::array<std::shared_ptr<T>, kThreadCopies> kept;
  thread_local size_t oldest = 0;
  // A kept holder owns its object, so no other object can take its address while it is kept:
  // the same address is the same object.
  for (const std::shared_ptr<T>& h : kept)
    if (h.get() == p.get()) return h;
  std::shared_ptr<T>& h = kept[oldest];
  oldest = (oldest + 1) % kThreadCopies;
  h = std::shared_ptr<T>(p.get(), [owner = p](T*) {});
  return h;
}

}  // namespace brindel::base
