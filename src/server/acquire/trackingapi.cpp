/*
 * Answers administrators' requests about tracked titles, TMDB hits and indexers. apiTracking binds
 * each path to a small handler that takes the App and the request and returns JSON or an error as
 * a base::Result. The queries and search routes share one path: the body becomes a SearchReq, its
 * targets method gives each target a reason and copies, and sheetSearched reduces them to what is
 * sent, so the preview and the search agree on everything but the limit. Adding and changing an
 * indexer share a reader too, and both end in savedIndexer, which needs the row to exist already.
 */
#include "server/acquire/trackingapi.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "base/taskgroup.h"
#include "base/text.h"
#include "base/url.h"
#include "console/console.h"
#include "db/db.h"
#include "db/tx.h"
#include "http/api.h"
#include "http/body.h"
#include "http/request.h"
#include "lang/lang.h"
#include "meta/tmdb.h"
#include "release/parse.h"
#include "server/accounts/users.h"
#include "server/acquire/acquire.h"
#include "server/acquire/detail/log.h"
#include "server/acquire/detail/state.h"
#include "server/acquire/journal.h"
#include "server/acquire/detail/searchnumbering.h"
#include "server/acquire/detail/take.h"
#include "server/acquire/detail/tracked.h"
#include "server/core/app.h"
#include "server/ident/lookups.h"
#include "server/ident/metasettings.h"
#include "server/indexers/indexers.h"
#include "server/indexers/quality.h"
#include "server/indexers/releases.h"
#include "server/jobs/model.h"
#include "server/web/http.h"

