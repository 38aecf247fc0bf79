// Small services about a series ("show") and its files that identification, the title files
// page and the maintenance page share: the comparison key of a title, the episode number
// written right after the show's own name, the TMDB identity of a series, and an episode
// that exists, made on demand.
//
// Threads: any task; nothing here keeps state.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "meta/parse.h"
#include "meta/tmdb.h"

namespace brindel::server {

class App;

// Lower case, only letters (L) and decimal digits (Nd).
std::string titleKey(std::string_view text);

// The TMDB client and series id of a series: 400 "this show does not come from TMDB" without
// a TMDB id, 400 "TMDB key not configured" without a key.
struct SeriesIdentity {
  std::shared_ptr<meta::TMDB> tmdb;
  int64_t id = 0;
};
base::Result<SeriesIdentity> seriesTMDB(App& app, int64_t series);

// The episode row for the numbers: the own series' episode (found or made) when tmdbID is 0,
// else ensureEpisode's, TMDB's not found read as errNoSuchEpisode. An episode below 1 or a
// season below 0 is errNoSuchEpisode at once.
base::Result<int64_t> knownEpisode(const base::Context& ctx, App& app, meta::TMDB* tmdb, int64_t series,
                                   int64_t tmdbID, int64_t season, int64_t episode);

}  // namespace brindel::server
