#include "kelvo/piecewriter.h"

namespace kelvo::piecewriter {

Awaitable<void> PieceWriter::run(Chan<std::shared_ptr<PieceWriter>>& result, Signal& stop, detail::Meter& writes,
                                 detail::Meter& speed, detail::Semaphore& sem) {
  auto self = shared_from_this();
  piece::Sha1 h;
  hashOK = piece->verifyHash(buffer.data(), h);
  if (hashOK) {
    writes.mark(1);
    speed.mark(int64_t(buffer.size()));
    sem.wait();
    error = piece->data.write(buffer.data()).err;
    sem.signal();
  }
  co_await result.send(self, &stop);
}

}  // namespace kelvo::piecewriter