namespace brindel::server {

namespace {


// ---- Search targets -----------------------------------------------------------------------------

base::Result<SearchReq> readSearchReq(http::Request& r) {
  SearchReq q;
  auto body = http::readJSON(r);
  if (!body) return base::fail(body.error());
  // A body of null is accepted and leaves season 0, episode 0 and no list, the form that asks for
  // a film.
  if (body->is_null()) return q;
  if (auto v = http::memberInto(*body, "season", "a number", q.season); !v) return base::fail(v.error());
  if (auto v = http::memberInto(*body, "episode", "a number", q.episode); !v) return base::fail(v.error());
  auto list = http::memberOf<std::vector<std::vector<int>>>(*body, "episodes", "a list of [season, episode] pairs");
  if (!list) return base::fail(list.error());
  if (*list)
    for (const auto& p : **list) {
      // Pairs are read as plain lists so that their length can be tested here: [[1,2],[1,3]] gives
      // two episodes, while [[1]] or [[1,2,3]] refuses the whole request with a 400.
      if (p.size() != 2)
        return base::fail(http::errStatus(400, "invalid request: episodes must be a list of [season, episode] pairs"));
      q.episodes.emplace_back(p[0], p[1]);
    }
  return q;
}

// The API's refusal of a title that is no film or series; other errors as they are.
base::Error asRefusal(const base::Error& e) {
  // A NotFound that already carries an API answer keeps its own status and words; only a bare one
  // is turned into this 404.
  if (e.kind() == base::ErrorKind::NotFound && !http::asApiError(e)) return http::errStatus(404, "no such title");
  return e;
}

// ---- The torrent given by hand ------------------------------------------------------------------

struct MagnetName {
  std::string name;
  std::string infohash;
};
// A magnet link's `dn` and its `xt` without "urn:btih:", lower-cased.
MagnetName readMagnet(std::string_view magnet) {
  MagnetName out;
  // Anything but a magnet link gives an empty name and infohash, which giveTorrent takes as "not
  // known" rather than as an error. The prefix tested is 8 characters long, hence the substr(8)
  // below.
  if (!magnet.starts_with("magnet:?")) return out;
  for (const auto& [k, v] : base::parseQuery(magnet.substr(8))) {
    if (k == "dn" && out.name.empty()) out.name = v;
    // The first non-empty value wins for both keys. For "xt=urn:btih:ABC&dn=Film" the 9 characters
    // of "urn:btih:" go and the infohash is "abc"; an xt without that prefix is kept whole. Lower
    // case makes the same hash compare equal however the link wrote it.
    if (k == "xt" && out.infohash.empty()) {
      std::string_view h = v;
      if (h.starts_with("urn:btih:")) h.remove_prefix(9);
      out.infohash = base::toLower(h);
    }
  }
  return out;
}

// Adds a torrent chosen by the administrator and records it as a grab of the film. Reading the
// request and working out the reason come first, then the busy tests and the addition under
// takeLock. The grabs row is written from inside addTorrent, through the callback, because its
// torrent_id is known only there.
base::Result<base::Json> giveTorrent(App& app, http::Request& r) {
  const int64_t film = http::pathID(r, "id");
  std::string kind;
  // The order of the tests matters: no query is made for an id of 0 or less, and kind is looked at
  // only once a row was read. A missing title and a series get the same 400.
  if (film <= 0 || !app.db->queryRow("SELECT kind FROM works WHERE id = ?", film).scan(kind) || kind != "movie")
    return base::fail(http::errStatus(400, "a torrent goes to a film"));
  auto& seams = acqSeams(app);
  if (!seams.torrentGiven || !seams.addTorrent) return base::fail("torrents: not available");
  auto given = seams.torrentGiven(r);
  if (!given) return base::fail(given.error());
  std::string name = given->name;
  std::string infohash;
  // For a file the infohash stays empty, so the releaseUnderWay test below is skipped and only the
  // film's own busy test applies.
  if (!given->file) {
    const MagnetName m = readMagnet(given->magnet);
    name = m.name;
    infohash = m.infohash;
  }
  auto w = wantedOf(app, film, 0, 0);
  if (!w) return base::fail(asRefusal(w.error()));
  const std::string reason = reasonFor(app, *w);

  // Without the lock two requests for one film could both find it free and both add a torrent. It
  // is held until the function returns, so the new grabs row is in place before another holder
  // runs its busy test.
  std::lock_guard held(acquireOf(app).takeLock);
  if (busyTargets(app).has(*w)) return base::fail(http::errStatus(409, "a release of it is already downloading"));
  if (!infohash.empty() && releaseUnderWay(app, "", infohash))
    return base::fail(http::errStatus(409, "this release is already downloading"));
  int64_t grab = 0;
  std::string title;
  // The callback leaves the title and the new row's id in these locals, which the log line and the
  // answer read once addTorrent has succeeded. A failed insert is handed back to addTorrent as its
  // error.
  auto added = seams.addTorrent(app, given->file, given->magnet, [&](std::string_view torrentID) -> base::Result<void> {
    title = name.empty() ? std::string(torrentID) : name;
    // The quality is parsed from name and not from title: when a magnet has no dn, title is the
    // bare torrent id, which must not be read as a release name. A film has no episodes, hence the
    // '[]'.
    auto ins = app.db->exec(
        "INSERT INTO grabs(torrent_id, work_id, episodes, reason, title, infohash, quality, added_at) "
        "VALUES (?, ?, '[]', ?, ?, ?, ?, ?)",
        torrentID, film, reason, title, infohash, db::jsonString(release::parse(name)), jobNow(app));
    if (!ins) return base::fail(ins.error());
    grab = ins->lastInsertId;
    return {};
  });
  if (!added) return base::fail(added.error());
  trackingLog().infof("{}: {} ({}, a torrent given by the administrator)", logShown(workLabel(app, film, 0, 0)),
             logShown(title), reason);
  return base::Json{{"id", grab}};
}

// ---- Queries and the search from the sheet ------------------------------------------------------

std::vector<Target> sheetSearched(const std::vector<Target>& targets) { return fewQueries(searched(targets)); }

// Passes kSheetTargets as the limit where sheetSearch passes 0, so for a long list of episodes the
// preview can show fewer queries than the search will send.
base::Result<base::Json> sheetQueries(App& app, http::Request& r) {
  auto req = readSearchReq(r);
  if (!req) return base::fail(req.error());
  auto ts = req->targets(app, http::pathID(r, "id"), kSheetTargets);
  if (!ts) return base::fail(ts.error());
  return base::Json{{"queries", searchTexts(sheetSearched(*ts))}};
}

// Works in three phases: the targets are reduced to the searches to send, a few tasks run these
// side by side, and this thread then reports and keeps the results one after the other. Writing to
// the journal and keeping releases thus happen outside the tasks.
base::Result<base::Json> sheetSearch(App& app, http::Request& r) {
  if (loadIndexers(app, true).empty()) return base::fail(http::errStatus(409, "add an indexer first"));
  auto req = readSearchReq(r);
  if (!req) return base::fail(req.error());
  auto ts = req->targets(app, http::pathID(r, "id"), 0);
  if (!ts) return base::fail(ts.error());
  const std::vector<Target> toSearch = sheetSearched(*ts);
  const std::vector<Target> routeTo = withLacking(app, *ts);

  // Each search writes its own slot; the handler reads them once every task ended.
  std::vector<std::vector<Target>> routes(toSearch.size());
  std::vector<RoutedSearch> results(toSearch.size());
  // The routes are all built before a task starts. A position in routes[i] is also the key under
  // which searchRouted returns that target's candidates, so the list must stay as it is until the
  // results are read.
  for (size_t i = 0; i < toSearch.size(); ++i) routes[i] = routeFor(routeTo, toSearch[i]);
  std::atomic<size_t> next{0};
  base::TaskGroup tasks;
  const base::Context& ctx = app.ctx;  // not the request's: a client going away stops nothing
  // With 5 searches, 3 tasks start and take indexes 0, 1 and 2; whichever ends first takes 3. With
  // 2 searches only 2 tasks start, and with none the answer is made of zeros and empty lists. The
  // atomic counter hands out each index once, so no two tasks write the same slot.
  for (int k = 0; k < std::min<int>(kSheetSearches, static_cast<int>(toSearch.size())); ++k)
    tasks.go("sheet search", [&] {
      for (size_t i = next++; i < toSearch.size(); i = next++) results[i] = searchRouted(app, ctx, routes[i]);
    });
  // The tasks hold references to this function's locals, so it must not return before the last one
  // ended. A wait that runs out after an hour simply starts another.
  while (!tasks.waitFor(std::chrono::hours(1))) {
  }

  int64_t found = 0, fits = 0;
  base::Json errors = base::Json::object();
  base::Json ids = base::Json::array();
  for (size_t i = 0; i < toSearch.size(); ++i) {
    const RoutedSearch& got = results[i];
    // Errors are keyed by endpoint over all the searches: when one endpoint fails in several of
    // them, the last text replaces the others.
    for (const auto& [endpoint, text] : got.errors) errors[endpoint] = shownIndexerText(text);
    // An lvalue for the case of no candidates, so that the conditional below binds to one of two
    // existing lists instead of copying.
    static const std::vector<Candidate> kNone;
    // Position 0 of the route stands for the searched target itself, and only its candidates are
    // reported with the search. Candidates at other positions are still kept further down, and a
    // search without results is reported with an empty list.
    auto own = got.candidates.find(0);
    acqSearched(app, toSearch[i].reason, "sheet", own == got.candidates.end() ? kNone : own->second, got.errors,
                toSearch[i].w, true);
    for (const auto& [at, cs] : got.candidates) {
      if (cs.empty() || at >= routes[i].size()) continue;
      const Target& t = routes[i][at];
      const auto kept = keepReleases(app, t.reason, cs, t.copies, t.w);
      // Refused candidates count as found but not as fitting: 3 candidates at position 0 and 2 at
      // position 1, one of the five refused, give found 5 and fits 4.
      found += static_cast<int64_t>(cs.size());
      fits += std::count_if(cs.begin(), cs.end(), [](const Candidate& c) { return c.refused.empty(); });
      for (const auto& [guid, id] : kept) ids.push_back(id);
    }
  }
  return base::Json{
      {"found", found}, {"fits", fits}, {"errors", errors}, {"ids", ids}, {"queries", searchTexts(toSearch)}};
}

// ---- Find on TMDB -------------------------------------------------------------------------------

base::Result<base::Json> findTitles(App& app, http::Request& r) {
  auto tmdb = tmdbOf(app).client();
  if (!tmdb) return base::fail(errNoTMDBKey());
  const std::string q(base::trimSpace(r.query("q").value_or("")));
  const int year = static_cast<int>(http::queryInt(r, "year", 0));
  const int page = static_cast<int>(http::queryInt(r, "page", 1));
  auto hits = searchMulti(r.ctx, *tmdb, r.query("kind").value_or(""), q, year, page, mainLang(app));
  if (!hits) return base::fail(hits.error());
  base::Json out = base::Json::array();
  for (const auto& h : *hits) {
    base::Json j = h;
    // TMDB numbers films and series separately, so an id alone could match the wrong title; the
    // lookup needs the kind as well. Any media type but "tv" is looked up as a movie.
    const char* kind = h.media_type == "tv" ? "series" : "movie";
    int64_t work = 0;
    bool playable = false, tracked = false;
    // The three extra members are written only when they hold, so a hit that is not in the works
    // table goes out just as TMDB gave it. If several works share the number, the lowest id is
    // used.
    if (app.db->queryRow("SELECT id, playable, wanted = 1 OR followed = 1 FROM works WHERE kind = ? AND tmdb_id = ? "
                         "ORDER BY id LIMIT 1",
                         kind, h.id)
            .scan(work, playable, tracked)) {
      if (work != 0) j["work_id"] = work;
      if (playable) j["copies"] = true;
      if (tracked) j["tracked"] = true;
    }
    out.push_back(std::move(j));
  }
  return out;
}

// ---- Indexers -----------------------------------------------------------------------------------

// An indexer as the pages see it: its address masked (to_json), its error masked too.
base::Json shownIndexer(Indexer ix) {
  ix.error = shownIndexerText(ix.error);
  return base::Json(ix);
}

// Loads the list and picks from it, so the caller gets the same form of an indexer as the list
// route. The match is moved out of the temporary list; an unknown id gives nullopt.
std::optional<Indexer> indexerByID(App& app, int64_t id) {
  for (auto& ix : loadIndexers(app, false))
    if (ix.id == id) return std::move(ix);
  return std::nullopt;
}

// The optional members tell "left out" from "sent empty". In a change, an empty key clears the
// stored one, while a missing key keeps it as long as the host stays the same; a missing lang or
// enabled leaves the column alone.
struct IndexerBody {
  std::string kind, name, url;
  std::optional<std::string> key, lang;
  std::optional<bool> enabled;
};

base::Result<IndexerBody> readIndexerBody(http::Request& r) {
  auto body = http::readJSON(r);
  if (!body) return base::fail(body.error());
  if (!body->is_object()) return base::fail(http::errStatus(400, "invalid request: the body must be a JSON object"));
  IndexerBody b;
  for (auto [key, field] : {std::pair{"kind", &b.kind}, std::pair{"name", &b.name}, std::pair{"url", &b.url}})
    if (auto v = http::memberInto(*body, key, "a text", *field); !v) return base::fail(v.error());
  auto key = http::memberOf<std::string>(*body, "key", "a text");
  if (!key) return base::fail(key.error());
  b.key = *key;
  auto enabled = http::memberOf<bool>(*body, "enabled", "true or false");
  if (!enabled) return base::fail(enabled.error());
  b.enabled = *enabled;
  auto lang = http::memberOf<std::string>(*body, "lang", "a text");
  if (!lang) return base::fail(lang.error());
  b.lang = *lang;
  // Trimmed before the tests below, so a pasted address with a leading space still passes the
  // scheme test and a name of spaces counts as empty.
  b.url = std::string(base::trimSpace(b.url));
  b.name = std::string(base::trimSpace(b.name));
  if (!b.url.starts_with("http://") && !b.url.starts_with("https://"))
    return base::fail(http::errStatus(400, "an indexer's address starts with http:// or https://"));
  // The fallback name is the address in its shown form, since the raw one may carry a key and
  // names are displayed.
  if (b.name.empty()) b.name = shownURL(b.url);
  return b;
}

// The steps POST and PUT share once the row is written: `enabled`, `lang` (its titles judged
// again when it changed), then the indexer read back and checked.
base::Result<base::Json> savedIndexer(App& app, const base::Context& ctx, int64_t id, const IndexerBody& b) {
  // A failure here does not fail the request, unlike one in the language update below, on which
  // the judging of releases depends.
  if (b.enabled) db::bestEffort(app.db->exec("UPDATE indexers SET enabled = ? WHERE id = ?", *b.enabled ? 1 : 0, id));
  if (b.lang) {
    const std::string base = lang::base(base::trimSpace(*b.lang));
    // The "lang <> ?" makes rowsAffected tell a real change: sending the stored language again
    // touches 0 rows and spares the judging.
    auto changed = app.db->exec("UPDATE indexers SET lang = ? WHERE id = ? AND lang <> ?", base, id, base);
    if (!changed) return base::fail(changed.error());
    if (changed->rowsAffected > 0) rejudgeIndexer(app, id);
  }
  // Read back after the updates, so that the check uses what is now stored. The check's result is
  // dropped: an indexer that does not answer is still saved. If the row went away meanwhile, the
  // answer is a plain ok.
  auto ix = indexerByID(app, id);
  if (!ix) return base::Json{{"ok", true}};
  (void)checkIndexer(app, ctx, *ix);
  return shownIndexer(std::move(*ix));
}

base::Result<base::Json> addIndexer(App& app, http::Request& r) {
  auto b = readIndexerBody(r);
  if (!b) return base::fail(b.error());
  // Only an addition settles the kind; a change never writes it, so an indexer keeps the kind it
  // was created with.
  if (b->kind.empty()) b->kind = "torznab";
  if (b->kind != "torznab" && b->kind != "prowlarr" && b->kind != "rss")
    return base::fail(http::errStatus(400, "an indexer is a Torznab address, a Prowlarr or an RSS feed"));
  // The enabled and lang columns are left to the table's defaults here; savedIndexer sets them if
  // the body named them.
  auto ins = app.db->exec("INSERT INTO indexers(kind, name, url, api_key, created_at) VALUES (?, ?, ?, ?, ?)", b->kind,
                          b->name, b->url, std::string(base::trimSpace(b->key.value_or(""))), jobNow(app));
  if (!ins) return base::fail(ins.error());
  return savedIndexer(app, r.ctx, ins->lastInsertId, *b);
}

base::Result<base::Json> changeIndexer(App& app, http::Request& r) {
  const int64_t id = http::pathID(r, "id");
  auto b = readIndexerBody(r);
  if (!b) return base::fail(b.error());
  std::string stored;
  // The stored address is needed twice: givenURL resolves the one sent against it, as the pages
  // show addresses with their keys masked, and the host comparison below tells whether the indexer
  // moved. It must therefore be read before the update.
  if (!app.db->queryRow("SELECT url FROM indexers WHERE id = ?", id).scan(stored))
    return base::fail(http::errNotFound());
  auto address = givenURL(b->url, stored);
  if (!address) return base::fail(address.error());
  auto up = app.db->exec("UPDATE indexers SET name = ?, url = ? WHERE id = ?", b->name, *address, id);
  if (!up) return base::fail(up.error());
  // A key belongs to the host it was given for. Moving from host A to host B without a new key
  // blanks the stored one, so that A's key is not sent to B; changing only the path keeps it.
  if (b->key)
    db::bestEffort(app.db->exec("UPDATE indexers SET api_key = ? WHERE id = ?", std::string(base::trimSpace(*b->key)), id));
  else if (hostOf(*address) != hostOf(stored))
    db::bestEffort(app.db->exec("UPDATE indexers SET api_key = '' WHERE id = ?", id));
  return savedIndexer(app, r.ctx, id, *b);
}

}  // namespace

// ---- SearchReq ----------------------------------------------------------------------------------

base::Result<std::vector<Target>> SearchReq::targets(App& app, int64_t title, int limit) const {
  std::vector<Target> out;
  auto add = [&](Wanted w) {
    Target t;
    t.w = std::move(w);
    out.push_back(std::move(t));
  };
  // Looks up one wanted item and turns a missing title into the API's 404. Only single episodes of
  // a series get their names added; a film or a whole season (episode 0) stays as wantedOf gave
  // it.
  auto stamped = [&](int s, int e) -> base::Result<Wanted> {
    auto w = wantedOf(app, title, s, e);
    if (!w) return base::fail(asRefusal(w.error()));
    if (w->kind == "series" && e > 0) seriesNames(app, title).name(*w);
    return w;
  };
  if (episodes.empty()) {
    auto w = stamped(season, episode);
    if (!w) return base::fail(w.error());
    add(std::move(*w));
  } else {
    std::vector<EpNum> pairs(episodes.begin(), episodes.end());
    out = missingTargets(app, title, pairs);
    // Routed targets do not use up the limit, and what missingTargets returned is never cut. With
    // a limit of 12, 10 unrouted and 4 routed targets leave room for two more from the loop below.
    int counted = static_cast<int>(std::count_if(out.begin(), out.end(), [](const Target& t) { return !t.routed; }));
    const auto missing = missingOf(app, {title});
    const auto seasons = missing.seasons.find(title);
    for (const auto& [s, e] : episodes) {
      if (limit > 0 && counted >= limit) break;
      if (seasons != missing.seasons.end())
        if (auto m = seasons->second.find(s); m != seasons->second.end()) {
          // Skips what missingTargets has already covered. If season 2 lacks episodes 3 and 4, the
          // pairs [2,3] and [2,0] are passed over, while [2,1], an episode not missing, gets a
          // target of its own.
          if (e == 0 || std::find(m->second.list.begin(), m->second.list.end(), e) != m->second.list.end()) continue;
        }
      auto w = stamped(s, e);
      if (!w) return base::fail(w.error());
      add(std::move(*w));
      ++counted;
    }
  }
  // Targets from both branches get their reason and copies here, replacing any they came with, so
  // all are measured in the same way.
  for (auto& t : out) {
    t.copies.clear();
    t.reason = reasonFor(app, t.w, &t.copies);
  }
  return out;
}

// ---- The routes ---------------------------------------------------------------------------------

void apiTracking(App& app, http::Mux& mux) {
  // The routes copy this pointer, since they are called long after this function returned; the App
  // must outlive them.
  App* a = &app;
  adminRoute(mux, "GET /api/admin/tracking", [a](http::Request&) -> base::Result<base::Json> {
    return base::Json{{"indexers", loadIndexers(*a, true).size()}, {"settings", trackingSettings(*a)}};
  });
  adminRoute(mux, "GET /api/admin/tracking/find", [a](http::Request& r) { return findTitles(*a, r); });
  adminRoute(mux, "GET /api/admin/tracking/titles/{id}", [a](http::Request& r) -> base::Result<base::Json> {
    auto user = currentUser(r);
    if (!user) return base::fail(http::errAccessDenied());
    auto sheets = trackedTitles(*a, *user, {http::pathID(r, "id")});
    if (sheets.empty()) return base::fail(http::errStatus(404, "no such title"));
    return base::Json(sheets.front());
  });
  adminRoute(mux, "POST /api/admin/tracking/titles/{id}/torrent", [a](http::Request& r) { return giveTorrent(*a, r); });
  adminRoute(mux, "POST /api/admin/tracking/titles/{id}/queries", [a](http::Request& r) { return sheetQueries(*a, r); });
  adminRoute(mux, "POST /api/admin/tracking/titles/{id}/search", [a](http::Request& r) { return sheetSearch(*a, r); });
  adminRoute(mux, "GET /api/admin/indexers", [a](http::Request&) -> base::Result<base::Json> {
    base::Json out = base::Json::array();
    for (auto& ix : loadIndexers(*a, false)) out.push_back(shownIndexer(std::move(ix)));
    return out;
  });
  adminRoute(mux, "POST /api/admin/indexers", [a](http::Request& r) { return addIndexer(*a, r); });
  adminRoute(mux, "PUT /api/admin/indexers/{id}", [a](http::Request& r) { return changeIndexer(*a, r); });
  // The ok says that the check was made, not that the indexer passed it.
  adminRoute(mux, "POST /api/admin/indexers/{id}/check", [a](http::Request& r) -> base::Result<base::Json> {
    auto ix = indexerByID(*a, http::pathID(r, "id"));
    if (!ix) return base::fail(http::errNotFound());
    (void)checkIndexer(*a, r.ctx, *ix);
    return base::Json{{"ok", true}};
  });
  // Deleting an id that matches no row answers ok too, so repeating the request does no harm.
  adminRoute(mux, "DELETE /api/admin/indexers/{id}", [a](http::Request& r) -> base::Result<base::Json> {
    auto del = a->db->exec("DELETE FROM indexers WHERE id = ?", http::pathID(r, "id"));
    if (!del) return base::fail(del.error());
    return base::Json{{"ok", true}};
  });
}

}  // namespace brindel::server
