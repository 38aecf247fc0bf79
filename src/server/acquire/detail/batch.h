// One action over many tracked titles at once, from the acquisition lists: want or stop
// wanting them, lock their quality, give them a profile or a search numbering, set episodes
// and seasons aside or take them back, or look for them on the indexers now (fetchNow, a task
// "fetch" of one step per lead target).
//
// Threads: request handlers. The search-now task runs in a counted task of its own beside the
// passes; its busy set is read once when it starts and grows with its own takes.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_fwd.h"
#include "server/acquire/detail/wantjob.h"
#include "server/indexers/wanted.h"

namespace brindel::server {

class App;

// The body of POST /api/admin/tracking/batch. JSON: ids, tmdb, action, profile, layout,
// episodes ([season, episode] pairs; episode 0 for the whole season), queue. `by` is the
// signed-in administrator's name, set by the route and never read from the body.
struct TrackingReq {
  std::vector<int64_t> ids;
  std::vector<TMDBTitle> tmdb;
  std::string action;
  int64_t profile = 0;
  std::string layout;
  std::vector<std::pair<int, int>> episodes;
  bool queue = false;
  std::string by;
};
void from_json(const base::Json& j, TrackingReq& r);

// Runs the action: "lock", "unlock", "unwant", "ignore", "unignore", "layout" answer no value
// (ok); "want" {"ids": [...]} or with queue {"queued": n, "task": id}; "profile" {"found": n,
// "fits": m}; "fetch" {"looked_for": n, "task": id} or 409 "add an indexer first"; anything
// else 400 "unknown action". Only works of kind "movie" or "series" change. A failed write is
// answered as its error, the memo keys forgotten all the same.
base::Result<base::Json> trackingBatch(const base::Context& ctx, App& app, const TrackingReq& req);

// Starts the search-now task over the lead targets (those not routed): one step per lead, a
// busy lead without queries of its own passed over, each search's releases kept, journalled
// with the way "now" and the best taken, its next search an hour away. 0 without targets.
base::Result<int64_t> fetchNow(App& app, const std::vector<Target>& targets);

}  // namespace brindel::server
