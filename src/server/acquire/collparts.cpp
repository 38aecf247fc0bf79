/*
 * Finds the films missing from collections the library has begun, and the sources known to be
 * damaged. jobCollectionParts copies a collection's parts from TMDB into tmdb_collection_parts;
 * wantedCollections later compares those rows with the films held, without asking TMDB itself.
 * damagedSources reads the damage noted on media and adds title and poster. The admin route serves
 * the damaged list through a memo.
 */
#include "server/acquire/collparts.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <set>

#include "base/jsonfields.h"
#include "db/collate.h"
#include "db/read.h"
#include "db/tx.h"
#include "meta/tmdb.h"
#include "server/acquire/detail/files.h"
#include "server/admin/seams.h"
#include "server/core/app.h"
#include "server/core/memo.h"
#include "server/ident/metasettings.h"
#include "server/jobs/model.h"
#include "server/jobs/queue.h"
#include "server/jobs/rows.h"
#include "server/jobs/runner.h"
#include "server/web/http.h"

namespace brindel::server {

namespace {

constexpr auto kDamagedKept = std::chrono::seconds(30);

// The films of the library that a copy plays: TMDB id → work id.
std::map<int64_t, int64_t> filmsHeld(App& app) {
  // A film counts as held when a slot of one of its cuts has a copy; being in the library as a
  // work is not enough. When several works share a TMDB id, the lowest work id stands for them.
  return db::queryMap<int64_t, int64_t>(
      *app.db,
      "SELECT w.tmdb_id, MIN(w.id) FROM works w WHERE w.kind = 'movie' AND w.tmdb_id IS NOT NULL "
      "AND EXISTS (SELECT 1 FROM cuts c JOIN works e ON e.cut_id = c.id JOIN slots s ON s.episode_id = e.id "
      "WHERE c.title_id = w.id AND s.copy IS NOT NULL) GROUP BY w.tmdb_id");
}

constexpr base::Fields kWantedFilm{
    base::field("tmdb_id", &WantedFilm::tmdb),
    base::field("title", &WantedFilm::title),
    base::omitEmpty("release_date", &WantedFilm::releaseDate),
    base::omitEmpty("have", &WantedFilm::have),
    base::omitEmpty("work_id", &WantedFilm::workID)};
}  // namespace

// Kept out of the unnamed namespace because the JSON library looks for to_json in the namespace of
// the argument's type.
void to_json(nlohmann::ordered_json& j, const WantedFilm& f) { kWantedFilm.write(j, f); }

namespace {
constexpr base::Fields kWantedCollection{
    base::field("id", &WantedCollection::id),
    base::field("name", &WantedCollection::name),
    base::field("have", &WantedCollection::have),
    base::field("known", &WantedCollection::known),
    base::field("missing", &WantedCollection::missing),
    base::field("films", &WantedCollection::films),
    base::field("upcoming", &WantedCollection::upcoming)};
}  // namespace

void to_json(nlohmann::ordered_json& j, const WantedCollection& c) { kWantedCollection.write(j, c); }

namespace {
constexpr base::Fields kDamagedSource{
    base::field("media_id", &DamagedSource::mediaID),
    base::omitEmpty("work_id", &DamagedSource::workID),
    base::field("title", &DamagedSource::title),
    base::field("path", &DamagedSource::path),
    base::field("size", &DamagedSource::size),
    base::field("readable", &DamagedSource::readable),
    base::field("duration", &DamagedSource::duration),
    base::omitEmpty("poster", &DamagedSource::poster)};
}  // namespace

void to_json(nlohmann::ordered_json& j, const DamagedSource& d) { kDamagedSource.write(j, d); }

// Sorts each collection's parts into held, missing and upcoming. Of five parts with one undated
// and three of the others held, known is 4, have 3, missing holds 1 and upcoming is 1.
std::vector<WantedCollection> wantedCollections(App& app) {
  const std::string today = localToday(app);
  const auto held = filmsHeld(app);

  std::vector<WantedCollection> all;
  std::map<int64_t, size_t> at;  // group → its place in all
  for (db::Rows& r : db::rowsOf(*app.db,
                                "SELECT group_id, tmdb_id, title, COALESCE(release_date, '') FROM tmdb_collection_parts "
                                "ORDER BY group_id, COALESCE(release_date, ''), tmdb_id")) {
    int64_t group = 0;
    WantedFilm f;
    if (!r.scan(group, f.tmdb, f.title, f.releaseDate)) continue;
    // Places are kept as indexes, since push_back may move the elements and would break pointers
    // to them.
    auto [it, fresh] = at.try_emplace(group, all.size());
    if (fresh) all.push_back({.id = group});
    WantedCollection& c = all[it->second];
    // Dates are compared as text, which needs year-month-day on both sides. A film without a date
    // counts as upcoming, one released today as known.
    if (f.releaseDate.empty() || f.releaseDate > today) {
      ++c.upcoming;
      continue;
    }
    ++c.known;
    if (auto h = held.find(f.tmdb); h != held.end()) {
      ++c.have;
      c.films.push_back({.tmdb = f.tmdb, .releaseDate = f.releaseDate, .have = true, .workID = h->second});
    } else {
      c.films.push_back(f);
      // The move must come after the copy into films, or films would get an emptied entry.
      c.missing.push_back(std::move(f));
    }
  }
  // A collection with nothing held has not been begun, and one with nothing missing is complete;
  // neither is listed.
  std::erase_if(all, [](const WantedCollection& c) { return c.have == 0 || c.missing.empty(); });
  if (all.empty()) return all;

  std::vector<int64_t> ids;
  for (const WantedCollection& c : all) ids.push_back(c.id);
  const auto names = db::queryMap<int64_t, std::string>(
      *app.db, "SELECT id, name FROM groups WHERE id IN (SELECT value FROM json_each(?))", db::jsonString(ids));
  for (WantedCollection& c : all)
    if (auto n = names.find(c.id); n != names.end()) c.name = n->second;
  // Stable, so collections of equal name stay in the order of their group ids.
  std::stable_sort(all.begin(), all.end(), [](const WantedCollection& a, const WantedCollection& b) {
    return db::compare(a.name, b.name) < 0;
  });
  return all;
}

std::vector<DamagedSource> damagedSources(App& app) {
  std::vector<DamagedSource> out;
  std::set<int64_t> seen;
  // A medium has one row per path of its source. The order puts the lowest source id first, then
  // the path, and the check on seen below keeps that first row. A medium without a path is not
  // listed; one without a file row has size 0.
  for (db::Rows& r : db::rowsOf(*app.db,
                                "SELECT m.id, p.path, COALESCE(f.size, 0), m.source_damage FROM media m "
                                "JOIN source_paths p ON p.fp = m.fp LEFT JOIN source_files f ON f.fp = m.fp "
                                "WHERE m.source_damage IS NOT NULL ORDER BY m.id, p.source_id, p.path")) {
    DamagedSource d;
    std::string damage;
    if (!r.scan(d.mediaID, d.path, d.size, damage)) continue;
    if (!seen.insert(d.mediaID).second) continue;
    // Damage that does not parse, or lacks a number, leaves the field at its default; the source
    // is listed anyway.
    if (auto j = base::parseJSON(damage); j && j->is_object()) {
      if (auto v = j->find("readable"); v != j->end() && v->is_number()) d.readable = v->get<double>();
      if (auto v = j->find("duration"); v != j->end() && v->is_number()) d.duration = v->get<double>();
    }
    out.push_back(std::move(d));
  }
  if (out.empty()) return out;
  std::vector<int64_t> media;
  for (const DamagedSource& d : out) media.push_back(d.mediaID);
  // The references are read once for all media rather than per source. A medium without one keeps
  // its default title, work and poster.
  MediaRefs refs;
  mediaRefsOf(app, media, refs);
  for (DamagedSource& d : out) {
    auto it = refs.find(d.mediaID);
    if (it == refs.end() || !it->second) continue;
    d.title = it->second->label;
    d.workID = it->second->rootID;
    d.poster = it->second->poster;
  }
  return out;
}

// Renews the stored parts of the group in job.ref. A group that is gone or has no TMDB collection
// ends the job as done, since there is nothing to fetch.
base::Result<void> jobCollectionParts(App& app, const base::Context& ctx, Job& job) {
  std::optional<int64_t> collection;
  auto read = app.db->queryRow("SELECT tmdb_collection FROM groups WHERE id = ?", job.ref).scan(collection);
  if (!read) return db::isNoRows(read.error()) ? base::Result<void>{} : base::fail(read.error());
  if (!collection || *collection == 0) return {};
  auto tmdb = tmdbOf(app).client();
  // 21600 seconds: the job is put off for six hours.
  if (!tmdb) return base::fail(errLater("TMDB key not configured", std::chrono::seconds(21600)));

  std::vector<meta::CollectionPart> parts;
  // When TMDB does not know the collection, parts stays empty and the transaction below clears the
  // stored rows. Other errors return here and leave the rows untouched.
  if (auto got = tmdb->collection(ctx, *collection, mainLang(app)); got)
    parts = std::move(*got);
  else if (!got.error().is(meta::errNotFound()))
    return base::fail(got.error());

  const int64_t group = job.ref;
  // Delete and inserts are one transaction, so readers never see the group half filled and a
  // failed insert keeps the old parts. The network request is over by then and does not hold the
  // transaction open.
  return inTx(app, [&](db::Tx& tx) -> base::Result<void> {
    if (auto d = tx.exec("DELETE FROM tmdb_collection_parts WHERE group_id = ?", group); !d) return base::fail(d.error());
    for (const meta::CollectionPart& p : parts) {
      // OR REPLACE accepts a part that TMDB lists twice. A missing date is stored as NULL, which
      // wantedCollections reads as '' and counts as upcoming.
      auto i = tx.exec("INSERT OR REPLACE INTO tmdb_collection_parts(group_id, tmdb_id, title, release_date) "
                       "VALUES (?, ?, ?, ?)",
                       group, p.id, p.title, p.release_date.empty() ? db::Value() : db::Value(p.release_date));
      if (!i) return base::fail(i.error());
    }
    return {};
  });
}

void apiWanted(App& app, http::Mux& mux) {
  // The handler keeps this pointer, so the App must outlive the route.
  App* a = &app;
  adminRoute(mux, "GET /api/admin/wanted", [a](http::Request&) -> base::Result<base::Json> {
    // Building the list takes a query over the damaged media and their references, hence the memo,
    // with kDamagedKept (30 seconds) as its age.
    auto damaged = keptFresh<std::vector<DamagedSource>>(*a, "wanted damaged", kDamagedKept,
                                                         [a] { return damagedSources(*a); });
    base::Json out = base::Json::object();
    out["damaged"] = *damaged;
    return out;
  });
}

}  // namespace brindel::server
