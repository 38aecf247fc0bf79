// The administrator's acquisition lists: the wanted films, the films missing from the
// collections held in part, the series of the library with what each lacks, the counts of
// the pages' tabs, and the routes that serve them (the batch route beside them is batch.h's).
//
// Threads: any; everything here only reads. The series list is kept 10 s in the memo cache
// per user, tab and search text (seriesList), with its rows' JSON text, of which a page is a
// piece; the film lists are read on each request.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/mux.h"

namespace brindel::server {

class App;
struct User;

// One row of the film lists. JSON: id, tmdb_id, title, year, poster, locked, profile, grab,
// last_search, next_search, collection, wanted, found, fits; all but id and title left out
// when zero or empty.
struct FilmRow {
  int64_t id = 0;  // the work id; in the collections tab the film's TMDB id
  int64_t tmdb = 0;
  std::string title;
  int64_t year = 0;
  int64_t poster = 0;
  bool locked = false;
  int64_t profile = 0;  // 0: the kind's default
  std::string grab;     // the state of the newest grab, whatever it is
  int64_t lastAt = 0;   // the latest last_at of its search rows
  int64_t nextAt = 0;   // the earliest next_at of its search rows
  std::string collection;
  bool wanted = false;
  int found = 0;
  int fits = 0;
};
// Appends the row's JSON object (base::JSONObjectText).
void appendJSON(std::string& out, const FilmRow& r);

// One row of the series list. JSON: id, title, year, poster, followed (always), ended,
// locked, profile, aired, have, count (those three always), next, grabs, found, fits.
struct SeriesRow {
  int64_t id = 0;
  std::string title;
  int64_t year = 0;
  int64_t poster = 0;
  bool followed = false;
  bool ended = false;
  bool locked = false;
  int64_t profile = 0;
  int aired = 0;      // TMDB episodes (season above 0) aired by today
  int have = 0;       // aired - count
  int count = 0;      // aired episodes missing (not ignored)
  std::string next;   // the earliest air date after today, "YYYY-MM-DD"
  int grabs = 0;      // episodes and whole seasons its grabs under way stand for
  int found = 0;
  int fits = 0;

  // Ended with nothing missing.
  bool done() const { return ended && count == 0; }
  // Followed with none of its aired episodes in the library.
  bool wanted() const { return followed && have == 0; }
};
void appendJSON(std::string& out, const SeriesRow& r);

// The film list of the tab ("collections", or anything else for the wanted films) for the
// user (posters in the user's languages), filtered by the search text (blanks trimmed by
// the caller; empty: none).
std::vector<FilmRow> filmRows(App& app, const User& user, std::string_view tab, std::string_view search);
// The series list of the tab ("all", "missing", "followed", "wanted", "ended"; anything else
// is "all"), filtered by the search text, sorted by title under the UNICODE collation.
std::vector<SeriesRow> seriesRows(App& app, const User& user, std::string_view tab, std::string_view search);
// seriesRows through the memo cache, 10 s, under "series " and the user id, the tab and the
// search text as asked, joined by "\x1f" (every key of the family begins "series ", which the
// batch actions forget). Shared: never change what you get.
std::shared_ptr<const std::vector<SeriesRow>> seriesList(App& app, const User& user, std::string_view tab,
                                                         std::string_view asked);

// The tabs' counts: "films:wanted", "series:all" and "watch:proposed" always; "series:missing",
// "series:followed", "series:wanted" and "series:ended" only when above 0.
std::map<std::string, int64_t> trackingCounts(App& app, const User& user);

// GET /api/admin/tracking/films, …/series, …/counts, …/titles/{id}/episodes and POST
// /api/admin/tracking/batch (administrators).
void apiTrackingLists(App& app, http::Mux& mux);

}  // namespace brindel::server
