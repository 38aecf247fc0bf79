/*
 * Answers look-ups from TMDB and from the library's own tables. The TMDB handlers first take a
 * client from tmdbOf and stop when there is none, with noKey's 400 or, for pictures, a 404.
 * searchMulti decides which year and page to ask and leaves each round to searchOnce, which asks
 * films and series in parallel and merges the hits; matchSearch uses it for kind "multi" and
 * otherwise calls the client directly. worksSearch and tmdbSeries combine database rows with
 * labels, posters or TMDB's season list before building their JSON.
 */
#include "server/ident/lookups.h"

#include <algorithm>
#include <charconv>
#include <future>
#include <map>

#include "base/jsonvalue.h"
#include "base/logowner.h"
#include "base/text.h"
#include "base/url.h"
#include "db/read.h"
#include "http/api.h"
#include "http/mux.h"
#include "server/accounts/users.h"
#include "server/core/app.h"
#include "server/ident/identify.h"
#include "server/library/titlelabels.h"
#include "server/ident/metasettings.h"
#include "server/ident/tmdbimport.h"
#include "server/ident/detail/tmdbmatch.h"
#include "server/images/fetch.h"
#include "server/library/titles.h"
#include "server/web/http.h"

namespace brindel::server {

namespace lookups_detail {

// Largest single body the image proxy sends on.
constexpr size_t kImageMax = 4 << 20;

base::Error noKey() { return http::errStatus(400, "TMDB key not configured"); }

// One search of both sides for one year and page.
base::Result<std::vector<meta::SearchResult>> searchOnce(const base::Context& ctx, meta::TMDB& tmdb,
                                                         std::string_view kind, std::string_view query, int year,
                                                         int page, std::string_view lang) {
  using Found = base::Result<std::vector<meta::SearchResult>>;
  // The tasks run on other threads, so they capture copies of the texts instead of views. tmdb is
  // captured by reference, which holds because both tasks are waited for before this function
  // returns.
  const std::string q(query), l(lang);
  auto side = [&](bool tv) -> std::future<Found> {
    // launch::async starts the task at once; the default policy may defer it until get(), which
    // would run the two searches one after the other.
    return std::async(std::launch::async, base::carried([&tmdb, ctx, tv, q, l, year, page]() -> Found {
      try {
        return tmdb.searchPage(ctx, tv, q, year, l, page);
      } catch (const std::exception& e) {
        // Without this catch the exception would come out of get() below; as an error it takes
        // part in the rule for one failed side.
        return base::fail(base::Error(e.what()));
      }
    }));
  };
  std::optional<std::future<Found>> films, series;
  if (kind != "tv") films = side(false);
  if (kind != "movie") series = side(true);
  // Both tasks are already running here, so waiting for films does not hold up the series. A side
  // that was not asked counts as a success without hits.
  Found f = films ? films->get() : Found(std::vector<meta::SearchResult>{});
  Found s = series ? series->get() : Found(std::vector<meta::SearchResult>{});
  const bool noneFound = (!f || f->empty()) && (!s || s->empty());
  // An error is returned only when there is nothing to show: films failing beside 3 series gives
  // the 3 series, films failing beside an empty series side gives the films' error, and if both
  // fail the films' error wins.
  if (noneFound && (!f || !s)) return base::fail(!f ? f.error() : s.error());
  std::vector<meta::SearchResult> out;
  if (f)
    for (auto& h : *f) {
      h.media_type = "movie";
      out.push_back(std::move(h));
    }
  if (s)
    for (auto& h : *s) {
      h.media_type = "tv";
      out.push_back(std::move(h));
    }
  // Films were pushed first and the sort is stable, so film 8.0, series 9.5, series 8.0 come out
  // as series 9.5, film 8.0, series 8.0.
  std::stable_sort(out.begin(), out.end(),
                   [](const meta::SearchResult& a, const meta::SearchResult& b) { return a.popularity > b.popularity; });
  return out;
}

base::Json hitsJSON(const std::vector<meta::SearchResult>& hits) {
  base::Json out = base::Json::array();
  for (const auto& h : hits) out.push_back(h);
  return out;
}

// A number of the query, or none when it is missing or not a whole number.
std::optional<int64_t> queryNumber(const http::Request& r, std::string_view name) {
  auto v = r.query(name);
  if (!v) return std::nullopt;
  int64_t n = 0;
  auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  // The whole text has to be used up: "2020" gives 2020, while "2020x", an empty value and a
  // number too large for 64 bits give none.
  if (ec != std::errc() || p != v->data() + v->size()) return std::nullopt;
  return n;
}

}  // namespace lookups_detail

using namespace lookups_detail;

base::Result<std::vector<meta::SearchResult>> searchMulti(const base::Context& ctx, meta::TMDB& tmdb,
                                                          std::string_view kind, std::string_view query, int year,
                                                          int page, std::string_view lang) {
  if (year < 1) return searchOnce(ctx, tmdb, kind, query, 0, page, lang);
  auto with = searchOnce(ctx, tmdb, kind, query, year, page, lang);
  // An error ends the search here too; only an empty success goes on to the search without the
  // year.
  if (!with || !with->empty()) return with;
  // An empty later page is ambiguous, so page 1 of the same year is asked again. If page 3 is
  // empty but page 1 has hits, the year's list has simply ended; without this check, page 3 of the
  // search without a year would be appended to it.
  if (page > 1) {
    auto first = searchOnce(ctx, tmdb, kind, query, year, 1, lang);
    if (!first) return base::fail(first.error());
    if (!first->empty()) return std::vector<meta::SearchResult>{};
  }
  return searchOnce(ctx, tmdb, kind, query, 0, page, lang);
}

base::Result<base::Json> matchSearch(App& app, http::Request& r) {
  auto tmdb = tmdbOf(app).client();
  if (!tmdb) return base::fail(noKey());
  const std::string lang = mainLang(app);
  const std::string q = r.query("q").value_or("");
  const int year = int(queryNumber(r, "year").value_or(0));
  const int page = int(http::queryInt(r, "page", 1));
  const std::string kind = r.query("kind").value_or("");
  // Only "multi" has the fall-back to a search without the year; a search of one side sends the
  // year as given, 0 when it was missing or malformed.
  base::Result<std::vector<meta::SearchResult>> hits =
      kind == "multi" ? searchMulti(r.ctx, *tmdb, "", q, year, page, lang)
                      : tmdb->searchPage(r.ctx, kind == "tv", q, year, lang, page);
  if (!hits) return base::fail(hits.error());
  return hitsJSON(*hits);
}

base::Result<base::Json> tmdbBrief(App& app, http::Request& r) {
  auto tmdb = tmdbOf(app).client();
  if (!tmdb) return base::fail(noKey());
  std::string lang;
  if (auto u = currentUser(r)) lang = u->uiLang;
  if (lang.empty()) lang = mainLang(app);
  const bool tv = r.pathValue("kind") == "tv";
  const int64_t id = http::pathID(r, "id");
  auto d = tv ? tmdb->tv(r.ctx, id, lang, {}) : tmdb->movie(r.ctx, id, lang, {});
  if (!d) return base::fail(d.error());
  std::string title;
  // Films and series share one details type, so the first filled field wins: localized names
  // before original ones.
  for (const std::string* t : {&d->title, &d->name, &d->original_title, &d->original_name})
    if (!t->empty()) {
      title = *t;
      break;
    }
  base::Json out = base::Json::object();
  out["id"] = id;
  out["kind"] = tv ? "series" : "movie";
  out["title"] = title;
  out["year"] = meta::yearOf(!d->release_date.empty() ? d->release_date : d->first_air_date);
  out["tagline"] = d->tagline;
  out["overview"] = d->overview;
  // The first of the episode run times is used when there are some, else the single runtime.
  out["runtime"] = d->episode_run_time.empty() ? d->runtime : d->episode_run_time.front();
  if (!d->poster_path.empty()) out["poster_url"] = "/api/admin/tmdb-img?path=" + base::escapeQuery(d->poster_path);
  return out;
}

void tmdbImage(App& app, http::ResponseWriter& w, http::Request& r) {
  auto tmdb = tmdbOf(app).client();
  const std::string path = r.query("path").value_or("");
  if (!tmdb || path.empty() || path.front() != '/' || path.find("..") != std::string::npos)
    return http::writeText(w, 404, "404 page not found\n");
  const std::string want = r.query("size").value_or("");
  // The size becomes part of the URL, so just three values can come out of here: "w500" with
  // "/a.jpg" asks for imageURL followed by "w500/a.jpg", and an unknown size turns into w185.
  const std::string size = want == "w300" || want == "w500" ? want : "w185";
  // The one guarded fetch of outside pictures: every connection checked where it is dialled.
  auto res = imageGet(app, r.ctx, tmdbRaster(tmdb->imageURL + size + path));
  if (!res) return http::writeText(w, 502, res.error().message());
  // An answer other than 200 is reported as 502 like a failed fetch, with the status text as its
  // body.
  if (res->status != 200) return http::writeText(w, 502, res->statusText);
  if (auto ct = res->headers.find("content-type"); ct != res->headers.end()) w.header().set("Content-Type", ct->second);
  // "private" keeps shared caches from storing the answer, and 86400 seconds let the browser reuse
  // it for a day.
  w.header().set("Cache-Control", "private, max-age=86400");
  w.writeHeader(200);
  (void)w.write(std::string_view(res->body).substr(0, kImageMax));
}

base::Result<base::Json> worksSearch(App& app, http::Request& r) {
  const std::string kind = r.query("kind").value_or("");
  // Any non-empty value switches this on, even "0".
  const bool own = !r.query("own").value_or("").empty();
  std::string sql =
      "SELECT w.id, w.kind, COALESCE(w.year, 0) FROM search JOIN works w ON w.id = search.rowid "
      "WHERE search MATCH ?";
  // The texts are bound by position: the search expression first, then the kind if one was given,
  // in the order their placeholders are added to the SQL.
  std::vector<std::string> texts = {ftsQuery(r.query("q").value_or(""))};
  if (!kind.empty()) {
    sql += " AND w.kind = ?";
    texts.push_back(kind);
  }
  if (own) sql += " AND w.tmdb_id IS NULL";
  sql += " LIMIT 20";
  std::vector<db::Value> v(texts.begin(), texts.end());
  auto rows = app.db->queryArgs(sql, db::Args(v.data(), v.size()));
  if (!rows) return base::fail(rows.error());
  struct Hit {
    int64_t id = 0;
    std::string kind;
    int64_t year = 0;
  };
  std::vector<Hit> hits;
  while (rows->next()) {
    Hit h;
    (void)rows->scan(h.id, h.kind, h.year);
    hits.push_back(std::move(h));
  }
  // The loop also ends when reading breaks off, so the error is checked before the hits are used.
  if (auto e = rows->err()) return base::fail(*e);
  std::vector<int64_t> ids;
  for (const auto& h : hits) ids.push_back(h.id);
  const auto labels = workTitles(app, ids, "");
  // The picture of each hit is its card's, with the placeholder key the tiles draw first.
  std::map<int64_t, CardPoster> posters;
  // The seam is optional; without it the hits go out without pictures. The temporary that
  // currentUser returns lives until the call has finished, so the raw pointer is valid throughout
  // it.
  if (app.identify && app.identify->seams.cardPosters)
    posters = app.identify->seams.cardPosters(app, ids, currentUser(r).get());
  base::Json out = base::Json::array();
  for (const auto& h : hits) {
    base::Json j = base::Json::object();
    j["id"] = h.id;
    j["kind"] = h.kind;
    j["year"] = h.year;
    auto l = labels.find(h.id);
    j["title"] = l == labels.end() ? "" : l->second;
    if (auto p = posters.find(h.id); p != posters.end()) {
      j["poster"] = p->second.id;
      // An object keyed by the poster's id as text, so poster 7 gives {"7": hash}.
      if (p->second.hash) j["hashes"] = base::Json{{std::to_string(p->second.id), *p->second.hash}};
    }
    out.push_back(std::move(j));
  }
  return out;
}

base::Result<base::Json> tmdbSeries(const base::Context& ctx, App& app, int64_t tmdbID) {
  auto tmdb = tmdbOf(app).client();
  if (!tmdb) return base::fail(noKey());
  auto d = tmdb->tv(ctx, tmdbID, mainLang(app), {});
  if (!d) return base::fail(d.error());
  bool here = false;
  std::map<int64_t, int64_t> have;
  std::optional<int64_t> series;
  if (app.db->queryRow("SELECT id FROM works WHERE kind = 'series' AND tmdb_id = ? LIMIT 1", tmdbID).scan(series) &&
      series) {
    here = true;
    const int64_t cut = tmdbCut(*app.db, *series);
    // EXISTS counts an episode once however many files fill its slots: two versions of one episode
    // add 1. Episodes without a season are counted under season 0.
    for (db::Rows& row : db::rowsOf(*app.db,
                                    "SELECT COALESCE(e.season, 0), COUNT(*) FROM works e WHERE e.cut_id = ? "
                                    "AND e.kind = 'episode' AND EXISTS (SELECT 1 FROM slots s JOIN placements pl "
                                    "ON pl.slot_id = s.id WHERE s.episode_id = e.id) GROUP BY COALESCE(e.season, 0)",
                                    cut)) {
      int64_t season = 0, n = 0;
      if (row.scan(season, n)) have[season] = n;
    }
  }
  std::vector<meta::Details::SeasonBrief> seasons = d->seasons;
  std::stable_sort(seasons.begin(), seasons.end(), [](const auto& a, const auto& b) {
    const bool sa = a.season_number == 0, sb = b.season_number == 0;
    // Season 0 goes behind the numbered ones: 0, 2, 1 becomes 1, 2, 0.
    if (sa != sb) return sb;
    return a.season_number < b.season_number;
  });
  base::Json out = base::Json::object();
  out["id"] = tmdbID;
  out["name"] = d->name;
  out["year"] = meta::yearOf(d->first_air_date);
  out["poster_path"] = d->poster_path;
  out["seasons"] = base::Json::array();
  for (const auto& s : seasons) {
    base::Json j = base::Json::object();
    j["season"] = s.season_number;
    j["name"] = s.name;
    j["episodes"] = s.episode_count;
    // Seasons without a file have no row in the count, so they carry no "have" at all.
    if (auto h = have.find(s.season_number); h != have.end()) base::putOmitEmpty(j, "have", h->second);
    out["seasons"].push_back(std::move(j));
  }
  base::putOmitEmpty(out, "here", here);
  return out;
}

void apiMatchingBatch(App& app, http::Mux& mux) {
  // The handler runs long after this function has returned; it keeps the App's address, so the App
  // has to outlive the routes.
  App* a = &app;
  adminRoute(mux, "GET /api/admin/tmdb/tv/{id}",
             [a](http::Request& r) { return tmdbSeries(r.ctx, *a, http::pathID(r, "id")); });
}

}  // namespace brindel::server
