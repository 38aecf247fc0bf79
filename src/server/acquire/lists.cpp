/*
 * Builds the film and series lists that administrators track, with their counts, and serves them
 * as JSON. For wanted films and for series, one query reads the rows in id order, batch lookups
 * then add titles, posters and release counts, and only after that can the rows be sorted by
 * title. Series lists cost more, so they are kept for a short while per user, tab and search, both
 * as rows and as finished JSON text; pages are cut from the text, and the series counts are taken
 * from the rows. Film lists are read anew on each request.
 */
#include "server/acquire/lists.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <set>

#include "base/jsonvalue.h"
#include "base/text.h"
#include "db/collate.h"
#include "db/read.h"
#include "db/tx.h"
#include "http/api.h"
#include "http/body.h"
#include "http/request.h"
#include "meta/tmdb.h"
#include "server/accounts/users.h"
#include "server/acquire/acquire.h"
#include "server/acquire/detail/batch.h"
#include "server/acquire/collparts.h"
#include "server/acquire/detail/files.h"
#include "server/acquire/detail/searchnumbering.h"
#include "server/acquire/detail/take.h"
#include "server/acquire/watch.h"
#include "server/core/app.h"
#include "server/core/memo.h"
#include "server/library/titlelabels.h"
#include "server/ident/tmdbimport.h"
#include "server/indexers/releases.h"
#include "server/playback/context.h"
#include "server/web/http.h"

