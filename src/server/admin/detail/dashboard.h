// The dashboard: the media files counted by where they stand on their way from found to
// encoded, the job queues by kind and pass, the encoding speed, the machines that encode, the
// stores, the damaged sources and the activity feed in one answer; and the two numbers the
// administration shows as badges (failed jobs, playback incidents of the week).
//
// The counts are shared: the Status page reads queueCounts, the Maintenance page
// catalogCounts, the attention list failedJobs. catalogCounts and failedJobs are kept in the
// memo cache for 10 s under "catalog counts" and "jobs failed" (prefixes an administrator's
// change forgets at once); concurrent callers share one computation.
//
// Threads: every function may be called from any request's task; each read goes through the
// reader pool and none holds a lock of its own. A failed read gives zero counts or empty lists.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json_fwd.h"

namespace brindel::server {

class App;

// Counts over the table media. JSON {"total","visible","pending_ident","pending_pass1",
// "partial","done","failed","damaged","encode_failed","ident_failed","no_episode"}.
struct CatalogCounts {
  int64_t total = 0;
  int64_t visible = 0;       // distinct media of the view playable
  int64_t pendingIdent = 0;  // unplaced, not failed to encode, no identification error, awaiting identification
  int64_t pendingPass1 = 0;  // placed, no pass yet, sound, not failed to encode
  int64_t partial = 0;       // placed, some passes of more
  int64_t done = 0;          // placed, every pass done
  int64_t failed = 0;        // an encode error or identification failed
  int64_t damaged = 0;       // placed, no pass yet, damaged source
  int64_t encodeFailed = 0;  // placed, no pass yet, sound, failed to encode
  int64_t identFailed = 0;   // unidentified, no series known
  int64_t noEpisode = 0;     // unidentified, the series known but not the episode
  bool operator==(const CatalogCounts&) const = default;
};
void to_json(base::Json& j, const CatalogCounts& c);

// One group of jobs. JSON {"kind","pass" (left out when 0),"queued","running","failed"}.
struct QueueCount {
  std::string kind;
  int64_t pass = 0;  // "normalize": the pass encoded, from 1; 0 for other kinds
  int64_t queued = 0, running = 0, failed = 0;
  bool operator==(const QueueCount&) const = default;
};
void to_json(base::Json& j, const QueueCount& q);

// The counts kept 10 s under "catalog counts"; countCatalog when absent or older.
CatalogCounts catalogCounts(App& app);
// One pass over media for the total and nine sums, one read of playable for visible.
CatalogCounts countCatalog(App& app);
// The jobs queued, running or failed by kind and pass, ordered by kind then pass.
std::vector<QueueCount> queueCounts(App& app);
// Hours of content encoded (done "normalize" jobs finished within the period) per hour.
double throughput(App& app, base::Duration period);
// The failed jobs, less failed "images" jobs of a picture without a pinned language whose
// owner has another ready or stale picture of the kind; kept 10 s under "jobs failed".
int64_t failedJobs(App& app);
// Media with a damaged source still seen at a path, kept 10 s under "dashboard damaged".
int64_t damagedCount(App& app);
// The answer of GET /api/admin/dashboard.
base::Json dashboardOf(App& app);

}  // namespace brindel::server
