// Queueing and moving jobs: a new job (or the pending twin that absorbs it), moves of rows
// from state to state, cancelling queued jobs, moving a job to the front, counting, and the
// server's write transactions, whose commits wake the job runner. Safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "db/db.h"
#include "db/tx.h"
#include "server/jobs/model.h"

namespace brindel::server {

class App;

// ---- Queueing and moving jobs --------------------------------------------------------------

struct MovedJob {
  int64_t id = 0;
  std::string kind;
  bool operator==(const MovedJob&) const = default;
};

// Queues a job (or gives the id of a pending twin) and wakes the lane that serves its kind.
base::Result<int64_t> enqueue(App& a, std::string_view kind, int64_t ref, std::string_view arg, int priority);
// The same on a handle or an open transaction, without the wake-up (a commit of inTx wakes).
base::Result<int64_t> enqueueIn(db::Dbtx& tx, std::string_view kind, int64_t ref, std::string_view arg, int priority);

// One UPDATE: every job in one of the states `from` (a parenthesised list of quoted
// states) meeting the condition gets the state `to` and the extra assignments (empty or
// beginning ", "). The texts are the caller's fixed fragments, never outside input; the
// arguments bind the assignments' placeholders, then the condition's.
base::Result<std::vector<MovedJob>> moveJobsArgs(db::Dbtx& tx, std::string_view to, std::string_view from,
                                                 std::string_view extra, std::string_view cond, db::Args args);
template <class... A>
base::Result<std::vector<MovedJob>> moveJobs(db::Dbtx& tx, std::string_view to, std::string_view from,
                                             std::string_view extra, std::string_view cond, const A&... args) {
  const db::Value v[] = {db::Value(args)..., db::Value()};
  return moveJobsArgs(tx, to, from, extra, cond, db::Args(v, sizeof...(A)));
}
// The queued jobs meeting the condition become cancelled (finished now, lease cleared).
base::Result<std::vector<MovedJob>> cancelQueuedArgs(db::Dbtx& tx, std::string_view cond, db::Args args);
template <class... A>
base::Result<std::vector<MovedJob>> cancelQueued(db::Dbtx& tx, std::string_view cond, const A&... args) {
  const db::Value v[] = {db::Value(args)..., db::Value()};
  return cancelQueuedArgs(tx, cond, db::Args(v, sizeof...(A)));
}
// The queued jobs that wait for a later try (not_before in the future) and meet the condition
// become due now, and the runner is woken; the jobs made due (none when the write fails:
// they keep their wait). The condition is the caller's fixed text; the arguments bind it.
base::Result<std::vector<MovedJob>> dueNowArgs(App& a, std::string_view cond, db::Args args);
template <class... A>
base::Result<std::vector<MovedJob>> dueNow(App& a, std::string_view cond, const A&... args) {
  const db::Value v[] = {db::Value(args)..., db::Value()};
  return dueNowArgs(a, cond, db::Args(v, sizeof...(A)));
}
// Moves the queued jobs of the kind and ref with an empty arg to the front (priority 1).
void hurry(App& a, std::string_view kind, int64_t ref);
// The kind's jobs queued or running (of the ref when given); 0 when the read fails.
int activeJobs(App& a, std::string_view kind, std::optional<int64_t> ref = std::nullopt);

// The write transactions of the server: db::inTx with the runner's wake-up on each commit
// (the work may run up to three times, see db::inTx).
base::Result<void> inTx(App& a, const db::TxWork& work);
// Queues one job of the kind for each id, in transactions of at most 500 jobs, in the ids'
// order; the callbacks run, in order, inside the last batch's transaction. The first batch
// that fails ends it with that error; earlier batches stay committed.
base::Result<void> enqueueMany(App& a, std::string_view kind, const std::vector<int64_t>& ids, std::string_view arg,
                               int priority, const std::vector<db::TxWork>& callbacks = {});
// In one inTx: the work writes a row and gives its id, then an "images" job is queued for it
// with the priority. The id of the work's last attempt, or the transaction's error (then
// neither the row nor the job stays).
base::Result<int64_t> withPictureJob(App& a, int priority, const std::function<base::Result<int64_t>(db::Dbtx&)>& work);

// "Resuming 4 pending jobs (3 normalization, 1 probe)"; nothing without pending jobs.
void logQueue(App& a);

}  // namespace brindel::server