namespace brindel::server {

namespace {

// The span handed to keptFresh, so that pages asked in quick succession and the counts can share
// one built list. Within it a change to a series may not show yet.
constexpr auto kSeriesKept = std::chrono::seconds(10);
// The page size when the query gives no `limit`. It is a default and not a ceiling: a larger
// `limit` is honoured.
constexpr int64_t kListPageRows = 100;


// The TMDB ids wanted already: films with wanted set, and the refs of "want" jobs under way.
std::set<int64_t> tmdbWanted(App& app) {
  std::set<int64_t> out;
  for (int64_t id : db::queryCol<int64_t>(*app.db,
                                          "SELECT tmdb_id FROM works WHERE kind = 'movie' AND wanted = 1 "
                                          "AND tmdb_id IS NOT NULL UNION SELECT ref FROM jobs WHERE kind = 'want' "
                                          "AND state IN ('queued', 'running')"))
    out.insert(id);
  return out;
}

// Here `id` holds the TMDB id, where wantedRows puts the work id, so fillCommon, which looks rows
// up by work id, must not run on these rows. They keep the order wantedCollections gives, and a
// film listed under two collections gives two rows.
std::vector<FilmRow> collectionRows(App& app, std::string_view search) {
  const auto wanted = tmdbWanted(app);
  const std::string needle = base::toLower(search);
  std::vector<FilmRow> out;
  for (const WantedCollection& c : wantedCollections(app))
    for (const WantedFilm& f : c.missing) {
      // Title and collection name are searched as one text, so a needle may span both: "3 alien"
      // finds "Alien 3" in "Alien Collection".
      if (!needle.empty() && base::toLower(f.title + " " + c.name).find(needle) == std::string::npos) continue;
      out.push_back({.id = f.tmdb,
                     .tmdb = f.tmdb,
                     .title = f.title,
                     .year = meta::yearOf(f.releaseDate),
                     .collection = c.name,
                     .wanted = wanted.contains(f.tmdb)});
    }
  return out;
}

// The ids of the works of the kind the full-text search finds for the text.
db::Clause searchClause(std::string_view search) {
  // With no search the clause is the constant 1, so callers can always join it with AND and bind
  // nothing. Otherwise it names the alias `w` and does not test the kind; the query around it must
  // do both.
  if (search.empty()) return {"1", {}};
  return {"w.id IN (SELECT work_id FROM search WHERE search MATCH ?)", {ftsQuery(search)}};
}

// Sorts the rows by title under the UNICODE collation, equal titles in read order.
template <class Row>
void byTitle(std::vector<Row>& rows) {
  // Each sort key is computed once per row and paired with the row's index, so that the sort
  // compares plain strings and moves small pairs rather than whole rows.
  std::vector<std::pair<std::string, size_t>> keys;
  keys.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) keys.emplace_back(db::sortKey(rows[i].title), i);
  // Only the keys are compared, and the stable sort leaves equal ones as read, which is by work id
  // for both callers.
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Row> out;
  out.reserve(rows.size());
  // Each index occurs exactly once in the keys, so no row is moved from twice.
  for (const auto& k : keys) out.push_back(std::move(rows[k.second]));
  rows = std::move(out);
}

// Title, poster and release counts of the rows, read for all of them at once.
template <class Row>
void fillCommon(App& app, const User& user, std::vector<Row>& rows) {
  // The ids must be work ids. A row that a lookup does not know keeps its default, which
  // appendJSON leaves out for the poster and the counts.
  std::vector<int64_t> ids;
  ids.reserve(rows.size());
  for (const Row& r : rows) ids.push_back(r.id);
  const auto titles = workTitles(app, ids, "");
  const auto posters = cardPosters(app, ids, user);
  const auto found = releasesFound(app, ids);
  for (Row& r : rows) {
    if (auto t = titles.find(r.id); t != titles.end()) r.title = t->second;
    if (auto p = posters.find(r.id); p != posters.end()) r.poster = p->second;
    if (auto f = found.find(r.id); f != found.end()) {
      r.found = f->second[0];
      r.fits = f->second[1];
    }
  }
}

std::vector<FilmRow> wantedRows(App& app, const User& user, std::string_view search) {
  const db::Clause where = searchClause(search);
  std::vector<FilmRow> rows;
  std::vector<db::Value> args;
  where.appendTo(args);
  // The grab shown is the latest by id. A film may have several tracking_searches rows: the last
  // search is the newest of them, the next one the earliest due. NULL becomes 0 or '', which
  // appendJSON takes as absent.
  auto r = app.db->queryArgs(
           "SELECT w.id, COALESCE(w.tmdb_id, 0), COALESCE(w.year, 0), w.quality_locked, COALESCE(w.quality_profile, 0), "
           "COALESCE((SELECT g.state FROM grabs g WHERE g.work_id = w.id ORDER BY g.id DESC LIMIT 1), ''), "
           "COALESCE((SELECT MAX(s.last_at) FROM tracking_searches s WHERE s.work_id = w.id), 0), "
           "COALESCE((SELECT MIN(s.next_at) FROM tracking_searches s WHERE s.work_id = w.id), 0) "
           "FROM works w WHERE w.kind = 'movie' AND w.wanted = 1 AND " +
               where.sql + " ORDER BY w.id",
           db::Args(args));
  // A failed query is reported and then gives an empty list; the loop below tests `r` again for
  // that reason.
  if (!r) db::bestEffort(r.error());
  while (r && r->next()) {
    FilmRow f;
    int64_t locked = 0;
    if (!r->scan(f.id, f.tmdb, f.year, locked, f.profile, f.grab, f.lastAt, f.nextAt)) continue;
    f.locked = locked != 0;
    f.wanted = true;
    rows.push_back(std::move(f));
  }
  // The query reads no titles, so fillCommon has to come before byTitle.
  fillCommon(app, user, rows);
  byTitle(rows);
  return rows;
}

// Returns the matching literal and not the argument, so the result stays valid whatever becomes of
// the caller's string. An unknown or empty tab counts as "all".
std::string_view seriesTab(std::string_view tab) {
  for (std::string_view t : {"all", "missing", "followed", "wanted", "ended"})
    if (tab == t) return t;
  return "all";
}

// Decides what the query could not, since it rests on counts filled in afterwards. "ended" and
// "all" pass here because the SQL has already settled them, and "followed" needs no test of the
// flag for the same reason.
bool inTab(const SeriesRow& r, std::string_view tab) {
  if (tab == "missing") return r.count > 0;
  if (tab == "followed") return !r.done();
  if (tab == "wanted") return r.wanted();
  return true;
}

// How many keys of the busy set belong to each series ("id/season/episode").
std::map<int64_t, int> grabsBySeries(App& app) {
  std::map<int64_t, int> out;
  for (const std::string& k : busyTargets(app).keys) {
    int64_t id = 0;
    auto slash = k.find('/');
    if (slash == std::string::npos) continue;
    // The number must fill the whole part before the slash: "12/1/3" counts for series 12, while
    // "12x/1/3" or "/1/3" is skipped.
    auto [p, ec] = std::from_chars(k.data(), k.data() + slash, id);
    if (ec == std::errc() && p == k.data() + slash) ++out[id];
  }
  return out;
}

}  // namespace

