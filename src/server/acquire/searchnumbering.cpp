/*
 * Groups a series' missing episodes into search targets and builds the episode list its page
 * shows. seasonTargetsOf gathers the episodes by aired season, or by part when a layout is in use,
 * and gives each group one lead target that carries the group's queries; the others are marked
 * routed and live on its answers. packOf decides whether the lead is a whole season or a single
 * episode. seriesEpisodes joins copies, missing episodes and running grabs by their aired numbers,
 * and uses the layout's numbers only for display and order.
 */
#include "server/acquire/detail/searchnumbering.h"

#include <algorithm>
#include <limits>
#include <set>
#include <tuple>

#include <fmt/format.h>

#include "base/jsonfields.h"
#include "db/read.h"
#include "server/acquire/acquire.h"
#include "server/acquire/detail/files.h"
#include "server/acquire/seams.h"
#include "server/core/app.h"
#include "server/ident/metasettings.h"
#include "server/library/hooks.h"
#include "server/library/titlerows.h"
#include "server/library/titles.h"

namespace brindel::server {

namespace {

// An empty filter keeps everything, and {s, 0} stands for the whole of season s: {2, 0} keeps
// every episode of season 2.
bool kept(const std::vector<EpNum>& filter, int s, int e) {
  if (filter.empty()) return true;
  return std::find(filter.begin(), filter.end(), EpNum{s, 0}) != filter.end() ||
         std::find(filter.begin(), filter.end(), EpNum{s, e}) != filter.end();
}

Target episodeTarget(const CutRuntimes& facts, const SeriesNumberings& n, const Wanted& base, EpNum ep, bool routed) {
  Target t;
  t.w = wantedAt(facts, ep.first, ep.second, base);
  n.name(t.w);
  t.reason = "missing";
  t.routed = routed;
  return t;
}

// Gives the pack for one part of a layout, or none when too little is missing or an aired season
// it draws on is not done.
std::optional<Wanted> layoutPack(const CutRuntimes& facts, const Layout& layout, int part, const SeasonsMissing& missing,
                                 const Wanted& base, const std::vector<EpNum>& pairs) {
  int positions = 0;
  // Walks the places of this part alone: the map is ordered by (part, position), so the smallest
  // int as position finds its first place.
  for (auto it = layout.from.lower_bound({part, std::numeric_limits<int>::min()});
       it != layout.from.end() && it->first.first == part; ++it) {
    // One part can draw on several aired seasons, and a single unfinished one among them rules the
    // pack out. A season without an entry in missing does not.
    if (auto m = missing.find(it->second.first); m != missing.end() && !m->second.done) return std::nullopt;
    ++positions;
  }
  // A pack needs at least two missing episodes and more than half of the part: of 12 positions, 6
  // missing are not enough and 7 are.
  if (pairs.size() < 2 || size_t(positions) >= 2 * pairs.size()) return std::nullopt;
  std::map<int, int> bySeason;
  for (const auto& [s, e] : pairs) ++bySeason[s];
  int season = 0, most = 0;
  for (const auto& [s, count] : bySeason)  // ascending: a tie keeps the lower season
    if (count > most) season = s, most = count;
  // The target is filed under the aired season that holds most of the missing episodes, while
  // order and packSeason say how a release numbers the same part.
  Wanted w = wantedAt(facts, season, 0, base);
  w.order = layout.id;
  w.packSeason = part;
  w.episodes = positions;
  // Lists only the missing episodes of the chosen season: with pairs (1,11), (1,12) and (2,1) the
  // season is 1 and the list 11, 12.
  for (const auto& [s, e] : pairs)
    if (s == season) w.only.push_back(e);
  std::sort(w.only.begin(), w.only.end());
  return w;
}

// The key is a part when a layout is in use, else an aired season. In the second case the same
// more-than-half rule is measured against the season's aired episodes, and the season must be
// done.
std::optional<Wanted> packOf(const CutRuntimes& facts, const SeriesNumberings& n, int key,
                             const SeasonsMissing& missing, const Wanted& base, const std::vector<EpNum>& pairs) {
  if (n.layout) return layoutPack(facts, *n.layout, key, missing, base, pairs);
  auto m = missing.find(key);
  if (m == missing.end() || !m->second.done) return std::nullopt;
  if (pairs.size() < 2 || size_t(m->second.aired) >= 2 * pairs.size()) return std::nullopt;
  return wantedAt(facts, key, 0, base);
}

}  // namespace

// Reads the runtimes for the seasons of the pairs, which include the one a layout's pack will be
// filed under. Callers with several groups share one read by going through packOf instead.
std::optional<Wanted> seasonPack(App& app, const SeriesNumberings& n, int key, const SeasonsMissing& missing,
                                 const Wanted& base, const std::vector<EpNum>& pairs) {
  std::vector<int> seasons;
  for (const auto& [s, e] : pairs) seasons.push_back(s);
  return packOf(runtimesOf(app, tmdbCut(*app.db, base.work), seasons), n, key, missing, base, pairs);
}

// The first query asks for the whole season or part. For a Japanese original, text queries by
// absolute number follow, such as "Name 07", as such releases are often named without a season.
std::vector<TorznabQuery> seasonQueries(const SeriesNumberings& n, int key, const std::vector<EpNum>& pairs,
                                        const Wanted& base) {
  const std::string name = base.names.empty() ? "" : base.names.front();
  std::vector<TorznabQuery> out{{.kind = "tv", .tmdb = base.tmdb, .imdb = base.imdb, .title = name, .season = key}};
  if (base.original != "ja") return out;
  for (const auto& ep : pairs) {
    // The season query counts towards the limit too, so fewer episodes than that get a query of
    // their own.
    if (out.size() >= kMostQueries) break;
    auto it = n.abs.find(ep);
    if (it == n.abs.end() || it->second <= 0) continue;
    out.push_back({.kind = "tv", .title = fmt::format("{} {:02d}", name, it->second)});
  }
  return out;
}

std::vector<Target> seasonTargets(App& app, int64_t series, const std::vector<EpNum>& filter,
                                  const SeasonsMissing& missing) {
  auto base = wantedOf(app, series, 0, 0);
  if (!base) return {};
  return seasonTargetsOf(app, *base, filter, missing);
}

// Returns the targets in the order a search relies on: each lead comes directly before the routed
// targets of its group.
std::vector<Target> seasonTargetsOf(App& app, const Wanted& base, const std::vector<EpNum>& filter,
                                    const SeasonsMissing& missing) {
  std::vector<Target> out;
  const int64_t series = base.work;
  const SeriesNumberings n = seriesNames(app, series);
  // Every target of the series from one read of its seasons with something missing.
  std::vector<int> wanting;
  for (const auto& [s, sm] : missing) wanting.push_back(s);
  const CutRuntimes facts = wanting.empty() ? CutRuntimes{} : runtimesOf(app, tmdbCut(*app.db, series), wanting);

  std::map<int, std::vector<EpNum>> groups;
  for (const auto& [s, sm] : missing)
    for (int e : sm.list) {
      if (!kept(filter, s, e)) continue;
      if (!n.layout) {
        groups[s].push_back({s, e});
      } else if (auto at = n.layout->at.find({s, e}); at != n.layout->at.end()) {
        groups[at->second.first].push_back({s, e});
      } else {
        // An episode with no place in the layout belongs to no group, so it is searched by itself
        // with the queries made from its own numbers.
        out.push_back(episodeTarget(facts, n, base, {s, e}, false));
      }
    }

  for (const auto& [key, pairs] : groups) {
    std::vector<Target> eps;
    eps.reserve(pairs.size());
    // All start as routed; the one that becomes the lead loses the mark below.
    for (const auto& ep : pairs) eps.push_back(episodeTarget(facts, n, base, ep, true));
    Target lead;
    if (auto pack = packOf(facts, n, key, missing, base, pairs)) {
      lead.w = std::move(*pack);
      lead.reason = "missing";
    } else {
      // Without a pack the first episode leads and leaves the list, so it is not there twice.
      // Three missing episodes give 3 targets here, and 4 with a pack, but one search in both
      // cases.
      lead = std::move(eps.front());
      eps.erase(eps.begin());
    }
    lead.routed = false;
    // Set on the lead alone and built from all the pairs, so its search covers the routed episodes
    // as well.
    lead.query = seasonQueries(n, key, pairs, base);
    out.push_back(std::move(lead));
    for (auto& t : eps) out.push_back(std::move(t));
  }
  return out;
}

std::vector<Target> missingTargets(App& app, int64_t series, const std::vector<EpNum>& filter) {
  auto m = missingOf(app, {series});
  auto it = m.seasons.find(series);
  if (it == m.seasons.end()) return {};
  return seasonTargets(app, series, filter, it->second);
}

namespace {
constexpr base::Fields kSeriesEp{
    base::field("season", &SeriesEp::season),
    base::field("episode", &SeriesEp::episode),
    base::field("part", &SeriesEp::part),
    base::field("pos", &SeriesEp::pos),
    base::field("title", &SeriesEp::title),
    base::omitEmpty("air_date", &SeriesEp::airDate),
    base::field("state", &SeriesEp::state),
    base::ifSet("copy", &SeriesEp::copy),
    base::omitEmpty("grab", &SeriesEp::grab),
    base::omitEmpty("progress", &SeriesEp::progress)};
}  // namespace

void to_json(nlohmann::ordered_json& j, const SeriesEp& e) { kSeriesEp.write(j, e); }

namespace {

struct GrabEntry {
  std::string state;
  double progress = 0;
};

// The series' grabs under way by the (season, episode) they cover; (season, 0) for a grab of
// a whole season. Read without an order: the last one read wins.
std::map<EpNum, GrabEntry> grabsUnderWay(App& app, int64_t series) {
  std::map<EpNum, GrabEntry> out;
  const auto& progressOf = acqSeams(app).torrentProgress;
  for (db::Rows& r : db::rowsOf(*app.db,
                                "SELECT state, COALESCE(season, 0), episodes, COALESCE(torrent_id, '') FROM grabs "
                                "WHERE work_id = ? AND state IN ('downloading', 'checking', 'review')",
                                series)) {
    GrabEntry g{std::string(r.text(0)), 0};
    const int season = int(r.int64(1));
    // Progress is asked for only while downloading, with a torrent id and a filled seam; in other
    // states it stays 0.
    if (g.state == "downloading" && progressOf && !r.text(3).empty()) g.progress = progressOf(app, r.text(3));
    const std::vector<int> eps = episodeList(r.text(2));
    if (eps.empty()) out[{season, 0}] = g;
    for (int e : eps) out[{season, e}] = g;
  }
  return out;
}

// The copy that plays of each aired (season, episode) of the cut: its slot in the version
// that comes first (main, then position, then id).
std::map<EpNum, int64_t> playingCopies(App& app, int64_t cut) {
  // try_emplace keeps the first row of each episode, so the choice of version rests entirely on
  // the ORDER BY.
  std::map<EpNum, int64_t> out;
  for (db::Rows& r : db::rowsOf(*app.db,
                                "SELECT e.season, e.episode, s.copy FROM works e JOIN slots s ON s.episode_id = e.id "
                                "JOIN versions v ON v.id = s.version_id WHERE e.cut_id = ? AND e.kind = 'episode' "
                                "AND e.season > 0 AND s.copy IS NOT NULL ORDER BY e.id, v.main DESC, v.position, v.id",
                                cut))
    out.try_emplace({int(r.int64(0)), int(r.int64(1))}, r.int64(2));
  return out;
}

}  // namespace

// Gathers the facts per aired episode first, then makes one entry per episode row. A series
// without a cut gives an empty list, and empty langs fall back to the metadata settings.
std::vector<SeriesEp> seriesEpisodes(App& app, int64_t series, const std::vector<std::string>& langs) {
  std::vector<SeriesEp> out;
  const std::vector<std::string> want = langs.empty() ? metaSettings(app).langs : langs;
  const int64_t cut = tmdbCut(*app.db, series);
  if (cut == 0) return out;

  const auto copies = playingCopies(app, cut);
  std::vector<int64_t> media;
  for (const auto& [ep, m] : copies) media.push_back(m);
  const auto measured = measureFiles(app, media);

  std::set<EpNum> missing;
  auto m = missingOf(app, {series});
  if (auto it = m.seasons.find(series); it != m.seasons.end())
    for (const auto& [s, sm] : it->second)
      for (int e : sm.list) missing.insert({s, e});

  const auto grabs = grabsUnderWay(app, series);
  const SeriesNumberings n = seriesNames(app, series);
  const std::string today = localToday(app);

  struct Row {
    int64_t id;
    int season, episode;
    std::string air;
  };
  std::vector<Row> rows;
  std::vector<int64_t> ids;
  for (db::Rows& r : db::rowsOf(*app.db,
                                "SELECT id, season, episode, COALESCE(air_date, '') FROM works "
                                "WHERE cut_id = ? AND kind = 'episode' AND season > 0 ORDER BY season, episode, id",
                                cut)) {
    rows.push_back({r.int64(0), int(r.int64(1)), int(r.int64(2)), std::string(r.text(3))});
    ids.push_back(rows.back().id);
  }
  const auto titles = localized(app, ids, "");

  for (const auto& r : rows) {
    SeriesEp e;
    e.season = r.season;
    e.episode = r.episode;
    e.part = r.season;
    e.pos = r.episode;
    if (n.layout) {
      auto at = n.layout->at.find({r.season, r.episode});
      // With a layout in use, an episode it does not place is left out of the list.
      if (at == n.layout->at.end()) continue;
      e.part = at->second.first;
      e.pos = at->second.second;
    }
    if (auto t = titles.find(r.id); t != titles.end()) e.title = localTitle(t->second, want);
    e.airDate = r.air;
    const EpNum key{r.season, r.episode};
    if (auto c = copies.find(key); c != copies.end()) {
      // The order of these tests sets the state: a copy wins over missing, and missing over the
      // air date. "ignored" is what remains: aired, no copy, not counted as missing.
      e.state = "have";
      if (auto q = measured.find(c->second); q != measured.end()) e.copy = q->second;
    } else if (missing.contains(key)) {
      e.state = "missing";
    } else if (r.air.empty() || r.air > today) {
      e.state = "upcoming";
    } else {
      e.state = "ignored";
    }
    auto g = grabs.find(key);
    // A grab naming the episode comes before one of its whole season, stored under episode 0.
    if (g == grabs.end()) g = grabs.find({r.season, 0});
    if (g != grabs.end()) {
      e.grab = g->second.state;
      e.progress = g->second.progress;
    }
    out.push_back(std::move(e));
  }
  // The rows came in aired order, which a layout may change. Being stable, the sort keeps aired
  // order between entries with the same part and position.
  std::stable_sort(out.begin(), out.end(),
                   [](const SeriesEp& a, const SeriesEp& b) { return std::tie(a.part, a.pos) < std::tie(b.part, b.pos); });
  return out;
}

}  // namespace brindel::server
