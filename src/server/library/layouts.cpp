/*
 * Turns a cut's stored episode layouts into two-way maps between aired numbers and layout places,
 * and chooses the layout that numbers the cut. The list buildLayouts makes starts with the "aired"
 * layout, whose empty maps mean that numbers pass through unchanged. Lists, chosen ids and offered
 * ids are kept in the memo under one prefix per cut, filled singly on demand or for many cuts by
 * warmLayouts. Ranking, labels and episode order all go through layoutRank. storeLayouts replaces
 * the TMDB layouts in the database and then forgets the cut's prefix, so that readers build from
 * the new rows.
 */
#include "server/library/layouts.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <set>

#include "base/jsonfields.h"
#include "db/read.h"
#include "http/api.h"
#include "meta/tmdb.h"
#include "db/tx.h"
#include "server/core/app.h"
#include "server/core/memo.h"
#include "server/jobs/queue.h"
#include "server/library/titles.h"

namespace brindel::server {

namespace {

constexpr base::Duration kLayoutsKept = std::chrono::seconds(600);

// The aired counts, the stored layouts and their entries of many cuts, as read for them.
struct CutReads {
  // One episode count per aired season above 0, in no promised order: buildLayouts needs only
  // their number and sum, warmLayouts their maximum.
  std::vector<int> counts;
  LayoutList stored;
  std::vector<LayoutEp> entries;
};

// What a cut's row says of its layouts: its default setting, the numbering its series'
// files follow (its TMDB cut only) and the ids it offers (JSON text).
struct CutSettings {
  std::string layout;
  std::string reading;
  std::string offered;
};

// Three reads for all the cuts at once (ids as one JSON array).
std::map<int64_t, CutReads> readLayouts(App& app, const std::vector<int64_t>& cuts) {
  std::map<int64_t, CutReads> out;
  // Gives a cut without any rows an empty entry too, so it still ends up with the aired layout.
  for (int64_t c : cuts) out[c];
  std::string ids = db::jsonString(cuts);
  for (db::Rows& r : db::rowsOf(*app.db,
                                "SELECT cut_id, COUNT(*) FROM works "
                                "WHERE cut_id IN (SELECT value FROM json_each(?)) AND kind = 'episode' AND season > 0 "
                                "GROUP BY cut_id, season",
                                ids)) {
    int64_t cut = 0;
    int n = 0;
    if (r.scan(cut, n)) out[cut].counts.push_back(n);
  }
  for (db::Rows& r : db::rowsOf(*app.db,
                                "SELECT cut_id, id, name, type, parts FROM layouts "
                                "WHERE cut_id IN (SELECT value FROM json_each(?)) ORDER BY cut_id, type, name, id",
                                ids)) {
    int64_t cut = 0;
    if (r.get(0, cut)) out[cut].stored.push_back(scanLayout(r, 1));
  }
  // CROSS JOIN holds SQLite to the written join order: the cuts' layouts first, then their
  // entries, then each entry's episode.
  for (db::Rows& r : db::rowsOf(*app.db,
                                "SELECT l.cut_id, e.layout_id, e.part, e.pos, COALESCE(w.season, 0), COALESCE(w.episode, 0) "
                                "FROM layouts l CROSS JOIN layout_entries e CROSS JOIN works w "
                                "WHERE l.cut_id IN (SELECT value FROM json_each(?)) AND e.layout_id = l.id "
                                "AND w.id = e.episode_id",
                                ids)) {
    int64_t cut = 0;
    LayoutEp e;
    if (r.scan(cut, e.layout, e.part, e.pos, e.season, e.episode)) out[cut].entries.push_back(std::move(e));
  }
  return out;
}

// A cut whose row or title is not found is absent from the map; callers index it with [] and so
// work with three empty strings.
std::map<int64_t, CutSettings> readSettings(App& app, const std::vector<int64_t>& cuts) {
  std::map<int64_t, CutSettings> out;
  for (db::Rows& r : db::rowsOf(*app.db,
                                "SELECT c.id, c.layout, CASE WHEN c.origin = 'tmdb' THEN t.ep_order ELSE '' END, "
                                "c.layouts_offered FROM cuts c CROSS JOIN works t "
                                "WHERE c.id IN (SELECT value FROM json_each(?)) AND t.id = c.title_id",
                                db::jsonString(cuts))) {
    int64_t cut = 0;
    CutSettings s;
    if (r.scan(cut, s.layout, s.reading, s.offered)) out[cut] = std::move(s);
  }
  return out;
}

// Preference among layout types for autoLayout, lower being better: 1, then 7, 4 and 6. With -1 a
// type is never chosen automatically, though a cut's setting can still name it.
int groupTypeRank(int type) {
  switch (type) {
    case 1: return 0;
    case 7: return 1;
    case 4: return 2;
    case 6: return 3;
    default: return -1;
  }
}

std::shared_ptr<const Layout> layoutIn(const std::shared_ptr<const LayoutList>& list, std::string_view id) {
  // The returned pointer shares ownership of the whole list, so the layout stays valid after the
  // memo drops that list.
  for (const auto& l : *list)
    if (l.id == id) return std::shared_ptr<const Layout>(list, &l);
  return nullptr;
}

}  // namespace

// Accepts ids written as strings or integers and skips other values: [12, "34", true] gives "12"
// and "34". Text that is not a JSON array gives no ids.
std::vector<std::string> offeredIDs(std::string_view text) {
  std::vector<std::string> out;
  auto j = base::parseJSON(text);
  if (!j || !j->is_array()) return out;
  for (const auto& v : *j) {
    if (v.is_string()) out.push_back(v.get<std::string>());
    else if (v.is_number_integer()) out.push_back(std::to_string(v.get<int64_t>()));
  }
  return out;
}

// The closing colon keeps the prefix of cut 1 from also matching the keys of cut 12.
std::string layoutPrefix(int64_t cut) { return "layout:" + std::to_string(cut) + ":"; }

// Counts places from 1 through the parts in order, passing over part 0 and below. With two places
// in part 1, nth(3) is the first place of part 2. The aired layout has no places, so it gives
// nothing.
std::optional<EpNum> Layout::nth(int n) const {
  if (n < 1) return std::nullopt;
  for (const auto& [place, aired] : from) {
    if (place.first <= 0) continue;
    if (--n == 0) return aired;
  }
  return std::nullopt;
}

namespace {
// The lookup maps at, from and names are not written to the JSON.
constexpr base::Fields kLayout{
    base::field("id", &Layout::id),
    base::field("name", &Layout::name),
    base::field("type", &Layout::type),
    base::field("parts", &Layout::parts),
    base::field("episodes", &Layout::episodes),
    base::field("complete", &Layout::complete)};
}  // namespace

void to_json(nlohmann::ordered_json& j, const Layout& l) { kLayout.write(j, l); }

// Expects id, name, type and parts in four columns in a row from first on. The counts and
// completeness are not set here; buildLayouts works them out from the entries.
Layout scanLayout(const db::Rows& row, int first) {
  Layout l;
  int64_t id = 0;
  (void)row.get(first, id);
  l.id = std::to_string(id);
  (void)row.get(first + 1, l.name);
  (void)row.get(first + 2, l.type);
  std::string parts;
  (void)row.get(first + 3, parts);
  if (auto j = base::parseJSON(parts); j && j->is_object()) {
    for (const auto& [k, v] : j->items()) {
      int part = 0;
      auto [p, ec] = std::from_chars(k.data(), k.data() + k.size(), part);
      // The whole key must be a number: "2" names part 2, while "2a" is skipped.
      if (ec != std::errc() || p != k.data() + k.size() || !v.is_string()) continue;
      l.names[part] = v.get<std::string>();
    }
  }
  return l;
}

// Counts of 10 and 12 give an aired layout of 2 parts and 22 episodes. Stored layouts follow it in
// the order given, and entries of a layout not in the list are ignored.
LayoutList buildLayouts(const std::vector<int>& airedCounts, LayoutList stored, const std::vector<LayoutEp>& entries) {
  LayoutList out;
  out.reserve(stored.size() + 1);
  Layout aired;
  aired.id = "aired";
  aired.parts = static_cast<int>(airedCounts.size());
  for (int n : airedCounts) aired.episodes += n;
  aired.complete = true;
  out.push_back(std::move(aired));
  std::map<std::string, size_t> index;
  for (auto& l : stored) {
    index.emplace(l.id, out.size());
    out.push_back(std::move(l));
  }
  std::vector<std::set<int>> parts(out.size());
  for (const auto& e : entries) {
    auto it = index.find(e.layout);
    if (it == index.end()) continue;
    Layout& l = out[it->second];
    l.at[{e.season, e.episode}] = {e.part, e.pos};
    l.from[{e.part, e.pos}] = {e.season, e.episode};
    // Specials keep their place but are not counted, because the aired total they are compared
    // with leaves out season 0 as well.
    if (e.season > 0) l.episodes++;
    parts[it->second].insert(e.part);
  }
  int airedEpisodes = out[0].episodes;
  for (size_t i = 1; i < out.size(); ++i) {
    out[i].parts = static_cast<int>(parts[i].size());
    // Episodes ≥ 0.95 × the aired ones, in integers.
    out[i].complete = airedEpisodes > 0 && int64_t{out[i].episodes} * 100 >= int64_t{airedEpisodes} * 95;
  }
  return out;
}

std::shared_ptr<const LayoutList> cutLayouts(App& app, int64_t cut) {
  return keptFor<LayoutList>(app, layoutPrefix(cut) + "all", kLayoutsKept, [&] {
    auto reads = readLayouts(app, {cut});
    auto& r = reads[cut];
    return buildLayouts(r.counts, std::move(r.stored), r.entries);
  });
}

void warmLayouts(App& app, const std::vector<int64_t>& cuts) {
  std::vector<int64_t> due;
  for (int64_t c : cuts) {
    if (std::find(due.begin(), due.end(), c) != due.end()) continue;
    // The "offered" key answers for all three, as it is the last one stored below.
    if (!kept<std::vector<std::string>>(app, layoutPrefix(c) + "offered", kLayoutsKept)) due.push_back(c);
  }
  if (due.empty()) return;
  struct Mark {
    std::shared_ptr<std::atomic<bool>> forgot;
    std::function<void()> release;
  };
  // Marks are taken before the database is read, so a forget that comes during the reads is
  // noticed and the outdated result is not kept.
  std::map<int64_t, Mark> marks;
  for (int64_t c : due) {
    auto [forgot, release] = memo::keptBusy(app, layoutPrefix(c));
    marks[c] = {forgot, release};
  }
  // Releases the marks on every way out, an exception in the reads included.
  struct ReleaseAll {
    std::map<int64_t, Mark>& m;
    ~ReleaseAll() {
      for (auto& [c, k] : m) k.release();
    }
  } releasing{marks};

  auto reads = readLayouts(app, due);
  auto settings = readSettings(app, due);
  for (int64_t c : due) {
    const auto& forgot = marks[c].forgot;
    // The flag also goes along with each store below, for a forget that comes after this check.
    if (forgot->load()) continue;
    auto& r = reads[c];
    // The same figure as longestSeason, taken from the counts already read to spare a query per
    // cut.
    int longest = 0;
    for (int n : r.counts) longest = std::max(longest, n);
    auto list = std::make_shared<const LayoutList>(buildLayouts(r.counts, std::move(r.stored), r.entries));
    const CutSettings& s = settings[c];
    const Layout* own = pickLayout(*list, s.layout, s.reading, longest);
    std::string p = layoutPrefix(c);
    memo::keptMadeStore(app, p + "all", list, kLayoutsKept, forgot);
    memo::keptMadeStore(app, p + "own", std::make_shared<const std::string>(own ? own->id : "aired"), kLayoutsKept,
                        forgot);
    memo::keptMadeStore(app, p + "offered", std::make_shared<const std::vector<std::string>>(offeredIDs(s.offered)),
                        kLayoutsKept, forgot);
  }
}

int longestSeason(App& app, int64_t cut) {
  int longest = 0;
  for (db::Rows& r : db::rowsOf(*app.db,
                                "SELECT COUNT(*) FROM works WHERE cut_id = ? AND kind = 'episode' AND season > 0 "
                                "GROUP BY season",
                                cut)) {
    int n = 0;
    if (r.get(0, n)) longest = std::max(longest, n);
  }
  return longest;
}

// Chooses from the settings as they are now, though the list may come from the memo; cutLayout
// keeps only the resulting id.
std::shared_ptr<const Layout> ownLayout(App& app, int64_t cut) {
  auto list = cutLayouts(app, cut);
  auto settings = readSettings(app, {cut});
  const CutSettings& s = settings[cut];
  const Layout* l = pickLayout(*list, s.layout, s.reading, longestSeason(app, cut));
  if (!l) return std::make_shared<const Layout>();
  return std::shared_ptr<const Layout>(list, l);
}

std::shared_ptr<const Layout> cutLayout(App& app, int64_t cut) {
  auto id = keptFor<std::string>(app, layoutPrefix(cut) + "own", kLayoutsKept, [&] { return ownLayout(app, cut)->id; });
  auto list = cutLayouts(app, cut);
  // The id and the list are kept under separate keys and can differ in age, so the id may no
  // longer be in the list; the first layout then stands in.
  if (auto l = layoutIn(list, *id)) return l;
  if (list->empty()) return std::make_shared<const Layout>();
  return std::shared_ptr<const Layout>(list, &list->front());
}

// The cut's default layout comes first, then the offered ones in their stored order, without
// repeats and without ids the list does not hold.
std::vector<std::shared_ptr<const Layout>> offeredLayouts(App& app, int64_t cut) {
  auto ids = keptFor<std::vector<std::string>>(app, layoutPrefix(cut) + "offered", kLayoutsKept, [&] {
    auto settings = readSettings(app, {cut});
    return offeredIDs(settings[cut].offered);
  });
  auto def = cutLayout(app, cut);
  auto list = cutLayouts(app, cut);
  std::vector<std::shared_ptr<const Layout>> out{def};
  for (const auto& id : *ids) {
    if (id == def->id) continue;
    auto l = layoutIn(list, id);
    if (!l) continue;
    bool already = std::any_of(out.begin(), out.end(), [&](const auto& o) { return o->id == id; });
    if (!already) out.push_back(std::move(l));
  }
  return out;
}

// The cut's own setting wins, even for an incomplete layout. Otherwise a longest season of up to
// 100 episodes keeps the first layout; from 101 on the files' numbering is tried if complete, then
// autoLayout decides.
const Layout* pickLayout(const LayoutList& layouts, std::string_view own, std::string_view reading, int longest) {
  if (layouts.empty()) return nullptr;
  for (const auto& l : layouts)
    if (l.id == own) return &l;
  if (longest <= 100) return &layouts.front();
  // "aired" would match the first layout, which buildLayouts marks complete, and autoLayout would
  // never be reached.
  if (reading != "aired")
    for (const auto& l : layouts)
      if (l.id == reading && l.complete) return &l;
  return autoLayout(layouts);
}

const Layout* autoLayout(const LayoutList& layouts) {
  if (layouts.empty()) return nullptr;
  const Layout* best = &layouts.front();
  for (size_t i = 1; i < layouts.size(); ++i) {
    const Layout& c = layouts[i];
    int rank = groupTypeRank(c.type);
    if (rank < 0 || !c.complete || c.parts < 2) continue;
    int bestRank = groupTypeRank(best->type);
    // The first layout is only the fallback, so any suitable one replaces it whatever its type.
    // After that the better rank wins, then more parts: type 7 with 5 parts beats type 4 with 9. A
    // full tie keeps the earlier one.
    if (best == &layouts.front() || rank < bestRank || (rank == bestRank && c.parts > best->parts)) best = &c;
  }
  return best;
}

std::optional<LayoutPlace> layoutRank(const Layout* layout, int season, int episode) {
  // No layout, or one without entries such as the aired one, leaves the aired numbers as they are.
  if (!layout || layout->at.empty()) return LayoutPlace{season, episode, 0};
  if (auto it = layout->at.find({season, episode}); it != layout->at.end())
    return LayoutPlace{it->second.first, it->second.second, 0};
  // Specials the layout does not place stay in part 0 under their own number, unless the layout
  // names a part 0 itself.
  if (season == 0 && !layout->names.contains(0)) return LayoutPlace{0, episode, 0};
  // An incomplete layout gives no place to an episode it lacks, and layoutOrder then leaves that
  // episode out.
  if (!layout->complete) return std::nullopt;
  // The aired numbers move into the other two fields: an unplaced S03E07 becomes {kAfterParts, 3,
  // 7}.
  return LayoutPlace{kAfterParts, season, episode};
}

// Gives only names that say more than a number: "Season 2", "Staffel 03" and "Specials" come back
// empty, "Season 2: The Island" stays whole.
std::string partTitle(const Layout& layout, int part) {
  static const RE2 generic(
      R"((?i)^\s*(season|saison|staffel|temporada|stagione|seizoen|sezon|series|säsong|sæson|sesong|kausi|specials?|spéciaux|extras)\s*0*\d*\s*$)");
  auto it = layout.names.find(part);
  if (it == layout.names.end()) return "";
  if (RE2::FullMatch(it->second, generic)) return "";
  return it->second;
}

std::string episodeNumbers(const Layout* layout, int season, int episode) {
  auto place = layoutRank(layout, season, episode);
  // An episode aired as S01E14 but placed third in part 2 reads "S02E03". The kAfterParts marker
  // must not be printed as a season, so such episodes show their aired numbers.
  if (place && place->part != kAfterParts) return fmt::format("S{:02d}E{:02d}", place->part, place->pos);
  return fmt::format("S{:02d}E{:02d}", season, episode);
}

std::pair<std::vector<int64_t>, std::map<int64_t, LayoutPlace>> layoutOrder(App& app, const Layout* layout,
                                                                            int64_t cut) {
  std::vector<std::pair<LayoutPlace, int64_t>> ranked;
  for (db::Rows& r : db::rowsOf(*app.db,
                                "SELECT id, COALESCE(season, 0), COALESCE(episode, 0) FROM works "
                                "WHERE cut_id = ? AND kind = 'episode' ORDER BY season, episode, id",
                                cut)) {
    int64_t id = 0;
    int season = 0, episode = 0;
    if (!r.scan(id, season, episode)) continue;
    if (auto place = layoutRank(layout, season, episode)) ranked.emplace_back(*place, id);
  }
  // Stable, so episodes sharing a place keep the query's order of season, episode and id.
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::pair<std::vector<int64_t>, std::map<int64_t, LayoutPlace>> out;
  out.first.reserve(ranked.size());
  for (const auto& [place, id] : ranked) {
    out.first.push_back(id);
    out.second[id] = place;
  }
  return out;
}

base::Result<void> storeLayouts(const base::Context& ctx, App& app, meta::TMDB& tmdb, int64_t title, int64_t tmdbID) {
  const int64_t cut = tmdbCut(*app.db, title);
  if (cut == 0) return base::fail(http::errNotFound());
  // All requests to TMDB finish before the transaction opens, so no write waits on the network and
  // a failed request leaves the stored layouts untouched.
  auto listed = tmdb.episodeGroups(ctx, tmdbID);
  if (!listed) return base::fail(listed.error());
  std::vector<meta::EpisodeGroup> groups;
  for (const auto& g : *listed) {
    auto d = tmdb.episodeGroupDetail(ctx, g.id);
    if (!d) {
      // A group listed but gone by now is skipped; if it was stored before, the clean-up at the
      // end deletes it.
      if (d.error().is(meta::errNotFound())) continue;
      return base::fail(d.error());
    }
    if (d->id.empty()) d->id = g.id;
    if (d->name.empty()) d->name = g.name;
    if (d->type == 0) d->type = g.type;
    groups.push_back(std::move(*d));
  }
  auto existing = db::queryMap<std::string, int64_t>(
      *app.db, "SELECT ext_id, id FROM layouts WHERE cut_id = ? AND origin = 'tmdb' AND ext_id <> ''", cut);

  auto w = inTx(app, [&](db::Tx& tx) -> base::Result<void> {
    if (auto u = tx.exec("UPDATE works SET layouts_at = ? WHERE id = ?", db::now(), title); !u)
      return base::fail(u.error());
    std::set<int64_t> kept;
    for (const auto& g : groups) {
      base::Json parts = base::Json::object();
      for (const auto& part : g.groups) parts[std::to_string(part.order)] = part.name;
      const std::string partsJSON = base::dumpJSON(parts);
      int64_t layout = 0;
      // A known group keeps its row id, because the cuts' settings and offered lists refer to
      // layouts by that id; only its entries are written anew.
      if (auto it = existing.find(g.id); it != existing.end()) {
        layout = it->second;
        auto u = tx.exec("UPDATE layouts SET name = ?, type = ?, parts = ? WHERE id = ?", g.name, g.type, partsJSON,
                         layout);
        if (!u) return base::fail(u.error());
        if (auto d = tx.exec("DELETE FROM layout_entries WHERE layout_id = ?", layout); !d) return base::fail(d.error());
      } else {
        auto ins = tx.exec(
            "INSERT INTO layouts(cut_id, origin, ext_id, name, type, parts) VALUES (?, 'tmdb', ?, ?, ?, ?)", cut, g.id,
            g.name, g.type, partsJSON);
        if (!ins) return base::fail(ins.error());
        layout = ins->lastInsertId;
      }
      kept.insert(layout);
      for (const auto& part : g.groups) {
        auto eps = part.episodes;
        std::stable_sort(eps.begin(), eps.end(), [](const auto& a, const auto& b) { return a.order < b.order; });
        int64_t pos = 0;
        for (const auto& e : eps) {
          // Positions count from 1 whatever the orders are: 0, 5 and 9 become 1, 2 and 3. An
          // episode missing from works still uses up its position, as the SELECT then inserts
          // nothing.
          ++pos;
          auto ins = tx.exec(
              "INSERT OR IGNORE INTO layout_entries(layout_id, part, pos, episode_id) "
              "SELECT ?, ?, ?, id FROM works WHERE cut_id = ? AND kind = 'episode' AND season = ? AND episode = ? "
              "ORDER BY id LIMIT 1",
              layout, part.order, pos, cut, e.season_number, e.episode_number);
          if (!ins) return base::fail(ins.error());
        }
      }
    }
    // Removes the TMDB layouts this fetch did not bring; those of another origin were never in
    // existing.
    for (const auto& [ext, id] : existing) {
      if (kept.contains(id)) continue;
      if (auto d = tx.exec("DELETE FROM layouts WHERE id = ?", id); !d) return base::fail(d.error());
    }
    return {};
  });
  // Only after the transaction ended, since a reader between an earlier forget and the commit
  // could keep the old rows again.
  forgetKept(app, {layoutPrefix(cut)});
  return w;
}

}  // namespace brindel::server
