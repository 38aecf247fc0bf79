// The lifetime counters: a few numbers of the server's whole life that never expire, in the
// table lifetime (one row per key). Records ("peak_viewers", "peak_live", "peak_up",
// "peak_jobs": the highest value seen and when; an equal value keeps the older time), totals
// that only grow ("sent_bytes", "served_seconds", "live_seconds", "hour_00" … "hour_23" of
// viewing by local hour, "passes", "encoded_seconds"; an addition of 0 writes nothing) and
// "since", the first day. Filled from each completed status minute, each finished encode pass
// and, once per database, a seeding from the history that came before.
//
// Threads: lifeMinute runs in the status loop, lifePass in the job runner's tasks, the
// seeding before the job lanes start; each is one write transaction. Writes never stop their
// callers: a failure is logged and the minute or pass is lost.
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/json_fwd.h"
#include "db/db.h"

namespace brindel::http {
class Mux;
}

namespace brindel::server {

class App;
struct StatusPoint;

// The record write: inserts the row, or replaces value and time when the value is greater.
base::Result<void> lifeRecord(db::Dbtx& tx, std::string_view key, int64_t at, double value);
// The total write: nothing for 0; else inserts the row or adds to its value.
base::Result<void> lifeAdd(db::Dbtx& tx, std::string_view key, double value);

// One completed one-minute status point: the four records at its time (even at 0), then the
// totals of the minute, its viewing counted under the local hour of its start (t − 60 s).
void lifeMinute(App& app, const StatusPoint& minute);
// One finished encode pass of a media lasting `seconds`.
void lifePass(App& app, double seconds);
// The one-time seeding from status_points, users, media and the done "normalize" jobs; true
// when its transaction committed (the runner's start stores the marker "lifetime_seeded").
bool seedLifetime(App& app);
// The answer of GET /api/admin/status/lifetime: since, records, totals (with the totals
// computed from the library and the watch history), hours, zone, busy_day, top. Reads that
// fail leave their members at zero or empty.
base::Json lifetimeOf(App& app);

// GET /api/admin/status/lifetime (administrators).
void apiLifetime(App& app, http::Mux& mux);
// Sets the seeding into the job runner's start and the pass counter into the pipeline (after
// installJobs and installPipeline).
void installLifetime(App& app);

}  // namespace brindel::server
