// Importing a TMDB film or series as a title: its works row with the TMDB cut, its texts in
// the metadata languages (texts set by hand kept), its alternative titles, its age limit, its
// cast and crew, its artwork records (tmdbart.h) and its full-text search entry. Also the text
// function every full-text search of the server takes its MATCH argument from.
//
// Threads: imports run on job and request threads at once. TMDB is asked before the key lock
// ("movie:" in the App's titleLocks, "tv:" in its seriesLocks) is taken; the lock, held until the
// import returns, makes a second import of the same title wait and then find it. Every step
// after the works row is best effort (logged, never stops the import).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "meta/tmdb.h"

namespace brindel::server {

class App;
struct MetaSettings;

// A film or series imported: the title's id. Without refresh an existing title is returned
// at once, without asking TMDB. A series imported (or refreshed) gets its "episodes" job at
// priority 30 (a pending twin reused; a failure to queue logged).
base::Result<int64_t> importMovie(const base::Context& ctx, App& app, meta::TMDB& tmdb, int64_t tmdbID, bool refresh);
base::Result<int64_t> importSeries(const base::Context& ctx, App& app, meta::TMDB& tmdb, int64_t tmdbID, bool refresh);

// The facts of a title written on its row.
struct WorkFacts {
  std::string originalLang;
  int year = 0;
  int64_t runtime = 0;
  std::string airDate;
};
// A new title (existing 0) with its TMDB cut, or the facts of an existing one updated.
base::Result<int64_t> upsertWork(App& app, int64_t existing, std::string_view kind, int64_t tmdbID,
                                 std::string_view imdbID, std::string_view originalTitle, const WorkFacts& facts,
                                 const meta::Details& d);

// The texts of every metadata language and the alternative titles, in one transaction.
void storeLocalized(App& app, int64_t work, const meta::Details& d, std::string_view title, std::string_view overview,
                    std::string_view tagline, const MetaSettings& settings);

// One certification of TMDB.
struct CertRow {
  std::string country;
  std::string rating;
};
// The age of the best-ranked known rating (the settings' country, then "US", then others;
// the highest age within a rank), or none.
std::optional<int> synthAge(App& app, const std::vector<CertRow>& certs, std::string_view country);
void storeAge(App& app, int64_t work, const std::vector<CertRow>& certs);

// TMDB's cast and crew of a title (dubbing credits stay), with photos for new people.
void storeCredits(App& app, meta::TMDB& tmdb, int64_t work, const std::vector<meta::Cast>& credits);

// Rewrites the title's search entry when its text changed.
void refreshSearch(App& app, int64_t work);
// The search entry's text: the original title, then the other titles sorted, by " · ".
std::string searchText(App& app, int64_t work);

// A picture record for the source (detail/tmdbart.h's addArtwork), then its "images" job
// moved to the front: the id of the record written or found, 0 when nothing could be written.
// A source that is not a web address is a local file (an uploaded picture).
int64_t askedArtwork(App& app, std::string_view owner, int64_t ownerId, std::string_view kind, std::string_view lang,
                     int position, std::string_view src);
// Records the source's size when the id, the width and the height are all at least 1.
void setArtSource(App& app, int64_t id, int64_t width, int64_t height);

// Free text as a full-text MATCH expression: every word a prefix phrase ("word"*), all
// required; "\"\"" when no word is left.
std::string ftsQuery(std::string_view text);
// (Its companion for LIKE patterns, likeEscape, is in library/sidecars.h.)

}  // namespace brindel::server
