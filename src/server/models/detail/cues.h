// Inside the batches of cues.h: the record one run of cueBatches shares between its batches.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>

#include "base/error.h"
#include "server/models/cues.h"

namespace brindel::server::cues_detail {

struct BatchRun {
  // Under the caller's mutex: batches finished, snapshots taken, and the first batch's failure
  // (a batch that begins after a failure asks nothing).
  int finished = 0;
  int64_t taken = 0;
  std::optional<base::Error> failure;
  // The newest snapshot's number, also read without the caller's mutex by the writers.
  std::atomic<int64_t> latest{0};
  // Under writeMu: the number of the newest snapshot written or being written, whether a
  // batch is writing, and the newest snapshot handed to that batch to write after its own.
  std::mutex writeMu;
  int64_t written = 0;
  bool writing = false;
  int64_t queuedNumber = 0;
  SnapshotWriter queued;
};

// Writes the snapshot numbered n, unless a newer one was written already or has been taken
// since (its own batch writes it, and it holds everything this one holds); the writer's error.
// While another batch writes, the snapshot is handed to that batch, which writes it (or a newer
// one) after its own, and this call returns at once: a batch does not wait on another's disk
// write before it ends.
base::Result<void> writeSnapshot(BatchRun& run, int64_t n, const SnapshotWriter& write);

// The done entries of the up to 4 indices ahead of first (called under the caller's mutex).
CueTexts contextBefore(const CueTexts& done, int first);

}  // namespace brindel::server::cues_detail