// Only `id` and `title` are always written; a reader must take any other missing member as zero,
// empty or false.
void appendJSON(std::string& out, const FilmRow& r) {
  base::JSONObjectText o(out);
  o.num("id", r.id);
  if (r.tmdb != 0) o.num("tmdb_id", r.tmdb);
  o.str("title", r.title);
  if (r.year != 0) o.num("year", r.year);
  if (r.poster != 0) o.num("poster", r.poster);
  if (r.locked) o.flag("locked", true);
  if (r.profile != 0) o.num("profile", r.profile);
  if (!r.grab.empty()) o.str("grab", r.grab);
  if (r.lastAt != 0) o.num("last_search", r.lastAt);
  if (r.nextAt != 0) o.num("next_search", r.nextAt);
  if (!r.collection.empty()) o.str("collection", r.collection);
  if (r.wanted) o.flag("wanted", true);
  if (r.found != 0) o.num("found", r.found);
  if (r.fits != 0) o.num("fits", r.fits);
  o.end();
}

// Unlike for films, `followed`, `aired`, `have` and `count` are written even when false or zero.
void appendJSON(std::string& out, const SeriesRow& r) {
  base::JSONObjectText o(out);
  o.num("id", r.id).str("title", r.title);
  if (r.year != 0) o.num("year", r.year);
  if (r.poster != 0) o.num("poster", r.poster);
  o.flag("followed", r.followed);
  if (r.ended) o.flag("ended", true);
  if (r.locked) o.flag("locked", true);
  if (r.profile != 0) o.num("profile", r.profile);
  o.num("aired", r.aired).num("have", r.have).num("count", r.count);
  if (!r.next.empty()) o.str("next", r.next);
  if (r.grabs != 0) o.num("grabs", r.grabs);
  if (r.found != 0) o.num("found", r.found);
  if (r.fits != 0) o.num("fits", r.fits);
  o.end();
}

// Every tab but "collections" gives the wanted films, an empty one included.
std::vector<FilmRow> filmRows(App& app, const User& user, std::string_view tab, std::string_view search) {
  if (tab == "collections") return collectionRows(app, search);
  return wantedRows(app, user, search);
}

std::vector<SeriesRow> seriesRows(App& app, const User& user, std::string_view tab, std::string_view search) {
  tab = seriesTab(tab);
  const db::Clause where = searchClause(search);
  // A series belongs here when it is followed or has something playable. The conditions added
  // below narrow this where a column of the work suffices; the rest waits for inTab.
  std::string cond = "w.kind = 'series' AND (w.followed = 1 OR w.playable = 1)";
  if (tab == "ended") cond += " AND w.ended = 1";
  if (tab == "followed" || tab == "wanted") cond += " AND w.followed = 1";
  const std::string today = localToday(app);
  // The date must be the first argument: its placeholder stands in the SELECT list, ahead of those
  // of the search clause. The comparison is strict, so an episode airing today is not the `next`
  // one.
  std::vector<db::Value> args{db::Value(today)};
  where.appendTo(args);
  std::vector<SeriesRow> rows;
  auto r = app.db->queryArgs(
           "SELECT w.id, COALESCE(w.year, 0), w.followed, w.ended, w.quality_locked, COALESCE(w.quality_profile, 0), "
           "COALESCE((SELECT MIN(e.air_date) FROM works e JOIN cuts c ON c.id = e.cut_id WHERE c.title_id = w.id "
           "AND c.origin = 'tmdb' AND e.kind = 'episode' AND e.air_date > ?), '') "
           "FROM works w WHERE " +
               cond + " AND " + where.sql + " ORDER BY w.id",
           db::Args(args));
  if (!r) db::bestEffort(r.error());
  while (r && r->next()) {
    SeriesRow s;
    int64_t followed = 0, ended = 0, locked = 0;
    if (!r->scan(s.id, s.year, followed, ended, locked, s.profile, s.next)) continue;
    s.followed = followed != 0;
    s.ended = ended != 0;
    s.locked = locked != 0;
    rows.push_back(std::move(s));
  }
  if (rows.empty()) return rows;
  std::vector<int64_t> ids;
  ids.reserve(rows.size());
  for (const SeriesRow& s : rows) ids.push_back(s.id);
  const MissingEpisodes missing = missingOf(app, ids);
  const auto grabs = grabsBySeries(app);
  for (SeriesRow& s : rows) {
    if (auto a = missing.aired.find(s.id); a != missing.aired.end()) s.aired = a->second;
    if (auto m = missing.seasons.find(s.id); m != missing.seasons.end())
      for (const auto& [season, sm] : m->second) s.count += static_cast<int>(sm.list.size());
    // With 20 episodes aired and seasons missing 3 and 1, `count` is 4 and `have` is 16. Both
    // figures must be in place before inTab runs.
    s.have = s.aired - s.count;
    if (auto g = grabs.find(s.id); g != grabs.end()) s.grabs = g->second;
  }
  // Filtering before fillCommon spares the title, poster and release lookups for rows that the tab
  // drops.
  std::erase_if(rows, [&](const SeriesRow& s) { return !inTab(s, tab); });
  fillCommon(app, user, rows);
  byTitle(rows);
  return rows;
}

