// The write of one piece that a peer or a web seed delivered whole: its SHA-1 is checked
// and, when it matches, the piece is written through its file sections while the writer
// holds a place of the session's write semaphore (shared by every torrent).
//
// A PieceWriter runs once: spawn run() on the engine's DiskPool (it blocks its thread in the
// semaphore and the writes). It hands itself to the result queue, or drops the hand-over
// when the stop signal (the torrent's end) fires first. The piece, the queue, the meters and
// the semaphore must outlive the run. runPieceWriteBatch does the same for several writers on one disk
// thread, one after the other, and hands them over together.
#pragma once

#include <any>
#include <memory>
#include <vector>

#include "kelvo/async.h"
#include "kelvo/bufferpool.h"
#include "kelvo/chan.h"
#include "kelvo/meter.h"
#include "kelvo/piece.h"
#include "kelvo/semaphore.h"

namespace kelvo::detail {

class PieceWriter : public std::enable_shared_from_this<PieceWriter> {
 public:
  PieceWriter(Piece* p, std::any source, Buffer buffer)
      : piece(p), source(std::move(source)), buffer(std::move(buffer)) {}

  Piece* piece;
  // Who delivered the piece (a peer or a web seed source); kept for the caller.
  std::any source;
  // The piece's bytes.
  Buffer buffer;
  bool hashOK = false;
  // The write's error; none when nothing was written.
  Error error;

  // writes: marked once per piece written; speed: with its bytes.
  Awaitable<void> run(Chan<std::shared_ptr<PieceWriter>>& result, Signal& stop, Meter& writes,
                      Meter& speed, Semaphore& sem);

  // The check and the write without the hand-over, on the calling thread.
  void write(Sha1& h, Meter& writes, Meter& speed, Semaphore& sem);
};

// Writers handed to one disk thread at once, and handed back at once: a disk thread woken
// for each small piece cost more than the piece's hash.
using PieceWriteBatch = std::vector<std::shared_ptr<PieceWriter>>;

// Writes every piece of the batch in its order, then hands the batch over (or drops the
// hand-over when stop fires first).
Awaitable<void> runPieceWriteBatch(PieceWriteBatch batch, Chan<PieceWriteBatch>& result, Signal& stop, Meter& writes, Meter& speed,
                         Semaphore& sem);

}  // namespace kelvo::detail
