// Inside the invariants sweep: the checks of the job room's own rows, which installReconcile
// adds (pictures coming or replaced with no job, stores being retired with no job).
#pragma once

#include <cstdint>

namespace brindel::server {

class App;

namespace jobs_reconcile {

// An artwork row pending for a minute with no job is queued again, or marked failed when its
// last job failed.
void pictures(App& a, int64_t t);
// A replaced picture with no job: its new source made again.
void stalePictures(App& a, int64_t t);
// A store being retired with no job: its "evacuate" queued again.
void stores(App& a, int64_t t);

}  // namespace jobs_reconcile

}  // namespace brindel::server
