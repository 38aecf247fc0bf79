/*
 * Verifies a delivered piece, counts it and writes it to storage, then sends the writer back
 * through a queue whether or not the hash matched. A batch shares one hasher, reset before each
 * piece.
 */
#include "kelvo/piecewriter.h"

namespace kelvo::detail {

void PieceWriter::write(Sha1& h, Meter& writes, Meter& speed, Semaphore& sem) {
  hashOK = piece->verifyHash(buffer.data(), h);
  if (!hashOK) return;
  writes.mark(1);
  speed.mark(int64_t(buffer.size()));
  // Taken only after the hash check, so hashing and rejected pieces never occupy a place.
  sem.wait();
  error = piece->data.write(buffer.data()).err;
  sem.signal();
}

Awaitable<void> PieceWriter::run(Chan<std::shared_ptr<PieceWriter>>& result, Signal& stop, Meter& writes,
                                 Meter& speed, Semaphore& sem) {
  auto self = shared_from_this();
  Sha1 h;
  write(h, writes, speed, sem);
  co_await result.send(self, &stop);
}

Awaitable<void> runPieceWriteBatch(PieceWriteBatch batch, Chan<PieceWriteBatch>& result, Signal& stop, Meter& writes, Meter& speed,
                         Semaphore& sem) {
  Sha1 h;
  for (auto& w : batch) {
    h.reset();
    w->write(h, writes, speed, sem);
  }
  co_await result.send(std::move(batch), &stop);
}

}  // namespace kelvo::detail
