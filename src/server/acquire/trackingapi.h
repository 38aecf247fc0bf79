// The administration routes of the acquisitions' overview, of finding a title on TMDB, of a
// tracked title's sheet (its torrent given by hand, the queries a search would send, a search
// from the sheet) and of the indexers (list, add, change, check, delete). Every route is for
// administrators and lies behind the acquisitions' gate. No answer carries an indexer's key:
// each shows `has_key` and the address with its key values masked.
//
// Threads: request threads. The torrent route holds the acquisitions' takeLock from its busy
// test to the end of the torrent's addition; the search route runs at most 3 searches at once
// on tasks of its own, detached from the request (a client that goes away does not stop them,
// the server's shutdown does) and waits for all of them.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "base/error.h"
#include "server/indexers/wanted.h"

namespace brindel::http {
class Mux;
}

namespace brindel::server {

class App;

// What the administrator asks to search: a film (season and episode 0), a whole season
// (episode 0), one episode, or a list of episodes, which takes precedence.
struct SearchReq {
  int season = 0;
  int episode = 0;
  std::vector<std::pair<int, int>> episodes;  // [season, episode] pairs

  // The search targets asked for the title, each with its reason and measured copies; with a
  // list of episodes, no more than limit of them counted when limit is above 0 (the missing
  // episodes' targets counted first). 404 "no such title".
  base::Result<std::vector<Target>> targets(App& app, int64_t title, int limit) const;
};

// The most targets the queries route counts.
inline constexpr int kSheetTargets = 12;
// The most searches from the sheet at once.
inline constexpr int kSheetSearches = 3;

// GET /api/admin/tracking, GET /api/admin/tracking/find, GET /api/admin/tracking/titles/{id},
// POST /api/admin/tracking/titles/{id}/torrent, …/queries and …/search, GET and POST
// /api/admin/indexers, PUT and DELETE /api/admin/indexers/{id}, POST /api/admin/indexers/{id}/check.
void apiTracking(App& app, http::Mux& mux);

}  // namespace brindel::server
