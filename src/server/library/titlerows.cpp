/*
 * Reads the rows behind a title: cuts, versions, placements, localized texts, artwork and the tree
 * of works. Functions that take a list of ids bind it as a single JSON array, so the number of
 * statements does not grow with the list. Artwork lists are also kept in a cache shared through
 * app.arts, valid for one value of the artwork revision; the other reads go to the database on
 * each call.
 */
#include "server/library/titlerows.h"

#include <algorithm>
#include <set>
#include <unordered_set>

#include "base/json.h"
#include "db/read.h"
#include "db/tx.h"
#include "server/core/app.h"

namespace brindel::server {

// The main cut comes first, then the order is by position, with the id settling ties. A row that
// fails to scan is left out, so the list can be shorter than the table's.
std::vector<Cut> cutsOf(App& app, int64_t title) {
  std::vector<Cut> out;
  for (db::Rows& r : db::rowsOf(*app.db,
                                "SELECT id, title_id, origin, main, name, COALESCE(overrides, ''), min_age, position, "
                                "layout FROM cuts WHERE title_id = ? ORDER BY main DESC, position, id",
                                title)) {
    Cut c;
    if (r.scan(c.id, c.title, c.origin, c.main, c.name, c.overrides, c.minAge, c.position, c.layout))
      out.push_back(std::move(c));
  }
  return out;
}

std::vector<CutVersion> versionsOfCut(App& app, int64_t cut) {
  std::vector<CutVersion> out;
  for (db::Rows& r : db::rowsOf(*app.db,
                                "SELECT id, cut_id, main, name, COALESCE(overrides, ''), position FROM versions "
                                "WHERE cut_id = ? ORDER BY main DESC, position, id",
                                cut)) {
    CutVersion v;
    if (r.scan(v.id, v.cut, v.main, v.name, v.overrides, v.position)) out.push_back(std::move(v));
  }
  return out;
}

// Columns are read by index, so a SELECT that feeds this must list media, slot, copy, part, from
// and to in that order, as placementsOf and copyParts do. Errors from single columns are ignored
// and the row is still returned.
Placement scanPlacement(const db::Rows& row) {
  Placement p;
  (void)row.get(0, p.media);
  (void)row.get(1, p.slot);
  (void)row.get(2, p.copy);
  (void)row.get(3, p.part);
  (void)row.get(4, p.from);
  (void)row.get(5, p.to);
  return p;
}

// In SQLite, CROSS JOIN fixes the join order: the file's placements are found first, then their
// slots and episodes. A placement without a start sorts as 0 seconds, and those with equal starts
// follow season and episode.
std::vector<Placement> placementsOf(db::Dbtx& tx, int64_t media) {
  std::vector<Placement> out;
  for (db::Rows& r : db::rowsOf(tx,
                                "SELECT p.media_id, p.slot_id, p.copy, p.part, p.from_s, p.to_s "
                                "FROM placements p CROSS JOIN slots s CROSS JOIN works e "
                                "WHERE p.media_id = ? AND s.id = p.slot_id AND e.id = s.episode_id "
                                "ORDER BY COALESCE(p.from_s, 0), e.season, e.episode",
                                media))
    out.push_back(scanPlacement(r));
  return out;
}

std::vector<Placement> copyParts(App& app, int64_t slot, int64_t copy) {
  std::vector<Placement> out;
  for (db::Rows& r : db::rowsOf(*app.db,
                                "SELECT media_id, slot_id, copy, part, from_s, to_s FROM placements "
                                "WHERE slot_id = ? AND copy = ? ORDER BY part",
                                slot, copy))
    out.push_back(scanPlacement(r));
  return out;
}

// Whichever column is chosen lands in LocRow's overview field, so asking for "tagline" returns the
// tagline there, and any other name leaves it empty. A work without localized rows has no entry in
// the map.
std::map<int64_t, std::vector<LocRow>> localized(App& app, const std::vector<int64_t>& works,
                                                 std::string_view column) {
  std::map<int64_t, std::vector<LocRow>> out;
  // The third column is one of a fixed few, never a caller's text in the statement.
  const char* sql = nullptr;
  if (column == "overview")
    sql = "SELECT work_id, lang, title, overview FROM localized "
          "WHERE work_id IN (SELECT value FROM json_each(?)) ORDER BY work_id, lang";
  else if (column == "tagline")
    sql = "SELECT work_id, lang, title, tagline FROM localized "
          "WHERE work_id IN (SELECT value FROM json_each(?)) ORDER BY work_id, lang";
  else
    sql = "SELECT work_id, lang, title, '' FROM localized "
          "WHERE work_id IN (SELECT value FROM json_each(?)) ORDER BY work_id, lang";
  if (works.empty()) return out;
  for (db::Rows& r : db::rowsOf(*app.db, sql, db::jsonString(works))) {
    int64_t work = 0;
    LocRow l;
    if (r.scan(work, l.lang, l.title, l.overview)) out[work].push_back(std::move(l));
  }
  return out;
}

// Returns -1 when the read fails, which artsOf takes as a sign to store nothing in the cache.
int64_t pictureRevision(App& app) {
  int64_t rev = -1;
  if (auto r = app.db->queryRow("SELECT n FROM artwork_rev").scan(rev); !r) {
    db::readFailed(r.error(), std::source_location::current());
    return -1;
  }
  return rev;
}

std::map<int64_t, std::vector<ArtRow>> artsOf(App& app, const std::vector<int64_t>& works) {
  std::map<int64_t, std::vector<ArtRow>> out;
  if (works.empty()) return out;
  // The revision is read before the artwork rows. If it moves on between the two reads, the lists
  // are filed under the older number and the next call that sees the newer one drops them.
  int64_t rev = pictureRevision(app);
  std::shared_ptr<ArtCache> held = app.arts.load();
  if (!held) {
    auto made = std::make_shared<ArtCache>();
    // When two threads create the cache together, the loser's exchange fails and loads the
    // winner's pointer into held, so both use the same one. The strong form matters: a spurious
    // failure would leave held null.
    held = app.arts.compare_exchange_strong(held, made) ? made : held;
  }
  ArtCache& cache = *held;
  std::vector<int64_t> missing;
  {
    std::lock_guard lk(cache.mu);
    // A different revision empties the whole cache, not just the works asked for. A failed read
    // (-1) does so too.
    if (!cache.started || cache.rev != rev) {
      cache.lists.clear();
      cache.rev = rev;
      cache.started = true;
    }
    for (int64_t w : works) {
      if (out.contains(w)) continue;
      auto it = cache.lists.find(w);
      if (it != cache.lists.end()) out.emplace(w, it->second);
      else missing.push_back(w);
    }
  }
  if (missing.empty()) return out;
  std::sort(missing.begin(), missing.end());
  missing.erase(std::unique(missing.begin(), missing.end()), missing.end());
  std::map<int64_t, std::vector<ArtRow>> read;
  // Each missing work gets a list up front, so one without pictures is returned, and cached, as an
  // empty list instead of being queried again.
  for (int64_t w : missing) read[w];
  for (db::Rows& r : db::rowsOf(*app.db,
                                "SELECT owner_id, id, kind, COALESCE(lang, ''), COALESCE(color, ''), position, pin_lang, "
                                "COALESCE(NULLIF(src_w, 0), width), COALESCE(NULLIF(src_h, 0), height) FROM artwork "
                                "WHERE owner = 'work' AND owner_id IN (SELECT value FROM json_each(?)) "
                                "AND state IN ('ready', 'stale') ORDER BY owner_id, position, id",
                                db::jsonString(missing))) {
    int64_t owner = 0;
    ArtRow a;
    if (r.scan(owner, a.id, a.kind, a.lang, a.color, a.pos, a.pin, a.w, a.h)) read[owner].push_back(std::move(a));
  }
  std::lock_guard lk(cache.mu);
  // The lock was released during the query, so another thread may have moved the cache to a
  // different revision. Lists read under the old one are then returned but not stored.
  bool keep = rev >= 0 && cache.started && cache.rev == rev;
  for (auto& [w, list] : read) {
    // The copy into the cache has to come before the move on the next line, which empties the
    // list.
    if (keep) cache.lists[w] = list;
    out[w] = std::move(list);
  }
  return out;
}

std::string base36(int64_t n) {
  if (n == 0) return "0";
  bool neg = n < 0;
  // Negating in unsigned arithmetic also handles the smallest int64_t, whose positive counterpart
  // does not fit in the signed type.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string s;
  while (u > 0) {
    // Digits come out lowest first and are reversed at the end: 46 gives "a" (46 % 36 = 10), then
    // "1", hence "1a"; -46 gives "-1a".
    s.push_back("0123456789abcdefghijklmnopqrstuvwxyz"[u % 36]);
    u /= 36;
  }
  if (neg) s.push_back('-');
  std::reverse(s.begin(), s.end());
  return s;
}

// Each value joins the stored hash and a time in base 36, so hash "ab" with time 46 gives "ab~1a",
// and the value changes with the time even if the hash does not. Zero ids are skipped, and
// pictures in a state other than ready or stale get no entry.
std::map<int64_t, std::string> imageHashes(App& app, const std::vector<int64_t>& pictures) {
  std::map<int64_t, std::string> out;
  std::vector<int64_t> ids;
  for (int64_t id : pictures)
    if (id != 0) ids.push_back(id);
  if (ids.empty()) return out;
  for (db::Rows& r : db::rowsOf(*app.db,
                                "SELECT id, COALESCE(hash, ''), COALESCE(made_at, created_at) FROM artwork "
                                "WHERE id IN (SELECT value FROM json_each(?)) AND state IN ('ready', 'stale')",
                                db::jsonString(ids))) {
    int64_t id = 0, at = 0;
    std::string hash;
    if (r.scan(id, hash, at)) out[id] = hash + "~" + base36(at);
  }
  return out;
}

WorkTreeMap workTree(App& app, const std::vector<int64_t>& ids) {
  WorkTreeMap tree;
  // Each id once, in its first place (a search in the list per id took a film list's time
  // squared).
  std::vector<int64_t> level;
  level.reserve(ids.size());
  std::unordered_set<int64_t> once;
  once.reserve(ids.size());
  for (int64_t id : ids)
    if (once.insert(id).second) level.push_back(id);
  // Each round loads one level and queues its parents, and three rounds cover episode, season and
  // series. Only episodes and seasons lead upwards; the parent of any other kind is not fetched on
  // its account.
  for (int depth = 0; depth < 3 && !level.empty(); ++depth) {
    std::vector<int64_t> next;
    std::unordered_set<int64_t> asked;
    for (db::Rows& r : db::rowsOf(*app.db,
                                  "SELECT id, kind, original_title, COALESCE(parent_id, 0), COALESCE(cut_id, 0), "
                                  "COALESCE(season, 0), COALESCE(episode, 0) FROM works "
                                  "WHERE id IN (SELECT value FROM json_each(?))",
                                  db::jsonString(level))) {
      int64_t id = 0;
      TreeWork w;
      if (!r.scan(id, w.kind, w.orig, w.parent, w.cut, w.season, w.episode)) continue;
      if ((w.kind == "episode" || w.kind == "season") && w.parent && !tree.contains(w.parent) &&
          asked.insert(w.parent).second)
        next.push_back(w.parent);
      tree[id] = std::move(w);
    }
    level.clear();
    // Parents are checked again because one may have entered the tree later in the same round.
    // With an episode and its season both asked for, the episode's row can queue the season just
    // before the season's own row is read.
    for (int64_t p : next)
      if (!tree.contains(p)) level.push_back(p);
  }
  return tree;
}

}  // namespace brindel::server
