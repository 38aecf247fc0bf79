#include "server/ident/attach.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/jsonfields.h"
#include "db/read.h"
#include "db/tx.h"
#include "http/api.h"
#include "http/mux.h"
#include "meta/tmdb.h"
#include "server/accounts/visibility.h"
#include "server/core/app.h"
#include "server/core/memo.h"
#include "server/ident/films.h"
#include "server/ident/identify.h"
#include "server/ident/matching.h"
#include "server/ident/metasettings.h"
#include "server/ident/shows.h"
#include "server/ident/tmdbimport.h"
#include "server/jobs/queue.h"
#include "server/library/hooks.h"
#include "server/web/http.h"

namespace brindel::server {

void AttachResult::add(int64_t media, const base::Result<void>& outcome) {
  if (outcome) ++done;
  else errors[media] = outcome.error().message();
}

namespace {
constexpr base::Fields kAttachResult{
    base::field("work_id", &AttachResult::work),
    base::field("done", &AttachResult::done),
    base::omitEmpty("queued", &AttachResult::queued),
    base::omitEmpty("to_place", &AttachResult::toPlace),
    base::omitEmpty<base::byIdText>("errors", &AttachResult::errors)};
}  // namespace

void to_json(base::Json& j, const AttachResult& r) { kAttachResult.write(j, r); }

meta::Parsed parsedOf(App& app, int64_t media) {
  std::string rel;
  (void)app.db->queryRow("SELECT rel_path FROM media WHERE id = ?", media).scan(rel);
  return meta::parse(rel);
}

namespace attach_detail {

// The library kind of a TMDB kind; "" for none.
std::string libraryKind(std::string_view type) {
  if (type == "movie") return "movie";
  if (type == "tv") return "series";
  return "";
}

// The files placed on no slot whose identification failed, duplicates counted.
int64_t leftToPlace(App& app, const std::vector<int64_t>& ids) {
  int64_t n = 0;
  (void)app.db
      ->queryRow("SELECT COUNT(*) FROM json_each(?) j JOIN media m ON m.id = j.value WHERE m.ident_state = 'failed' "
                 "AND NOT EXISTS (SELECT 1 FROM placements pl WHERE pl.media_id = m.id)",
                 db::jsonString(ids))
      .scan(n);
  return n;
}

// The ids once each, in the order first given, with their paths (a media without a row keeps
// the empty path).
std::vector<std::pair<int64_t, std::string>> withPaths(App& app, const std::vector<int64_t>& ids) {
  std::vector<int64_t> once;
  std::set<int64_t> seen;
  for (int64_t id : ids)
    if (seen.insert(id).second) once.push_back(id);
  std::map<int64_t, std::string> rels;
  for (db::Rows& r : db::rowsOf(*app.db, "SELECT id, rel_path FROM media WHERE id IN (SELECT value FROM json_each(?))",
                                db::jsonString(once))) {
    int64_t id = 0;
    std::string rel;
    if (r.scan(id, rel)) rels[id] = rel;
  }
  std::vector<std::pair<int64_t, std::string>> out;
  for (int64_t id : once) out.emplace_back(id, rels[id]);
  return out;
}

}  // namespace attach_detail

using namespace attach_detail;

namespace attach_detail {
// An import refused because TMDB has no title of that id is the caller's mistake, told in
// words: 404 "TMDB has no film 1002" (or series); any other error as it is.
base::Error importRefusal(base::Error e, std::string_view kind, int64_t tmdb) {
  if (!e.is(meta::errNotFound())) return e;
  return http::errStatus(404, fmt::format("TMDB has no {} {}", kind == "movie" ? "film" : "series", tmdb));
}
}  // namespace attach_detail

base::Result<AttachResult> attachFiles(const base::Context& ctx, App& app, const std::vector<int64_t>& ids,
                                       int64_t tmdb, std::string_view type, int64_t work, std::string_view as,
                                       std::string_view bonus) {
  if (ids.empty() || (tmdb <= 0 && work <= 0)) return base::fail(http::errStatus(400, "files and a title are needed"));
  if (as != "title" && as != "bonus") return base::fail(http::errStatus(400, "a file is a title or a bonus of one"));
  AttachResult res;
  std::string kind;
  if (work > 0) {
    if (!app.db->queryRow("SELECT kind FROM works WHERE id = ? AND kind IN ('movie', 'series')", work).scan(kind))
      return base::fail(http::errStatus(400, "this is no title of the library"));
    res.work = work;
  } else {
    kind = libraryKind(type);
    if (kind.empty()) return base::fail(http::errStatus(400, "a TMDB title is a movie or a series"));
  }

  if (as == "title" && kind == "series") {
    if (work > 0) {
      auto q = chooseOwnSeries(ctx, app, ids, work);
      if (!q) return base::fail(q.error());
      res.queued = *q;
    } else {
      auto c = chooseSeries(ctx, app, ids, tmdb);
      if (!c) return base::fail(importRefusal(c.error(), kind, tmdb));
      res.work = c->series;
      res.queued = c->queued;
    }
    res.toPlace = leftToPlace(app, ids);
    res.done = static_cast<int64_t>(ids.size()) - res.queued - res.toPlace;
    return res;
  }

  if (work <= 0) {
    auto client = tmdbOf(app).client();
    if (!client) return base::fail(http::errStatus(400, "TMDB key not configured"));
    auto [dctx, cancel] = base::withTimeout(ctx, std::chrono::seconds(60));
    auto imported = kind == "movie" ? importMovie(dctx, app, *client, tmdb, false)
                                    : importSeries(dctx, app, *client, tmdb, false);
    cancel();
    if (!imported) return base::fail(importRefusal(imported.error(), kind, tmdb));
    res.work = *imported;
  }

  const auto files = withPaths(app, ids);
  if (as == "title") {  // a film
    std::vector<FilePlace> places;
    for (const auto& [id, rel] : files) {
      auto slot = filmSlot(app, res.work, meta::parse(rel).edition);
      if (!slot) {
        res.add(id, base::fail(slot.error()));
        continue;
      }
      places.push_back({id, {*slot}});
    }
    const auto placed = attachSlots(app, places);
    for (const auto& p : places) res.add(p.media, placed);
    return res;
  }

  // Bonus material: all files or none.
  const std::string bonusKind = bonus.empty() ? "other" : std::string(bonus);
  std::vector<FilePlace> places;
  base::Result<void> outcome = inTx(app, [&](db::Tx& tx) -> base::Result<void> {
    places.clear();
    for (const auto& [id, rel] : files) {
      auto slot = bonusFor(app, tx, id, res.work, bonusKind, meta::parse(rel).title, false);
      if (!slot) return base::fail(slot.error());
      places.push_back({id, {*slot}});
    }
    return {};
  });
  if (outcome) outcome = attachSlots(app, places);
  if (outcome && kind == "series") {
    std::vector<int64_t> media;
    for (const auto& f : files) media.push_back(f.first);
    db::bestEffort(app.db->exec("UPDATE media SET series_hint = ? WHERE id IN (SELECT value FROM json_each(?))",
                                res.work, db::jsonString(media)));
  }
  for (const auto& f : files) res.add(f.first, outcome);
  return res;
}

namespace attach_detail {

// An own cut of the old title that the new one takes: one whose name (case aside) no cut of
// the new title has, so that the cut the files were attached to is not doubled.
constexpr const char* kMovingCuts =
    "SELECT c.id FROM cuts c WHERE c.title_id = ? AND c.origin = 'own' AND NOT EXISTS (SELECT 1 FROM cuts n "
    "WHERE n.title_id = ? AND lower(trim(n.name)) = lower(trim(c.name)))";

// Each episode of the old title's cuts that stay behind (?1, the new title ?2) beside its
// counterpart in the new title, or NULL: the episode of the same season and number (a
// film's single episode has season 0 and number 1) in the new title's cut of the same name,
// else in its main cut.
constexpr const char* kEpisodeCounterparts =
    "WITH moved(old, new) AS (SELECT e.id, (SELECT n.id FROM works n LEFT JOIN works np ON np.id = n.parent_id "
    "WHERE n.kind = 'episode' AND n.cut_id = COALESCE((SELECT x.id FROM cuts x WHERE x.title_id = ?2 AND "
    "lower(trim(x.name)) = lower(trim(c.name)) ORDER BY x.main DESC, x.id LIMIT 1), (SELECT x.id FROM cuts x "
    "WHERE x.title_id = ?2 AND x.main = 1)) AND COALESCE(n.season, np.season, 0) = COALESCE(e.season, ep.season, 0) "
    "AND n.episode = e.episode ORDER BY n.id LIMIT 1) FROM works e JOIN cuts c ON c.id = e.cut_id "
    "LEFT JOIN works ep ON ep.id = e.parent_id WHERE e.kind = 'episode' AND c.title_id = ?1) ";

// The viewers' marks of the old title (?1) carried to the new one (?2) before the old rows
// go, after the own cuts moved: favourites and finished titles follow the title (a viewer who
// has both keeps one, the first favourite and the last finish), positions and finished
// episodes go to their counterparts (the later position wins); a chosen cut and layout follow
// when the cut moved or the new title has a cut of the same name (a choice the new title
// holds already stays); what has no counterpart goes with the old row.
constexpr const char* kMovingMarks[] = {
    "INSERT INTO favorites(user_id, work_id, at) SELECT user_id, ?2, at FROM favorites WHERE work_id = ?1 "
    "ON CONFLICT(user_id, work_id) DO UPDATE SET at = MIN(favorites.at, excluded.at)",
    "INSERT INTO watched(user_id, work_id, at) SELECT user_id, ?2, at FROM watched WHERE work_id = ?1 "
    "ON CONFLICT(user_id, work_id) DO UPDATE SET at = MAX(watched.at, excluded.at)",
    "INSERT INTO watched(user_id, work_id, at) SELECT w.user_id, m.new, w.at FROM watched w JOIN moved m ON "
    "m.old = w.work_id WHERE m.new IS NOT NULL ON CONFLICT(user_id, work_id) DO UPDATE SET at = MAX(watched.at, "
    "excluded.at)",
    "INSERT INTO progress(user_id, episode_id, media_id, position, duration, updated_at) SELECT p.user_id, m.new, "
    "p.media_id, p.position, p.duration, p.updated_at FROM progress p JOIN moved m ON m.old = p.episode_id WHERE "
    "m.new IS NOT NULL ON CONFLICT(user_id, episode_id) DO UPDATE SET media_id = excluded.media_id, position = "
    "excluded.position, duration = excluded.duration, updated_at = excluded.updated_at WHERE excluded.updated_at > "
    "progress.updated_at",
    "INSERT INTO user_titles(user_id, title_id, cut_id, layout) SELECT u.user_id, ?2, n.id, u.layout FROM user_titles u "
    "LEFT JOIN cuts c ON c.id = u.cut_id LEFT JOIN cuts n ON n.id = CASE WHEN c.title_id = ?2 THEN c.id ELSE "
    "(SELECT x.id FROM cuts x WHERE x.title_id = ?2 AND lower(trim(x.name)) = lower(trim(c.name)) "
    "ORDER BY x.main DESC, x.id LIMIT 1) END "
    "WHERE u.title_id = ?1 AND (u.cut_id IS NULL OR n.id IS NOT NULL) ON CONFLICT(user_id, title_id) DO NOTHING",
};

// The old title merged into the new one, in one transaction: its bonus titles, its texts and
// rating set by hand (where the new title has none of its own), its own cuts with their
// episode rows, the viewers' track choices, favourites, positions, finished marks and chosen
// cuts and layouts; then
// its row, with what the schema cascades.
base::Result<void> mergeTitle(App& app, int64_t from, int64_t to) {
  return inTx(app, [&](db::Tx& tx) -> base::Result<void> {
    if (auto r = db::asVoid(tx.exec("UPDATE works SET parent_id = ?, bonus_cut = NULL, bonus_episode = NULL, "
                              "bonus_season = NULL WHERE parent_id = ? AND kind = 'bonus'",
                              to, from));
        !r)
      return r;
    if (auto r = db::asVoid(tx.exec(
            "INSERT INTO localized(work_id, lang, title, overview, tagline, title_by_hand, overview_by_hand, "
            "tagline_by_hand) SELECT ?, lang, CASE WHEN title_by_hand THEN title ELSE '' END, "
            "CASE WHEN overview_by_hand THEN overview ELSE '' END, CASE WHEN tagline_by_hand THEN tagline ELSE '' END, "
            "title_by_hand, overview_by_hand, tagline_by_hand FROM localized WHERE work_id = ? "
            "AND (title_by_hand OR overview_by_hand OR tagline_by_hand) "
            "ON CONFLICT(work_id, lang) DO UPDATE SET "
            "title = CASE WHEN excluded.title_by_hand AND NOT localized.title_by_hand THEN excluded.title "
            "ELSE localized.title END, "
            "overview = CASE WHEN excluded.overview_by_hand AND NOT localized.overview_by_hand THEN "
            "excluded.overview ELSE localized.overview END, "
            "tagline = CASE WHEN excluded.tagline_by_hand AND NOT localized.tagline_by_hand THEN excluded.tagline "
            "ELSE localized.tagline END, "
            "title_by_hand = MAX(localized.title_by_hand, excluded.title_by_hand), "
            "overview_by_hand = MAX(localized.overview_by_hand, excluded.overview_by_hand), "
            "tagline_by_hand = MAX(localized.tagline_by_hand, excluded.tagline_by_hand)",
            to, from));
        !r)
      return r;
    if (auto r = db::asVoid(tx.exec("UPDATE works SET rating = (SELECT rating FROM works WHERE id = ?), rating_by_hand = 1 "
                              "WHERE id = ? AND rating_by_hand = 0 AND (SELECT rating_by_hand FROM works WHERE id = ?)",
                              from, to, from));
        !r)
      return r;
    std::vector<int64_t> cuts;
    {
      auto rows = tx.query(kMovingCuts, from, to);
      if (!rows) return base::fail(rows.error());
      while (rows->next()) {
        int64_t c = 0;
        if (auto s = rows->scan(c); !s) return base::fail(s.error());
        cuts.push_back(c);
      }
      if (auto e = rows->err()) return base::fail(*e);
    }
    if (!cuts.empty()) {
      const std::string list = db::jsonString(cuts);
      if (auto r = db::asVoid(tx.exec("UPDATE works SET parent_id = ? WHERE parent_id = ? AND cut_id IN "
                                "(SELECT value FROM json_each(?))",
                                to, from, list));
          !r)
        return r;
      if (auto r = db::asVoid(tx.exec("UPDATE cuts SET title_id = ?, main = 0, position = position + "
                                "(SELECT COALESCE(MAX(position), 0) + 1 FROM cuts WHERE title_id = ?) "
                                "WHERE id IN (SELECT value FROM json_each(?))",
                                to, to, list));
          !r)
        return r;
    }
    if (auto r = db::asVoid(tx.exec("INSERT OR IGNORE INTO track_choices(user_id, work_id, audio_lang, sub_lang, sub_forced, "
                              "sub_sdh) SELECT user_id, ?, audio_lang, sub_lang, sub_forced, sub_sdh FROM track_choices "
                              "WHERE work_id = ?",
                              to, from));
        !r)
      return r;
    for (const char* sql : kMovingMarks) {
      const std::string text = std::string_view(sql).find("moved") == std::string_view::npos
                                   ? std::string(sql)
                                   : std::string(kEpisodeCounterparts) + sql;
      if (auto r = db::asVoid(tx.exec(text, from, to)); !r) return r;
    }
    // The collections holding the old title by hand (or leaving it out) now hold the new one;
    // where the new title has a row of its own, that row stays.
    if (auto r = db::asVoid(tx.exec("INSERT OR IGNORE INTO group_items(group_id, item_type, item_id, position, removed) "
                                    "SELECT group_id, item_type, ?, position, removed FROM group_items "
                                    "WHERE item_type = 'work' AND item_id = ?",
                                    to, from));
        !r)
      return r;
    if (auto r = db::asVoid(tx.exec("DELETE FROM group_items WHERE item_type = 'work' AND item_id = ?", from)); !r)
      return r;
    return db::asVoid(tx.exec("DELETE FROM works WHERE id = ?", from));
  });
}

}  // namespace attach_detail

base::Result<AttachResult> reidentifyTitle(const base::Context& ctx, App& app, int64_t title, int64_t tmdb,
                                           std::string_view type) {
  std::string kind;
  int64_t had = 0;
  if (!app.db->queryRow("SELECT kind, COALESCE(tmdb_id, 0) FROM works WHERE id = ? AND kind IN ('movie', 'series')",
                        title)
           .scan(kind, had))
    return base::fail(http::errStatus(404, "not found"));
  const std::string want = libraryKind(type);
  if (tmdb == had && want == kind) return base::fail(http::errStatus(400, "this is already this title"));
  // A film's own cuts cannot become a series' and the other way round: refused before
  // anything is changed, rather than lost with the old row.
  if (!want.empty() && want != kind) {
    int64_t own = 0;
    (void)app.db->queryRow("SELECT COUNT(*) FROM cuts WHERE title_id = ? AND origin = 'own' AND NOT (main = 1 AND "
                           "trim(name) = '')",
                           title)
        .scan(own);
    if (own > 0)
      return base::fail(http::errStatus(400, "this title has cuts of its own that a title of another kind cannot take"));
  }
  const auto files = db::queryCol<int64_t>(
      *app.db,
      "SELECT m.id FROM media m WHERE COALESCE((SELECT CASE WHEN t.kind = 'bonus' THEN t.parent_id ELSE t.id END "
      "FROM file_titles f JOIN works t ON t.id = f.title_id WHERE f.media_id = m.id LIMIT 1), m.series_hint) = ? "
      "AND NOT EXISTS (SELECT 1 FROM file_titles f JOIN works t ON t.id = f.title_id "
      "WHERE f.media_id = m.id AND t.kind = 'bonus') ORDER BY m.id",
      title);
  if (files.empty()) return base::fail(http::errStatus(400, "this title has no file"));
  auto res = attachFiles(ctx, app, files, tmdb, type, 0, "title", "");
  if (!res) return res;
  // Identification can keep an episode on the old title (an own series whose folder holds
  // it): such a file counts as failed, so that the merge does not take its place with the
  // old row.
  if (res->work != title)
    for (int64_t stayed : db::queryCol<int64_t>(
             *app.db,
             "SELECT DISTINCT media_id FROM file_titles WHERE title_id = ? AND media_id IN "
             "(SELECT value FROM json_each(?)) ORDER BY media_id",
             title, db::jsonString(files))) {
      res->errors[stayed] = "it stayed on this title";
      res->done = std::max<int64_t>(0, res->done - 1);
    }
  if (res->errors.empty() && res->work != title) {
    // The positions still held in memory are written first, so that the merge moves them.
    if (app.identify && app.identify->seams.flushProgress) app.identify->seams.flushProgress(app);
    if (auto m = mergeTitle(app, title, res->work); !m) return base::fail(m.error());
    refreshSearch(app, res->work);
    onMediaChanged(app, files);
    // The cuts moved with the files: the title they left is named too.
    forgetTitles(app, {title, res->work});
    forgetKept(app, {"series ", "upgrades ", "taste:"});
    forgetWorlds(app);
  }
  return res;
}

namespace attach_detail {

base::Result<base::Json> postAttach(App& app, http::Request& r) {
  auto body = http::readJSON(r);
  if (!body) return base::fail(body.error());
  std::vector<int64_t> ids;
  int64_t tmdb = 0, work = 0;
  std::string type, as, bonus;
  base::readMember(*body, "ids", ids);
  base::readMember(*body, "tmdb_id", tmdb);
  base::readMember(*body, "type", type);
  base::readMember(*body, "work_id", work);
  base::readMember(*body, "as", as);
  base::readMember(*body, "bonus", bonus);
  auto res = attachFiles(app.ctx, app, ids, tmdb, type, work, as, bonus);
  if (!res) return base::fail(res.error());
  return base::Json(*res);
}

base::Result<base::Json> postReidentify(App& app, http::Request& r) {
  auto body = http::readJSON(r);
  if (!body) return base::fail(body.error());
  int64_t tmdb = 0;
  std::string type;
  base::readMember(*body, "tmdb_id", tmdb);
  base::readMember(*body, "type", type);
  auto res = reidentifyTitle(app.ctx, app, http::pathID(r, "id"), tmdb, type);
  if (!res) return base::fail(res.error());
  return base::Json(*res);
}

}  // namespace attach_detail

void apiAttach(App& app, http::Mux& mux) {
  App* a = &app;
  adminRoute(mux, "POST /api/admin/files/attach", [a](http::Request& r) { return attach_detail::postAttach(*a, r); });
  adminRoute(mux, "POST /api/admin/works/{id}/reidentify",
             [a](http::Request& r) { return attach_detail::postReidentify(*a, r); });
}

}  // namespace brindel::server
