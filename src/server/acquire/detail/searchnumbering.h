// A followed series' missing episodes as searches: grouped by the season (or, when the series
// is searched in one of its TMDB cut's layouts, by the layout's part) they are asked under,
// each group led by one target that carries the group's queries (a whole-season pack when
// more than half of a fully aired season is missing), its other episodes routed to that lead.
// Also the administrator's view of a series' episodes in that same numbering.
//
// Threads: any. Everything here only reads, through the reader pool; the layouts come from
// the memo cache. Failed reads count as empty (no layout, no copies, no grabs).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "server/acquire/detail/take.h"
#include "server/indexers/measure.h"
#include "server/indexers/wanted.h"

namespace brindel::server {

class App;

// The missing episodes of one series, by season (missingOf's answer for it).
using SeasonsMissing = std::map<int, SeasonMissing>;

// The pack a group asks for instead of its single episodes, or none. The key is the group's
// aired season, or its part when a layout is searched; pairs are the group's aired
// (season, episode). Aired numbering: the season has fully aired and more than half of its
// aired episodes are in the group (2 at least). Layout: every aired season the part draws
// from has fully aired, or lacks nothing, and the group holds more than half of the part's
// positions (2 at least); the pack names the aired season holding most of the group (the
// lower on a tie), the layout's id and part, the part's size and that season's episodes of
// the group. Not stamped by name.
std::optional<Wanted> seasonPack(App& app, const SeriesNumberings& n, int key, const SeasonsMissing& missing,
                                 const Wanted& base, const std::vector<EpNum>& pairs);

// The queries of a group: the season (or part) by the series' ids and first name; for a
// series whose original language is "ja", one text query "<name> <nn>" more for each member
// with an absolute number, up to kMostQueries in all.
std::vector<TorznabQuery> seasonQueries(const SeriesNumberings& n, int key, const std::vector<EpNum>& pairs,
                                        const Wanted& base);

// The series' targets for the missing episodes, each with reason "missing": first the episodes
// a searched layout does not hold (each searched alone in the aired numbering), then each
// group in ascending key as its lead (the pack, else its first episode, carrying
// seasonQueries) followed by its routed episode targets. The filter, when not empty, keeps
// the episodes whose (season, 0) or (season, episode) it lists. Empty when the series cannot
// be read as a title.
std::vector<Target> seasonTargets(App& app, int64_t series, const std::vector<EpNum>& filter,
                                  const SeasonsMissing& missing);
// seasonTargets from the series' base target as wantedOf(series, 0, 0) reads it.
std::vector<Target> seasonTargetsOf(App& app, const Wanted& base, const std::vector<EpNum>& filter,
                                    const SeasonsMissing& missing);
// seasonTargets over missingOf of that one series.
std::vector<Target> missingTargets(App& app, int64_t series, const std::vector<EpNum>& filter);

// One episode of the administrator's episode view.
struct SeriesEp {
  int season = 0;  // TMDB's
  int episode = 0;
  int part = 0;  // the searched layout's part, else the season
  int pos = 0;   // the position in the part, else the episode
  std::string title;
  std::string airDate;          // "YYYY-MM-DD"; left out when empty
  std::string state;            // "have", "missing", "upcoming" or "ignored"
  std::optional<Measured> copy; // the measure of the copy that plays; left out when none
  std::string grab;             // the state of a grab under way covering it; left out when none
  double progress = 0;          // that grab's torrent, while downloading; left out when 0
};
// {"season", "episode", "part", "pos", "title", "air_date", "state", "copy", "grab", "progress"}
void to_json(nlohmann::ordered_json& j, const SeriesEp& e);

// Every episode above season 0 of the series' TMDB cut that the searched numbering holds,
// sorted by part and position; titles in the languages given (none: the metadata
// languages). A grab's state and progress come from its entry for the episode, else from its
// entry for the whole season.
std::vector<SeriesEp> seriesEpisodes(App& app, int64_t series, const std::vector<std::string>& langs);

}  // namespace brindel::server
