// Claiming chunks: this machine (the worker "local") through the chunk loop of each running
// pass (chunked.h), remote encode workers through the worker routes, which long-poll on the
// chunk wake-up. The claim is one UPDATE with a sub-select, so two machines never get the same
// chunk; every later change a holder makes to its chunk goes through chunkOwned, conditional on
// the row still being "running" and held by it. Chunks of remote workers that fall silent go
// back to the queue (requeueStale, the loop "chunks"). docs/chunks.md has the whole mechanism.
//
// Threads: every function may be called from any task. The wake-up's lock is held only to
// take, make or raise its signal.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "db/db.h"
#include "norm/caps.h"
#include "norm/videorun.h"
#include "wproto/messages.h"

namespace brindel::server {

class App;
struct PassInSeams;

// The chunk wake-up: a signal that is absent until somebody waits. wait takes the current
// signal (making one when there is none); fire raises it, waking every holder at once, and
// removes it, so that the next wait gets a fresh one. A claimer takes the signal before it
// asks for a chunk, so a fire between the question and the wait is not missed.
class Wakeup {
 public:
  std::shared_ptr<base::Signal> wait();
  void fire();

 private:
  std::mutex mu_;  // sig_
  std::shared_ptr<base::Signal> sig_;
};

// The attempts a chunk gets before it fails.
constexpr int kChunkAttempts = 3;

// The chunk state of an App (App::chunks).
struct ChunksState {
  Wakeup wake;
  // "CASE WHEN attempts >= 3 THEN 'failed' ELSE 'queued' END": the state a failure leaves.
  std::string failState;
  // What a pass needs of other subsystems (passin.h; made by installChunkedPasses).
  std::shared_ptr<PassInSeams> pass;
  // Held through requeueStale: the chunk loop and a caller of its own never take back and
  // report the same silent chunks twice.
  std::mutex staleMu;
};

// Makes the App's chunk state and sets the job system's takeChunksBack (after installJobs).
void installChunks(App& a);
// The App's chunk wake-up.
Wakeup& chunkWake(App& a);

// Claims the first claimable chunk (queued, of a queued or running job; of that job only when
// given), in the order of job and index, whose signature the capabilities satisfy: it becomes
// "running" on the worker with one more attempt. The task comes with its chunk id, the stored
// probe and analysis of its media when the spec has none, and hw_decode from its setting. None
// when nothing fits or another machine took the chunk first.
base::Result<std::optional<wproto::Task>> claimChunk(App& a, std::string_view worker, const norm::Capabilities* caps,
                                                     std::optional<int64_t> jobId);
// What the claim route answers a remote worker: a draining worker gets the drain flag and no
// chunk; one whose running chunks still encoding (progress below 1) fill its slots gets none;
// otherwise claimChunk over all jobs, the task's source being its signed source link.
base::Result<wproto::Claim> claimFor(App& a, int64_t workerId, const norm::Capabilities* caps, std::string_view state);

// Remote chunks whose heartbeat is older than 90 s, or whose progress has not moved for 10
// minutes, go back to the queue (failed at their third attempt); "local" chunks are never
// looked at. Logs one warning per worker and kind of silence; fires the wake-up.
void requeueStale(App& a);

// Records a failure of the worker's chunk: queued again, or failed at its third attempt, with
// the error's text. The 409 "chunk withdrawn" when the chunk is no longer running on that worker.
base::Result<void> failChunk(App& a, int64_t chunkId, std::string_view worker, const base::Error& err);

// Encodes a chunk this machine claimed into its folder (emptied first), writing its progress
// at most every 3 s while it still holds the chunk. The caller records the outcome.
base::Result<void> runChunkLocal(App& a, const base::Context& ctx, const wproto::Task& task, const std::string& source);

// The progress callback of a chunk this machine encodes: writes progress, speed and heartbeat
// (never moved_at) at once and then at most every 3 s of the App's clock, while it holds the
// chunk; a failed write is only logged. Called from one thread at a time.
norm::VideoProgress localProgress(App& a, int64_t chunkId);

// A file name a remote worker sent, cleaned ("." elements dropped, ".." resolved, repeated
// separators folded); "invalid file name" when it cleans to ".", climbs out (".."), is
// absolute or holds ":".
base::Result<std::string> safeRel(std::string_view name);

// Applies the assignments (SQL such as "state = 'done', progress = 1", whose arguments come
// first) to the chunk only while it is "running" on that worker; whether a row changed.
base::Result<bool> chunkOwnedArgs(db::Execer& ex, int64_t chunkId, std::string_view worker, std::string_view set,
                                  db::Args args);
template <class... A>
base::Result<bool> chunkOwned(db::Execer& ex, int64_t chunkId, std::string_view worker, std::string_view set,
                              const A&... args) {
  const db::Value v[] = {db::Value(args)..., db::Value()};
  return chunkOwnedArgs(ex, chunkId, worker, set, db::Args(v, sizeof...(A)));
}

// Every chunk running on the worker goes back to the queue; fires the wake-up.
base::Result<void> takeChunksBack(App& a, std::string_view worker);
// The same statement inside the caller's transaction, without the wake-up (the caller fires it
// after its commit).
base::Result<void> takeChunksBackIn(db::Execer& ex, std::string_view worker);

// The token of a chunk's source link for a worker ("<worker>.<chunk>.<expiry>.<mac>", valid
// 12 h), and the worker and chunk of a token that is well formed, signed by this server and
// not expired.
std::string sourceToken(App& a, int64_t workerId, int64_t chunkId);
std::optional<std::pair<int64_t, int64_t>> parseSourceToken(App& a, std::string_view token);

}  // namespace brindel::server
