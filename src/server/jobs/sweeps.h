// The sweeps of the job system: every 15 s the sweep renews the leases of the runs of this
// process, stops runs with no progress for 2 hours (tried again), writes ends that could not
// be recorded, and gives rows whose lease ran out back to the queue (model jobs fail); the
// purge drops old ended jobs; the tmp sweep removes the work files of ended jobs.
// docs/job-claim.md describes the lease.
#pragma once

#include <cstdint>

namespace brindel::server {

class App;

// One sweep; a no-op without a job runner.
void sweepJobs(App& a);
// Drops done and cancelled jobs finished 30 days before now, failed ones after 90 days, in
// statements of 2000 rows, then the chunks of jobs that are gone and the ended jobs' work folders.
void purgeJobs(App& a, int64_t now);
// Removes the job work files in the data folder's tmp (a transcription's sound stays while its
// job may still need it).
void sweepTmp(App& a);

}  // namespace brindel::server