namespace {

// The series list as the memo keeps it: the rows, and their JSON objects one after the other,
// separated by ",", row i's ending at ends[i], so that a page is one piece of the text.
struct KeptSeries {
  std::vector<SeriesRow> rows;
  std::string text;
  std::vector<size_t> ends;
};

// Objects of 5 and 7 characters give the text lengths 5 and 13, the comma between them included,
// so `ends` is {5, 13}. The rows are moved only after the loop has read them.
KeptSeries keptSeries(std::vector<SeriesRow> rows) {
  KeptSeries out;
  out.ends.reserve(rows.size());
  for (const SeriesRow& r : rows) {
    if (!out.text.empty()) out.text += ',';
    appendJSON(out.text, r);
    out.ends.push_back(out.text.size());
  }
  out.rows = std::move(rows);
  return out;
}

// The key holds the user because rows are filled for that user, and the \x1f separators keep tab
// and search from running together.
std::shared_ptr<const KeptSeries> seriesKept(App& app, const User& user, std::string_view tab, std::string_view asked) {
  App* a = &app;
  const std::string key = "series " + std::to_string(user.id) + "\x1f" + std::string(tab) + "\x1f" + std::string(asked);
  return keptFresh<KeptSeries>(app, key, kSeriesKept,
                               [a, user, tab = std::string(tab), search = std::string(base::trimSpace(asked))] {
                                 return keptSeries(seriesRows(*a, user, tab, search));
                               });
}

}  // namespace

std::shared_ptr<const std::vector<SeriesRow>> seriesList(App& app, const User& user, std::string_view tab,
                                                         std::string_view asked) {
  auto kept = seriesKept(app, user, tab, asked);
  // The pointer returned leads to the rows but shares ownership of the whole KeptSeries, so the
  // rows stay valid for the caller even once the memo has let go of it.
  return {kept, &kept->rows};
}

// "films:wanted", "series:all" and "watch:proposed" are always present; the other series counts
// are left out at zero.
std::map<std::string, int64_t> trackingCounts(App& app, const User& user) {
  std::map<std::string, int64_t> out;
  out["films:wanted"] = static_cast<int64_t>(filmRows(app, user, "wanted", "").size());
  auto series = seriesList(app, user, "all", "");
  out["series:all"] = static_cast<int64_t>(series->size());
  int64_t missing = 0, followed = 0, wanted = 0, ended = 0;
  for (const SeriesRow& s : *series) {
    missing += s.count > 0;
    // The flag is tested here because this walks the "all" list, which also holds playable series
    // that nobody follows.
    followed += s.followed && !s.done();
    wanted += s.wanted();
    ended += s.ended;
  }
  if (missing > 0) out["series:missing"] = missing;
  if (followed > 0) out["series:followed"] = followed;
  if (wanted > 0) out["series:wanted"] = wanted;
  if (ended > 0) out["series:ended"] = ended;
  // Matches are counted by distinct kind and TMDB id, so a title proposed by two rules counts
  // once.
  int64_t proposed = 0;
  (void)app.db
      ->queryRow("SELECT COUNT(*) FROM (SELECT DISTINCT m.kind, m.tmdb_id FROM watch_matches m "
                 "WHERE m.state = 'proposed' AND " +
                 listedMatches() + ")")
      .scan(proposed);
  out["watch:proposed"] = proposed;
  return out;
}

