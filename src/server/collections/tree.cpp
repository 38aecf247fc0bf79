#include "server/collections/tree.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <limits>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "base/atomicfile.h"
#include "base/jsonfields.h"
#include "base/logowner.h"
#include "db/collate.h"
#include "db/read.h"
#include "db/tx.h"
#include "lang/lang.h"
#include "server/accounts/users.h"
#include "server/collections/group.h"
#include "server/collections/detail/groups.h"
#include "server/collections/install.h"
#include "server/collections/detail/rules.h"
#include "server/core/app.h"
#include "server/images/fans.h"
#include "server/playback/context.h"

namespace brindel::server {

namespace {

// Sub-collections looked at below a collection while the depth is at most this.
constexpr int kDeepest = 4;
// A tile's candidate titles, the titles taken from each sub-collection, and its posters.
constexpr size_t kTileCandidates = 11, kFromChild = 8, kTilePosters = 8;
// The titles a tree keeps of a collection with rules: the home rows show 40.
constexpr size_t kKept = 40;

bool ruled(const Group& g) { return g.rules && !g.rules->all.empty(); }

// A title a collection holds by hand, with what the orders in memory compare.
struct HandHeld {
  int64_t position = 0, id = 0, year = 0, created = 0;
  double rating = 0;
  std::string title;
};

// The hand-held titles of the collections the viewer sees, by collection (one query).
std::map<int64_t, std::vector<HandHeld>> handHeldTitles(App& app, const User* u, const std::vector<int64_t>& groups) {
  std::map<int64_t, std::vector<HandHeld>> out;
  if (groups.empty() || !app.db) return out;
  const std::vector<std::string> langs = uiLangs(app, u);
  const std::string lang = langs.empty() ? std::string() : lang::base(langs.front());
  const db::Clause seen = visibleClause(app, u, "w.id");
  const std::string ids = db::jsonString(groups);
  std::vector<db::Value> args{db::Value(lang), db::Value(ids)};
  seen.appendTo(args);
  const std::string sql =
      "SELECT gi.group_id, gi.position, w.id, COALESCE(w.year, 0), w.created_at, COALESCE(w.rating, 0), "
      "COALESCE(NULLIF(l.title, ''), w.original_title, '') FROM group_items gi JOIN works w ON w.id = gi.item_id "
      "LEFT JOIN localized l ON l.work_id = w.id AND l.lang = ? "
      "WHERE gi.item_type = 'work' AND gi.removed = 0 AND gi.group_id IN (SELECT value FROM json_each(?)) "
      "AND w.kind IN ('movie', 'series') AND w.playable = 1 AND " +
      sqlOf(seen);
  for (db::Rows& r : db::rowsOf(*app.db, sql, db::Args(args))) {
    HandHeld h{.position = r.int64(1), .id = r.int64(2), .year = r.int64(3), .created = r.int64(4),
               .rating = r.real(5), .title = r.str(6)};
    out[r.int64(0)].push_back(std::move(h));
  }
  return out;
}

// The hand-held titles in the collection's sort, ties by id.
std::vector<int64_t> sortedInMemory(std::vector<HandHeld> titles, std::string_view sort) {
  auto by = [&](auto less) {
    std::sort(titles.begin(), titles.end(), [&](const HandHeld& a, const HandHeld& b) {
      if (less(a, b)) return true;
      if (less(b, a)) return false;
      return a.id < b.id;
    });
  };
  if (sort == "year") by([](const HandHeld& a, const HandHeld& b) { return a.year < b.year; });
  else if (sort == "title") by([](const HandHeld& a, const HandHeld& b) { return db::compare(a.title, b.title) < 0; });
  else if (sort == "added") by([](const HandHeld& a, const HandHeld& b) { return a.created > b.created; });
  else if (sort == "rating") by([](const HandHeld& a, const HandHeld& b) { return a.rating > b.rating; });
  else by([](const HandHeld& a, const HandHeld& b) { return a.position < b.position; });
  std::vector<int64_t> out;
  out.reserve(titles.size());
  for (const HandHeld& h : titles) out.push_back(h.id);
  return out;
}

// A title of a collection with rules and its place in groupWorks's order: the two sort keys
// (NULL first), then the id. The order by title compares its key's text as SQLite's BINARY
// does (bytes, then length); the other orders compare numbers.
struct RuledRow {
  int64_t id = 0;
  bool null1 = true, null2 = true;
  double n1 = 0, n2 = 0;
  std::string t1;
};

bool ruledBefore(const RuledRow& a, const RuledRow& b) {
  if (a.null1 != b.null1) return a.null1;
  if (!a.null1) {
    if (a.n1 != b.n1) return a.n1 < b.n1;
    if (int c = a.t1.compare(b.t1); c != 0) return c < 0;
  }
  if (a.null2 != b.null2) return a.null2;
  if (!a.null2 && a.n2 != b.n2) return a.n2 < b.n2;
  return a.id < b.id;
}

// The number of rows, and the ids of the first `first` in ruledBefore's order.
void firstRuled(std::vector<RuledRow>& rows, size_t first, std::vector<int64_t>& works, int64_t& count) {
  count = static_cast<int64_t>(rows.size());
  const size_t n = std::min(first, rows.size());
  std::partial_sort(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(n), rows.end(), ruledBefore);
  works.reserve(n);
  for (size_t i = 0; i < n; ++i) works.push_back(rows[i].id);
}

// What one collection with rules shows the viewer, its titles among those `seen` (none: those
// that pass `test`): one statement reads its titles with their keys, the number is counted and
// the first `first` chosen here (a window over the titles of every collection sorted them all
// in SQLite's sorter).
void ruledTitlesOf(App& app, const Group& g, const std::string& lang, const db::Clause& test,
                   const std::unordered_set<int64_t>* seen, size_t first, std::vector<int64_t>& works,
                   int64_t& count) {
  auto cond = held(app, g);
  if (!cond) return;
  std::vector<db::Value> args;
  std::string k1 = "w.year", k2 = "NULL";
  const bool text = g.sort == "title";
  if (g.sort == "manual") {
    k1 = "COALESCE((SELECT gi.position FROM group_items gi WHERE gi.group_id = ? AND gi.item_type = 'work' AND "
         "gi.item_id = w.id AND gi.removed = 0), 9223372036854775807)";
    k2 = "w.year";
    args.push_back(db::Value(g.id));
  } else if (text) {
    k1 = "COALESCE((SELECT l.sort_key FROM localized l WHERE l.work_id = w.id AND l.lang = ? AND l.title != ''), "
         "w.sort_key)";
    args.push_back(db::Value(lang));
  } else if (g.sort == "added") {
    k1 = "-w.created_at";
  } else if (g.sort == "rating") {
    k1 = "-COALESCE(w.rating, 0)";
  }
  cond->appendTo(args);
  test.appendTo(args);
  // The viewer's test comes last: it reads the title's row, which the index of the kind and
  // year (a range of years) spares the titles the rules leave out.
  const std::string sql = fmt::format(
      "SELECT w.id, {}, {} FROM works w WHERE w.kind IN ('movie', 'series') AND w.playable = 1 AND ({}) AND {}", k1,
      k2, cond->sql, sqlOf(test));
  std::vector<RuledRow> rows;
  for (db::Rows& r : db::rowsOf(*app.db, sql, db::Args(args))) {
    if (seen && !seen->contains(r.int64(0))) continue;
    RuledRow row{.id = r.int64(0), .null1 = r.isNull(1), .null2 = r.isNull(2)};
    if (!row.null1) {
      if (text) row.t1 = r.str(1);
      else row.n1 = r.real(1);
    }
    if (!row.null2) row.n2 = r.real(2);
    rows.push_back(std::move(row));
  }
  firstRuled(rows, first, works, count);
}

// The facts of the playable titles with their sort keys in the language, kept while no write
// that may change what they read has ended since they were read: the trees of every viewer read
// the same ones, calls that miss them at once read them once, and after a write to a few titles
// only those are read again (updatedFacts).
// `few`: none unless they are kept or brought up to date so (a few collections cost less in
// their own statements than the facts of every title).
std::shared_ptr<const KeptFacts> titleFacts(App& app, const std::string& lang, bool few) {
  if (!app.collections) return few ? nullptr : readKeptFacts(app, lang);
  CollectionsState& st = *app.collections;
  uint64_t gen = factsGeneration(*app.db);  // before the read: a write during it is not missed
  if (auto m = st.facts.find(*app.db, gen, lang)) return *m;
  auto reading = st.factsReads.lock(lang);
  // Another call may have read them while this one waited: as fresh as this call needs.
  gen = factsGeneration(*app.db);
  if (auto m = st.facts.find(*app.db, gen, lang)) return *m;
  std::shared_ptr<const KeptFacts> last;
  {
    std::lock_guard lk(st.factsMu);
    if (auto it = st.lastFacts.find(lang); it != st.lastFacts.end()) last = it->second;
  }
  std::shared_ptr<const KeptFacts> made = last ? updatedFacts(app, lang, *last) : nullptr;
  if (!made && few) return nullptr;
  if (!made) made = readKeptFacts(app, lang);
  st.facts.keep(*app.db, gen, lang, made);
  std::lock_guard lk(st.factsMu);
  if (st.lastFacts.size() >= 8 && !st.lastFacts.contains(lang)) st.lastFacts.clear();
  st.lastFacts[lang] = made;
  return made;
}

// The position of each title held by hand (not removed) in each of the collections.
std::map<int64_t, std::unordered_map<int64_t, int64_t>> handPositions(App& app, const std::vector<int64_t>& groups) {
  std::map<int64_t, std::unordered_map<int64_t, int64_t>> out;
  if (groups.empty()) return out;
  for (db::Rows& r : db::rowsOf(*app.db,
                                "SELECT group_id, item_id, position FROM group_items WHERE item_type = 'work' AND "
                                "removed = 0 AND group_id IN (SELECT value FROM json_each(?))",
                                db::jsonString(groups)))
    out[r.int64(0)].emplace(r.int64(1), r.int64(2));
  return out;
}

// The rows of a collection whose condition is worked out in memory, with the keys of its sort
// as ruledTitlesOf's statement reads them.
std::vector<RuledRow> ruledInMemory(const Group& g, const HeldTest& test, const std::vector<const TitleFacts*>& titles,
                                    const std::unordered_map<int64_t, int64_t>* positions) {
  std::vector<RuledRow> rows;
  for (const TitleFacts* t : titles) {
    if (!test.holds(*t)) continue;
    RuledRow row{.id = t->id};
    if (g.sort == "manual") {
      auto at = positions ? positions->find(t->id) : std::unordered_map<int64_t, int64_t>::const_iterator();
      row.null1 = false;
      row.n1 = positions && at != positions->end() ? static_cast<double>(at->second)
                                                   : static_cast<double>(std::numeric_limits<int64_t>::max());
      row.null2 = t->year.is == Fact::Is::Null;
      row.n2 = t->year.v;
    } else if (g.sort == "title") {
      row.null1 = t->keyNull;
      row.t1 = t->sortKey;
    } else if (g.sort == "added") {
      row.null1 = false;
      row.n1 = -static_cast<double>(t->created);
    } else if (g.sort == "rating") {
      row.null1 = false;
      row.n1 = -t->rating.v;
    } else {
      row.null1 = t->year.is == Fact::Is::Null;
      row.n1 = t->year.v;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// What `one` answers for each collection (its first titles and their number), worked out on up
// to four threads at once; filed for the collections that show something.
void parallelGroups(size_t count, const std::function<std::pair<std::vector<int64_t>, int64_t>(size_t)>& one,
                    std::map<int64_t, std::vector<int64_t>>& works, std::map<int64_t, int64_t>& counts,
                    const std::vector<const Group*>& groups) {
  std::vector<std::pair<std::vector<int64_t>, int64_t>> out(count);
  constexpr size_t kThreads = 4;
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < count;) out[i] = one(i);
  };
  std::vector<std::future<void>> helpers;
  for (size_t h = 1; h < std::min(kThreads, count); ++h) helpers.push_back(std::async(std::launch::async, base::carried(work)));
  work();
  for (auto& h : helpers) h.get();
  for (size_t i = 0; i < count; ++i) {
    if (out[i].second == 0) continue;
    works[groups[i]->id] = std::move(out[i].first);
    counts[groups[i]->id] = out[i].second;
  }
}

// What the collections with rules show the viewer: for each, the number of titles and the
// first `first` of them in its order. The titles the viewer may see come from the kept facts
// (the audience tested on their columns, the world part in memory); a collection whose
// conditions the facts answer is worked out on them, any other reads its titles in one
// statement. A few collections (the pinned rows) while no facts are kept each read their
// titles in a statement that tests the viewer. The collections are worked out on up to four
// threads at once. A collection whose rules do not compile shows nothing.
void ruledTitles(App& app, const User* u, const std::vector<const Group*>& groups, size_t first,
                 std::map<int64_t, std::vector<int64_t>>& works, std::map<int64_t, int64_t>& counts) {
  if (groups.empty() || !app.db) return;
  const std::vector<std::string> langs = uiLangs(app, u);
  const std::string lang = langs.empty() ? std::string() : lang::base(langs.front());
  // A few collections (the pinned rows) without kept facts: each statement tests the viewer.
  constexpr size_t kFew = 8;
  const std::shared_ptr<const KeptFacts> facts = titleFacts(app, lang, groups.size() <= kFew);
  if (!facts) {
    const db::Clause test = visibleClause(app, u, "w.id");
    parallelGroups(groups.size(), [&](size_t i) {
      std::vector<int64_t> shown;
      int64_t n = 0;
      ruledTitlesOf(app, *groups[i], lang, test, nullptr, first, shown, n);
      return std::pair(std::move(shown), n);
    }, works, counts, groups);
    return;
  }
  const WorldTest world = worldTest(app, u);
  std::vector<const TitleFacts*> mine;
  mine.reserve(facts->titles.size());
  for (const TitleFacts& t : facts->titles)
    if (audienceAllows(u, t.audience, t.ageAny) && world.passes(t.id)) mine.push_back(&t);
  std::optional<std::unordered_set<int64_t>> seen;
  std::vector<int64_t> manual;
  for (const Group* g : groups) {
    if (!inMemory(*g) && !seen) {
      seen.emplace();
      for (const TitleFacts* t : mine) seen->insert(t->id);
    }
    if (inMemory(*g) && g->sort == "manual") manual.push_back(g->id);
  }
  const auto positions = handPositions(app, manual);

  const db::Clause none;
  parallelGroups(groups.size(), [&](size_t i) {
    std::vector<int64_t> shown;
    int64_t n = 0;
    const Group& g = *groups[i];
    auto test = heldInMemory(app, g);
    if (!test) return std::pair(std::move(shown), n);
    if (!*test) {
      ruledTitlesOf(app, g, lang, none, &*seen, first, shown, n);
      return std::pair(std::move(shown), n);
    }
    auto at = positions.find(g.id);
    std::vector<RuledRow> rows = ruledInMemory(g, **test, mine, at == positions.end() ? nullptr : &at->second);
    firstRuled(rows, first, shown, n);
    return std::pair(std::move(shown), n);
  }, works, counts, groups);
}

// What each collection shows the viewer: its number of titles, and its titles in its order —
// every one for a collection held by hand alone, the first `first` for one with rules.
void shownTitles(App& app, const User* u, const std::vector<const Group*>& groups, size_t first,
                 std::map<int64_t, std::vector<int64_t>>& works, std::map<int64_t, int64_t>& counts) {
  std::vector<int64_t> byHand;
  std::vector<const Group*> withRules;
  for (const Group* g : groups) (ruled(*g) ? withRules.push_back(g) : byHand.push_back(g->id));
  std::map<int64_t, std::vector<HandHeld>> hand = handHeldTitles(app, u, byHand);
  for (const Group* g : groups) {
    works[g->id];
    counts[g->id] = 0;
    if (ruled(*g)) continue;
    works[g->id] = sortedInMemory(std::move(hand[g->id]), g->sort);
    counts[g->id] = static_cast<int64_t>(works[g->id].size());
  }
  ruledTitles(app, u, withRules, first, works, counts);
}

bool byName(const Group& a, const Group& b) { return db::compare(a.name, b.name) < 0; }

GroupRef refOf(const Group& g) { return GroupRef{g.id, g.name}; }

// The tile of a listed collection and its candidate titles.
struct TileDraft {
  CollTile tile;
  std::vector<int64_t> candidates;
};
TileDraft draftOf(GroupTree& tree, const Group& g) {
  TileDraft d;
  d.tile.id = g.id;
  d.tile.name = g.name;
  d.tile.description = g.description;
  const std::vector<int64_t>& own = tree.works[g.id];
  const std::vector<int64_t> shown = tree.shownChildren(g.id);
  d.tile.count = tree.counts[g.id];
  d.tile.children = static_cast<int64_t>(shown.size());
  d.candidates = own;
  for (int64_t child : shown) {
    if (d.candidates.size() >= kTileCandidates) break;
    const std::vector<int64_t>& theirs = tree.works[child];
    d.candidates.insert(d.candidates.end(), theirs.begin(), theirs.begin() + std::min(theirs.size(), kFromChild));
  }
  if (d.candidates.size() > kTileCandidates) d.candidates.resize(kTileCandidates);
  return d;
}

// The tile's colour, posters and hashes from its candidates' cards; answers the file base of
// its fan, "" when it has none that can be stored.
std::string dress(App& app, CollTile& tile, const std::vector<int64_t>& candidates, const std::map<int64_t, TileCard>& cards) {
  for (int64_t id : candidates) {
    auto it = cards.find(id);
    if (it == cards.end()) continue;
    const TileCard& c = it->second;
    if (tile.color.empty()) tile.color = c.color;
    if (c.poster == 0 || tile.posters.size() >= kTilePosters ||
        std::find(tile.posters.begin(), tile.posters.end(), c.poster) != tile.posters.end())
      continue;
    tile.posters.push_back(c.poster);
    if (auto h = c.hashes.find(c.poster); h != c.hashes.end()) tile.hashes[c.poster] = h->second;
  }
  if (tile.posters.empty()) return {};
  FanName fan = fanBaseOf(app, tile.posters, tile.hashes);
  return fan.storable ? std::move(fan.base) : std::string();
}

}  // namespace

bool GroupTree::notEmpty(int64_t id, int depth) {
  if (auto it = full.find(id); it != full.end()) return it->second;
  bool shows = !works[id].empty();
  if (!shows && depth <= kDeepest)
    for (int64_t child : children[id])
      if (notEmpty(child, depth + 1)) {
        shows = true;
        break;
      }
  full[id] = shows;
  return shows;
}

std::vector<int64_t> GroupTree::shownChildren(int64_t id) {
  std::vector<int64_t> out;
  for (int64_t child : children[id])
    if (notEmpty(child, 0)) out.push_back(child);
  return out;
}

std::vector<Group> GroupTree::listed() {
  std::vector<Group> out;
  for (const auto& [id, g] : groups)
    if (!g.parentId && (counts[id] >= 2 || !shownChildren(id).empty())) out.push_back(g);
  std::sort(out.begin(), out.end(), [](const Group& a, const Group& b) { return groupOrder(a, b) < 0; });
  return out;
}

GroupTree loadGroupTree(App& app, const User* u, std::string_view suffix) {
  GroupTree t;
  for (Group& g : loadGroups(app, suffix)) t.groups.emplace(g.id, std::move(g));
  for (const auto& [id, g] : t.groups)
    if (g.parentId) t.children[*g.parentId].push_back(id);
  for (auto& [parent, list] : t.children)
    std::sort(list.begin(), list.end(),
              [&t](int64_t a, int64_t b) { return byName(t.groups.at(a), t.groups.at(b)); });
  std::vector<const Group*> all;
  for (const auto& [id, g] : t.groups) all.push_back(&g);
  shownTitles(app, u, all, kKept, t.works, t.counts);
  return t;
}

int groupOrder(const Group& a, const Group& b) {
  if (a.pinned != b.pinned) return a.pinned ? -1 : 1;
  if (a.landingPos != b.landingPos) return a.landingPos < b.landingPos ? -1 : 1;
  return db::compare(a.name, b.name);
}

namespace {
constexpr base::Fields kCollTile{
    base::field("id", &CollTile::id),
    base::field("name", &CollTile::name),
    base::omitEmpty("description", &CollTile::description),
    base::field("count", &CollTile::count),
    base::field("children", &CollTile::children),
    base::omitEmpty("color", &CollTile::color),
    base::field("posters", &CollTile::posters),
    base::omitEmpty<base::byIdText>("hashes", &CollTile::hashes),
    base::omitEmpty("fan_hash", &CollTile::fanHash)};
}  // namespace

void to_json(base::Json& j, const CollTile& t) { kCollTile.write(j, t); }

namespace {

// The collections page of the viewer as made from the database: the tiles without their
// fans' placeholders, and each tile's fan file base ("" for a tile without one).
std::shared_ptr<const KeptTiles> makeTiles(App& app, const User* u, std::shared_ptr<const WorldSet> worlds) {
  auto out = std::make_shared<KeptTiles>();
  if (u) out->user = *u;
  out->worlds = std::move(worlds);
  GroupTree tree = loadGroupTree(app, u, "WHERE world = 0");
  std::vector<TileDraft> drafts;
  std::vector<int64_t> all;
  std::set<int64_t> seen;
  for (const Group& g : tree.listed()) {
    drafts.push_back(draftOf(tree, g));
    for (int64_t id : drafts.back().candidates)
      if (seen.insert(id).second) all.push_back(id);
  }
  std::map<int64_t, TileCard> cards;
  if (auto& load = app.collections->tileCards; load && !all.empty())
    for (TileCard& c : load(app, all, u)) cards.emplace(c.id, std::move(c));
  out->tiles.reserve(drafts.size());
  for (TileDraft& d : drafts) {
    out->fans.push_back(dress(app, d.tile, d.candidates, cards));
    out->tiles.push_back(std::move(d.tile));
  }
  return out;
}

// The viewer's page from the kept one when no write has ended since it was made and the
// viewer's record and the world set are the same (the titles each sees follow from them).
std::shared_ptr<const KeptTiles> keptTiles(App& app, const User* u) {
  auto worlds = worldsOf(app);
  if (!app.db) return makeTiles(app, u, std::move(worlds));
  auto& kept = app.collections->tiles;
  const uint64_t gen = app.db->writeGeneration();  // before the reads: a write during them is not missed
  const int64_t key = u ? u->id : 0;
  if (auto m = kept.find(*app.db, gen, key);
      m && (*m)->worlds == worlds && (*m)->user.has_value() == (u != nullptr) && (!u || *(*m)->user == *u))
    return *m;
  auto made = makeTiles(app, u, std::move(worlds));
  kept.keep(*app.db, gen, key, made);
  return made;
}

}  // namespace

std::vector<CollTile> collectionTiles(App& app, const User* u) {
  const std::shared_ptr<const KeptTiles> kept = keptTiles(app, u);
  std::vector<CollTile> out = kept->tiles;
  // The fan sweep writes a fan's placeholder as a file beside its picture, no row: read at
  // every answer.
  for (size_t i = 0; i < out.size(); ++i)
    if (!kept->fans[i].empty())
      if (auto text = base::readFile(kept->fans[i] + ".hash")) out[i].fanHash = *text;
  return out;
}

std::vector<Group> adminGroups(App& app) {
  GroupTree tree = loadGroupTree(app, nullptr, "");
  std::vector<Group> out;
  for (auto& [id, g] : tree.groups) {
    g.count = tree.counts[id];
    if (g.collection && g.count < 2 && tree.shownChildren(id).empty()) continue;
    out.push_back(g);
  }
  std::sort(out.begin(), out.end(), [](const Group& a, const Group& b) { return groupOrder(a, b) < 0; });
  return out;
}

std::vector<PinnedGroup> pinnedGroupWorks(App& app, const User& u) {
  const std::vector<Group> pinned = loadGroups(app, "WHERE pinned = 1 ORDER BY landing_pos, id");
  std::vector<const Group*> all;
  for (const Group& g : pinned) all.push_back(&g);
  std::map<int64_t, std::vector<int64_t>> works;
  std::map<int64_t, int64_t> counts;
  shownTitles(app, &u, all, kKept, works, counts);
  std::vector<PinnedGroup> out;
  for (const Group& g : pinned) {
    std::vector<int64_t>& titles = works[g.id];
    if (titles.size() > kKept) titles.resize(kKept);
    out.push_back(PinnedGroup{g.id, g.name, std::move(titles)});
  }
  return out;
}

std::vector<GroupRef> groupsOfWork(App& app, int64_t title, const User* u) {
  std::vector<GroupRef> out;
  const std::vector<Group> candidates = loadGroups(
      app,
      "WHERE world = 0 AND (COALESCE(CASE WHEN json_valid(rules) THEN json_array_length(rules, '$.all') END, 0) > 0 "
      "OR EXISTS (SELECT 1 FROM group_items "
      "gi WHERE gi.group_id = groups.id AND gi.item_type = 'work' AND gi.item_id = ? AND gi.removed = 0)) "
      "ORDER BY name COLLATE UNICODE",
      {db::Value(title)});
  for (const Group& g : candidates) {
    if (ruled(g)) {
      auto cond = held(app, g);
      if (!cond) continue;
      std::vector<db::Value> args{db::Value(title)};
      cond->appendTo(args);
      const auto n = db::queryCol<int64_t>(*app.db, "SELECT COUNT(*) FROM works w WHERE w.id = ? AND (" + cond->sql + ")",
                                           db::Args(args));
      if (n.empty() || n.front() < 1) continue;
    }
    if (groupWorks(app, g, u, 2, false).size() < 2) continue;
    out.push_back(refOf(g));
  }
  return out;
}

bool groupNotEmpty(App& app, const Group& g, const User* u, int depth) {
  if (!groupWorks(app, g, u, 1, true).empty()) return true;
  if (depth > kDeepest) return false;
  for (const Group& child : loadGroups(app, "WHERE parent_id = ?", {db::Value(g.id)}))
    if (groupNotEmpty(app, child, u, depth + 1)) return true;
  return false;
}

std::vector<GroupRef> childGroups(App& app, const Group& g, const User* u) {
  std::vector<GroupRef> out;
  for (const Group& child : loadGroups(app, "WHERE parent_id = ? ORDER BY name COLLATE UNICODE", {db::Value(g.id)}))
    if (groupNotEmpty(app, child, u, 0)) out.push_back(refOf(child));
  return out;
}

bool listsGroups(App& app, const User& u) { return !loadGroupTree(app, &u, "WHERE world = 0").listed().empty(); }

}  // namespace brindel::server
