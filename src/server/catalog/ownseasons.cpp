// The seasons and episodes of an own cut of a series: adding and deleting seasons, moving
// episodes between them and numbering them 1 to n without gaps.
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "db/read.h"
#include "db/tx.h"
#include "http/api.h"
#include "server/library/cutedits.h"
#include "server/library/hooks.h"
#include "server/catalog/detail/cuts.h"
#include "server/core/app.h"
#include "server/core/memo.h"
#include "server/jobs/queue.h"
#include "server/library/layouts.h"
#include "server/library/titleedits.h"
#include "server/library/titles.h"

namespace brindel::server {

namespace {

// The cut's season row numbered n: 404 "not found" when there is none.
base::Result<int64_t> seasonOfCut(db::Dbtx& db, int64_t cut, int64_t n) {
  int64_t id = 0;
  auto r = db.queryRow("SELECT id FROM works WHERE cut_id = ? AND kind = 'season' AND season = ? ORDER BY id LIMIT 1",
                       cut, n)
               .scan(id);
  if (!r) return base::fail(db::isNoRows(r.error()) ? http::errNotFound() : r.error());
  return id;
}

}  // namespace

namespace {

using Numbered = std::vector<std::pair<int64_t, int64_t>>;  // episode id, number

// The numbers that change when a season's episodes (current, in their order) are numbered 1, 2,
// …: first the ids given that are among them (each once, in their order), then the others.
Numbered newNumbers(const Numbered& current, const std::vector<int64_t>& ids) {
  std::set<int64_t> ofSeason, placed;
  for (const auto& [id, n] : current) ofSeason.insert(id);
  std::vector<int64_t> order;
  order.reserve(current.size());
  for (int64_t id : ids)
    if (ofSeason.contains(id) && placed.insert(id).second) order.push_back(id);
  for (const auto& [id, n] : current)
    if (!placed.contains(id)) order.push_back(id);
  const std::map<int64_t, int64_t> had(current.begin(), current.end());
  Numbered changes;
  for (size_t i = 0; i < order.size(); ++i)
    if (const auto number = static_cast<int64_t>(i + 1); had.at(order[i]) != number) changes.emplace_back(order[i], number);
  return changes;
}

base::Result<void> writeNumbers(db::Dbtx& tx, const Numbered& changes) {
  for (const auto& [id, number] : changes)
    if (auto u = tx.exec("UPDATE works SET episode = ? WHERE id = ?", number, id); !u) return base::fail(u.error());
  return {};
}

// The season row's episodes with their numbers, in their order.
base::Result<Numbered> episodesOf(db::Dbtx& tx, int64_t season) {
  Numbered out;
  auto rows = tx.query("SELECT id, COALESCE(episode, 0) FROM works WHERE parent_id = ? AND kind = 'episode' "
                       "ORDER BY episode, id",
                       season);
  if (!rows) return base::fail(rows.error());
  while (rows->next()) out.emplace_back(rows->int64(0), rows->int64(1));
  if (auto e = rows->err()) return base::fail(*e);
  return out;
}

}  // namespace

base::Result<void> renumber(db::Dbtx& tx, int64_t season, const std::vector<int64_t>& ids) {
  auto episodes = episodesOf(tx, season);
  if (!episodes) return base::fail(episodes.error());
  return writeNumbers(tx, newNumbers(*episodes, ids));
}

base::Result<int64_t> orderCutEpisodes(App& app, int64_t cut, int64_t season, const std::vector<int64_t>& ids) {
  // The checks read on the writer's connection inside the transaction: no change can come
  // between them and the moves.
  int64_t title = 0;
  auto w = inTx(app, [&](db::Tx& tx) -> base::Result<void> {
    auto owner = ownSeriesCut(tx, cut);
    if (!owner) return base::fail(owner.error());
    title = *owner;
    auto target = seasonOfCut(tx, cut, season);
    if (!target) return base::fail(target.error());
    // The seasons the episodes leave and the target: the only ones whose numbers can change.
    std::set<int64_t> touched{*target};
    {
      auto from = tx.query("SELECT DISTINCT parent_id FROM works WHERE id IN (SELECT value FROM json_each(?)) AND "
                           "kind = 'episode' AND cut_id = ?",
                           db::jsonString(ids), cut);
      if (!from) return base::fail(from.error());
      while (from->next()) touched.insert(from->int64(0));
      if (auto e = from->err()) return base::fail(*e);
    }
    for (int64_t id : ids)
      if (auto u = tx.exec("UPDATE works SET parent_id = ?, season = ? WHERE id = ? AND kind = 'episode' AND cut_id = ? "
                           "AND parent_id IS NOT ?",
                           *target, season, id, cut, *target);
          !u)
        return base::fail(u.error());
    for (int64_t s : touched)
      if (auto r = renumber(tx, s, s == *target ? ids : std::vector<int64_t>{}); !r) return r;
    return {};
  });
  forgetKept(app, {layoutPrefix(cut)});
  if (!w) return base::fail(w.error());
  forgetTitles(app, {title});  // its seasons' arrivals moved with the episodes
  return title;
}

base::Result<int64_t> addCutSeason(App& app, int64_t cut) {
  auto title = ownSeriesCut(*app.db, cut);
  if (!title) return title;
  auto w = inTx(app, [&](db::Tx& tx) -> base::Result<void> {
    int64_t last = 0;
    if (auto r = tx.queryRow("SELECT COALESCE(MAX(season), 0) FROM works WHERE cut_id = ? AND kind = 'season'", cut)
                     .scan(last);
        !r)
      return base::fail(r.error());
    return db::asVoid(cutSeason(tx, *title, cut, last + 1));
  });
  forgetKept(app, {layoutPrefix(cut)});
  if (!w) return base::fail(w.error());
  return title;
}

base::Result<int64_t> deleteCutSeason(App& app, int64_t cut, int64_t n) {
  auto title = ownSeriesCut(*app.db, cut);
  if (!title) return title;
  auto row = seasonOfCut(*app.db, cut, n);
  if (!row) return base::fail(row.error());
  const auto files = db::queryCol<int64_t>(*app.db,
                                           "SELECT DISTINCT pl.media_id FROM works e JOIN slots s ON s.episode_id = e.id "
                                           "JOIN placements pl ON pl.slot_id = s.id "
                                           "WHERE e.parent_id = ? AND e.kind = 'episode'",
                                           *row);
  auto w = byHand(app, *title, files, false, [&](db::Tx& tx) -> base::Result<void> {
    if (auto r = tx.exec("DELETE FROM works WHERE id = ?", *row); !r) return base::fail(r.error());
    return db::asVoid(tx.exec("UPDATE works SET season = season - 1 WHERE cut_id = ? AND kind IN ('season', 'episode') "
                              "AND season > ?",
                              cut, n));
  });
  forgetKept(app, {layoutPrefix(cut)});
  if (!w) return base::fail(w.error());
  return title;
}

}  // namespace brindel::server