namespace {

// The rows [from, to) the query asks for: `limit` rows (kListPageRows when not asked) from
// `offset`, or all of them.
std::pair<size_t, size_t> pageRange(const http::Request& r, size_t rows, bool all) {
  const int64_t n = static_cast<int64_t>(rows);
  if (all) return {0, rows};
  // An offset past the end is clamped to the row count and gives an empty page, not an error.
  const int64_t from = std::clamp<int64_t>(http::queryInt(r, "offset", 0), 0, n);
  int64_t limit = http::queryInt(r, "limit", kListPageRows);
  if (limit <= 0) limit = 1;
  // Taking the smaller of `limit` and the rows left keeps a huge `limit` from overflowing the sum.
  // Of 250 rows, offset 200 with the default limit gives [200, 250).
  return {static_cast<size_t>(from), static_cast<size_t>(from + std::min(limit, n - from))};
}

// The JSON list of every row's id (asked with a non-empty `ids`).
template <class Row>
std::string idsText(const std::vector<Row>& rows) {
  std::string out = "[";
  for (const Row& row : rows) {
    if (out.size() > 1) out += ',';
    base::appendJSONInt(out, row.id);
  }
  out += ']';
  return out;
}

// The JSON list of the rows the query asks for, or of every id with a non-empty `ids`.
std::string filmsPage(const http::Request& r, const std::vector<FilmRow>& rows, bool all) {
  // A request for ids covers the whole list; `offset` and `limit` are not looked at.
  if (http::everyAsked(r)) return idsText(rows);
  const auto [from, to] = pageRange(r, rows.size(), all);
  std::string out = "[";
  for (size_t i = from; i < to; ++i) {
    if (i > from) out += ',';
    appendJSON(out, rows[i]);
  }
  out += ']';
  return out;
}

// The same for the kept series: the page is a piece of the kept text.
std::string seriesPage(const http::Request& r, const KeptSeries& kept) {
  if (http::everyAsked(r)) return idsText(kept.rows);
  const auto [from, to] = pageRange(r, kept.rows.size(), false);
  // Must come before the lines below, which read ends[to - 1] and would index out of range with
  // `to` at 0.
  if (from >= to) return "[]";
  // The extra 1 steps over the comma. With `ends` {5, 13}, row 1 alone begins at 6 and is 7
  // characters long.
  const size_t begin = from == 0 ? 0 : kept.ends[from - 1] + 1;
  std::string out;
  out.reserve(kept.ends[to - 1] - begin + 3);  // the brackets and the answer's newline
  out += '[';
  out.append(kept.text, begin, kept.ends[to - 1] - begin);
  out += ']';
  return out;
}

std::string asked(const http::Request& r, std::string_view name) { return r.query(name).value_or(""); }

}  // namespace

// The handlers run after this function has returned, so they capture a pointer to the App, which
// must outlive the mux.
void apiTrackingLists(App& app, http::Mux& mux) {
  App* a = &app;
  adminTextRoute(mux, "GET /api/admin/tracking/films", [a](http::Request& r) -> base::Result<std::string> {
    auto user = currentUser(r);
    // The temporary strings last until this statement ends, long enough for the views made of
    // them; the rows own their text.
    const auto rows = filmRows(*a, *user, asked(r, "tab"), base::trimSpace(asked(r, "q")));
    return filmsPage(r, rows, !asked(r, "all").empty());
  });
  adminTextRoute(mux, "GET /api/admin/tracking/series", [a](http::Request& r) -> base::Result<std::string> {
    auto user = currentUser(r);
    // The temporary shared pointer holds the kept list until seriesPage has copied its piece.
    // `all` has no effect on this route.
    return seriesPage(r, *seriesKept(*a, *user, asked(r, "tab"), asked(r, "q")));
  });
  adminRoute(mux, "GET /api/admin/tracking/counts", [a](http::Request& r) -> base::Result<base::Json> {
    base::Json out = base::Json::object();
    for (const auto& [k, v] : trackingCounts(*a, *currentUser(r))) out[k] = v;
    return out;
  });
  adminRoute(mux, "POST /api/admin/tracking/batch", [a](http::Request& r) -> base::Result<base::Json> {
    TrackingReq req;
    if (auto b = http::readJSON(r, req); !b) return std::unexpected(b.error());
    auto user = currentUser(r);
    // Set after the body is read, so the acting administrator's name replaces whatever the body
    // may have put there.
    req.by = user->name.empty() ? user->username : user->name;
    return trackingBatch(r.ctx, *a, req);
  });
  adminRoute(mux, "GET /api/admin/tracking/titles/{id}/episodes", [a](http::Request& r) -> base::Result<base::Json> {
    auto user = currentUser(r);
    base::Json out = base::Json::array();
    for (const SeriesEp& e : seriesEpisodes(*a, http::pathID(r, "id"), uiLangs(*a, user.get()))) out.push_back(e);
    return out;
  });
}

}  // namespace brindel::server
