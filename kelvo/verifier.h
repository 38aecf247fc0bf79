// The check of the data already on disk, piece by piece: which pieces are intact.
//
// A Verifier runs once: spawn run() on the engine's DiskPool (it blocks its thread in file
// reads). It reads each wanted piece into one buffer and hashes it with one SHA-1 state,
// both reused; unwanted pieces are skipped unread (their bits stay clear) but reported as
// checked. Pieces that known holds are taken as they are, unread; pieces whose bytes the
// file system says were never written are skipped unread, their bits clear. Each progress
// report waits until the torrent takes it, which paces the check.
// At the end it hands itself to the result queue, unless close() was called, then signals
// its end. close() asks it to stop and waits for the end. The pieces and the queues must
// outlive the run.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "kelvo/async.h"
#include "kelvo/bitfield.h"
#include "kelvo/chan.h"
#include "kelvo/piece.h"

namespace kelvo::detail {

struct VerificationProgress {
  uint32_t checked = 0;  // the index of the last piece handled, plus one
};

class Verifier : public std::enable_shared_from_this<Verifier> {
 public:
  // One bit per piece, set for each piece found intact.
  Bitfield bitfield;
  // The read error that ended the check; the bitfield holds what was found before it.
  Error error;

  // known: the pieces already known intact (the stored bitfield), or none.
  Awaitable<void> run(std::span<const Piece> pieces, Chan<VerificationProgress>& progress,
                      Chan<std::shared_ptr<Verifier>>& result, std::optional<Bitfield> known = {});
  Awaitable<void> close();

 private:
  Signal closing_, ended_;
};

}  // namespace kelvo::detail
