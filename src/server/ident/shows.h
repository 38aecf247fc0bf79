// The Shows view of the Matching page: the episode files identification left on no title,
// gathered into one group per show (by the series the other files of their top folder sit
// on, else by the library series whose name and year the file name gives, else by that name),
// and the operations that give many files to one series at once and identify them again.
//
// Threads: request threads. identifyNow runs the identify job's work inside the request for
// up to 20 files; more are queued for the job runner.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace brindel::http {
class Mux;
}

namespace brindel::server {

class App;

struct ShowFile {
  int64_t id = 0;
  std::string path;
  int64_t height = 0;
  double duration = 0;
};
void to_json(base::Json& j, const ShowFile& f);

struct ShowGroup {
  std::string key;  // "series:<id>" or "show:<title key>:<year>"
  std::string show;
  int64_t year = 0;
  int64_t files = 0;
  std::vector<int64_t> ids;
  std::string sample;
  std::string folder;
  int64_t folders = 0;
  std::vector<ShowFile> list;
  std::string error;
  int64_t series_id = 0;
  std::string series_title;
  int64_t series_year = 0;
  int64_t poster = 0;
  int64_t trying = 0;
};
void to_json(base::Json& j, const ShowGroup& g);

// The groups of the unmatched episode files passing the text filter, largest first (groups of
// one size in the path order of their first files).
base::Result<std::vector<ShowGroup>> showGroups(App& app, std::string_view q);

// The longest leading folder path the slash-separated paths share; "" for none or ".".
std::string commonDir(const std::vector<std::string>& paths);

// The TMDB series imported (or found in the library), the files given to it (series_hint,
// not_of cleared), its "episodes" job queued at priority 1 (a pending twin reused and moved
// to the front; a failure logged), the files identified: (series, files queued).
struct ChosenSeries {
  int64_t series = 0;
  int64_t queued = 0;
};
base::Result<ChosenSeries> chooseSeries(const base::Context& ctx, App& app, const std::vector<int64_t>& media,
                                        int64_t tmdbID);
// The same for a library series; one with a TMDB id goes through chooseSeries. 400 "not a
// series" for any other work.
base::Result<int64_t> chooseOwnSeries(const base::Context& ctx, App& app, const std::vector<int64_t>& media,
                                      int64_t work);
// More than 20 files are queued for identification; fewer are identified in the request and
// only those that failed are queued. The number queued.
base::Result<int64_t> identifyNow(const base::Context& ctx, App& app, const std::vector<int64_t>& media);

// GET /api/admin/matching/shows.
void apiShows(App& app, http::Mux& mux);

}  // namespace brindel::server
