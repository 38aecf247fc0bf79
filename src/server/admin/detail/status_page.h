// The Status page's two answers: what the machine and the server do now (GET
// /api/admin/status) and their history over a range of up to 64 days with the jobs finished
// and failed per bucket (GET /api/admin/status/history).
//
// Threads: handlers run in request tasks beside the status loop. Locks are taken one after
// the other, never nested across registries: the status log's lock for the copy of its
// samples, then (through AdminSeams::liveGlance) the places lock, the sound runs' lock and
// each run registry's lock with a run's own inside it. The history reads only the database.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json_fwd.h"

namespace brindel::server {

class App;
struct StatusPoint;

// x rounded to one decimal, halves away from zero.
double round1(double x);

// One series of upload per viewer. JSON {"who", "values"}.
struct ViewerUp {
  std::string who;  // the viewer's label; empty for the series of all further viewers
  std::vector<double> values;
};
void to_json(base::Json& j, const ViewerUp& v);

// The labels by their upload over the points (value × resolution), largest first, equal ones
// by label: a series each for the first six, a seventh with an empty who for the rest.
std::vector<ViewerUp> upByViewer(const std::vector<StatusPoint>& points);

// Finished jobs per bucket: (done, failed) per bucket from start, the bucket's length and
// start. bucket ≤ 0 chooses from the ladder 60 s … 86400 s the first giving at most 120
// buckets; boundaries fall on offset plus whole multiples of the bucket.
struct FinishedJobs {
  std::vector<std::pair<int64_t, int64_t>> done;
  int64_t bucket = 0;
  int64_t start = 0;
};
FinishedJobs statusFinished(App& app, int64_t from, int64_t to, int64_t offset, int64_t bucket);

// The query of the history as read (each 0 when missing or not a number).
struct HistoryAsk {
  int64_t to = 0, from = 0, bucket = 0, doneBucket = 0, shown = 0, tz = 0;
};
// The history answer at now; 503 "starting" without a status log.
base::Result<base::Json> statusHistory(App& app, const HistoryAsk& ask, int64_t now);

// The jobs the runner runs now, described in one batch, earliest start first.
base::Json statusJobs(App& app);
// {dir: the data folder made absolute (as configured when it cannot be), docker}.
base::Json dataPlace(App& app);
// The live answer; 503 "starting" without a status log.
base::Result<base::Json> statusNow(App& app);

}  // namespace brindel::server
