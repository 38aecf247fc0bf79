// Finding the TMDB id of the film or series a file name speaks of: an id written in the
// name wins, then an IMDb id looked up on TMDB, then (for a series) the series already in
// the library, then TMDB's search, whose results are scored against the name's title and
// year so that only a convincing hit is taken. Also the series the other files of a folder
// sit on, which identification falls back to.
//
// Threads: any task; the functions hold no state. A failed TMDB search is returned as the
// client's error (the identify job is retried); errNoMatch (identstate.h) is a final "found
// nothing".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "meta/parse.h"
#include "meta/tmdb.h"

namespace brindel::server {

class App;

// The best of TMDB's results for the query and year: (id, score), (0, −1) when the query is
// empty once normalised or there is no result. Earlier results win ties.
std::pair<int64_t, int> bestCandidate(const std::vector<meta::SearchResult>& results, std::string_view query, int year);

// The title cut at its first separator (" - ", " – ", " — ", " | ", ": ") after its start,
// when at least 2 characters remain; none otherwise.
std::vector<std::string> shorterTitles(std::string_view title);

// The TMDB film or series of a name; errNoMatch when nothing convincing is found.
base::Result<int64_t> matchMovie(const base::Context& ctx, App& app, meta::TMDB& tmdb, const meta::Parsed& p);
base::Result<int64_t> matchSeries(const base::Context& ctx, App& app, meta::TMDB& tmdb, const meta::Parsed& p);

// The one series the other files of the media's top folder (same source) are placed on or
// hinted to, with its TMDB id (0 without one); (0, 0) when there is not exactly one.
struct FolderSeriesOf {
  int64_t id = 0;
  int64_t tmdb = 0;
};
FolderSeriesOf folderSeries(App& app, int64_t mediaId, int64_t sourceId, std::string_view relPath);

}  // namespace brindel::server
