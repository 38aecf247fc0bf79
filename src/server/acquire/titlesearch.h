// The administrator's search of one title with texts of their own: every release placed on
// the film, or on the season or episode of the series its name designates, judged, kept, and
// when asked the best of each chosen target taken.
//
// Threads: any; the indexers are asked in parallel, the rest runs in the request's task.
#pragma once

#include <optional>
#include <set>

#include "http/mux.h"
#include "release/parse.h"
#include "server/indexers/wanted.h"

namespace brindel::server {

class App;

// The most texts one title search sends.
constexpr size_t kMostTexts = 12;

// The target within the series that a parsed release designates: a season pack its whole
// TMDB season (through the searched layout's parts: Order, PackSeason, Only; a part spanning
// two TMDB seasons designates nothing), an episode release its episode stamped with the
// numbering. None when the name places it on nothing of the series.
std::optional<Wanted> seriesTarget(App& app, const SeriesNumberings& n, const Wanted& series, const release::Release& r);

// Whether a series target found by the search may be taken with the asked (season, episode)
// pairs, episode 0 asking a whole season: an episode when it is asked; a pack that covers
// `only` episodes when each of them is; any other season above 0 when every episode of it in
// the numbering is.
bool mayTake(const Wanted& w, const SeriesNumberings& n, const std::set<EpNum>& pairs);

// POST /api/admin/tracking/titles/{id}/query (administrators).
void apiTitleSearch(App& app, http::Mux& mux);

}  // namespace brindel::server
