// The look-ups of the Matching page, all read-only: TMDB's film and series searches (and
// searchMulti, both at once, which the acquisition's title search shares), a short preview of
// a TMDB title, TMDB's posters through a proxy limited to TMDB's image paths, the library's own
// titles by text, and the preview of a TMDB series before many episode files are given to it
// (its seasons and how many of their episodes already have a file here).
//
// Threads: request threads. searchMulti runs the two searches as two tasks of their own and
// waits for both; the TMDB client spaces the requests itself.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "http/server.h"
#include "meta/tmdb.h"

namespace brindel::http {
class Mux;
}

namespace brindel::server {

class App;

// Films (media_type "movie") then series ("tv") by popularity, highest first, ties keeping
// films first. kind "tv" or "movie" asks one side only, "" both. A year below 1 searches
// without a year; a year whose page 1 finds nothing falls back to the search without it,
// while a later page of a year that has hits stays with the year (empty past its end). One
// side failing while the other has hits drops the error.
base::Result<std::vector<meta::SearchResult>> searchMulti(const base::Context& ctx, meta::TMDB& tmdb,
                                                          std::string_view kind, std::string_view query, int year,
                                                          int page, std::string_view lang);

// GET /api/admin/matching/search: q, year, kind ("multi", "tv", films otherwise), page.
base::Result<base::Json> matchSearch(App& app, http::Request& r);
// GET /api/admin/tmdb/{kind}/{id}/brief: id, kind, title, year, tagline, overview, runtime,
// poster_url (only with a poster) in the user's interface language.
base::Result<base::Json> tmdbBrief(App& app, http::Request& r);
// GET /api/admin/tmdb-img?path=&size=: the image from TMDB's image server (at most 4 MiB);
// 404 "404 page not found" for a path that is not "/…" or holds "..", or without a key.
void tmdbImage(App& app, http::ResponseWriter& w, http::Request& r);
// GET /api/admin/works/search: q, kind, own; at most 20 hits.
base::Result<base::Json> worksSearch(App& app, http::Request& r);

// The TMDB series with its seasons, "here" when the library holds it, and per season the
// episodes of its TMDB cut that already have a file.
base::Result<base::Json> tmdbSeries(const base::Context& ctx, App& app, int64_t tmdbID);
// GET /api/admin/tmdb/tv/{id}.
void apiMatchingBatch(App& app, http::Mux& mux);

}  // namespace brindel::server
