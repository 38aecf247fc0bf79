/*
 * Collects the files that belong to a series, placed or not, and builds the maintenance lists
 * about episodes. showFiles works in two passes, because the top folders of the placed files
 * decide which unplaced ones may join. findEpisodeIssues reads the placements in one sorted query,
 * folds the rows of a file into one EpFile, lets agree vote on it and keeps the series with
 * doubtful titles or lengths. Both maintenance lists get their series names and posters from
 * withLabels as a last step.
 */
#include "server/ident/showfiles.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "base/jsonvalue.h"
#include "base/unicode.h"
#include "db/read.h"
#include "server/core/app.h"
#include "server/core/memo.h"
#include "server/ident/identify.h"
#include "server/ident/detail/episodemap.h"
#include "server/ident/detail/reading.h"
#include "server/library/titlelabels.h"
#include "server/library/duplicates.h"

namespace brindel::server {

// A placed episode file of a TMDB cut: the episode it sits on and the last one it spans in
// that season (0 for one episode).
struct EpFile {
  SeriesFile f;
  int64_t s = 0;
  int64_t e = 0;
  int64_t to = 0;
};

meta::Parsed parsedOf(const std::string& json, const std::string& rel) {
  if (!json.empty() && base::parseJSON(json)) return decodeParsed(json);
  return meta::parse(rel);
}

namespace showfiles_detail {

// The source, "/" and the first element of a path holding a "/"; none otherwise.
std::optional<std::string> folderKey(int64_t source, const std::string& rel) {
  // With the source in front, equal folder names on two sources stay apart: source 2 and
  // "Show/S01/a.mkv" give "2/Show". A file at the root gets no key, so lying there together does
  // not make files belong together.
  auto at = rel.find('/');
  if (at == std::string::npos) return std::nullopt;
  return std::to_string(source) + "/" + rel.substr(0, at);
}

// Each item's series label and poster.
void withLabels(App& app, std::vector<MaintItem>& items) {
  std::vector<int64_t> ids;
  for (const auto& m : items) ids.push_back(m.workID);
  const auto refs = titlesPosters(app, ids);
  for (auto& m : items) {
    // An item whose series is not in refs stays in the list without a label.
    if (auto it = refs.find(m.workID); it != refs.end()) {
      m.work = it->second.title;
      m.poster = it->second.poster;
    }
  }
}

}  // namespace showfiles_detail

using namespace showfiles_detail;

std::vector<int64_t> showFiles(App& app, int64_t series) {
  std::vector<int64_t> out;
  std::set<int64_t> seen;
  std::set<std::string> folders;
  for (db::Rows& r : db::rowsOf(*app.db,
                                "SELECT pl.media_id, COALESCE(m.source_id, 0), m.rel_path FROM placements pl "
                                "JOIN slots s ON s.id = pl.slot_id JOIN works e ON e.id = s.episode_id "
                                "JOIN cuts c ON c.id = e.cut_id JOIN media m ON m.id = pl.media_id "
                                "WHERE c.title_id = ? AND e.kind = 'episode'",
                                series)) {
    int64_t id = 0, source = 0;
    std::string rel;
    // A file spanning several episodes has a row for each of them; only the first gets past seen.
    if (!r.scan(id, source, rel) || !seen.insert(id).second) continue;
    out.push_back(id);
    if (auto k = folderKey(source, rel)) folders.insert(*k);
  }
  std::set<std::string> names;
  std::string original;
  std::optional<int64_t> year;
  (void)app.db->queryRow("SELECT original_title, year FROM works WHERE id = ?", series).scan(original, year);
  if (auto k = titleKey(original); !k.empty()) names.insert(k);
  for (const auto& t : db::queryCol<std::string>(*app.db, "SELECT title FROM localized WHERE work_id = ?", series))
    if (auto k = titleKey(t); !k.empty()) names.insert(k);
  // 0 stands for an unknown year, which the comparison below accepts.
  const int64_t seriesYear = year.value_or(0);
  for (db::Rows& r : db::rowsOf(*app.db,
                                "SELECT m.id, COALESCE(m.source_id, 0), m.rel_path, COALESCE(m.parsed, ''), "
                                "COALESCE(m.series_hint, 0) FROM media m "
                                "WHERE NOT EXISTS (SELECT 1 FROM placements pl WHERE pl.media_id = m.id)")) {
    int64_t id = 0, source = 0, hint = 0;
    std::string rel, parsed;
    if (!r.scan(id, source, rel, parsed, hint)) continue;
    bool joins = hint == series;
    // The tests run from cheap to costly: the stored parse is decoded only when neither the hint
    // nor the folder has settled the matter.
    if (!joins) {
      auto k = folderKey(source, rel);
      joins = k && folders.contains(*k);
    }
    if (!joins && !names.empty()) {
      const meta::Parsed p = decodeParsed(parsed);
      const std::string key = titleKey(p.show);
      // An empty key must not match, or files without a readable show would join. A series from
      // 2005 takes show years 2004 to 2006, and an unknown year on either side passes.
      joins = !key.empty() && names.contains(key) &&
              (p.showYear == 0 || seriesYear == 0 || std::abs(p.showYear - seriesYear) <= 1);
    }
    if (joins && seen.insert(id).second) out.push_back(id);
  }
  return out;
}

std::vector<MaintItem> findEpisodeIssues(App& app) {
  // Keeps the series in the order of the query, which the stable sort at the end falls back on for
  // equal sums.
  std::vector<int64_t> order;
  std::map<int64_t, std::vector<EpFile>> bySeries;
  for (db::Rows& r : db::rowsOf(*app.db,
                                "SELECT pl.media_id, m.rel_path, COALESCE(m.parsed, ''), m.duration, "
                                "COALESCE(e.season, 0), COALESCE(e.episode, 0), c.title_id FROM placements pl "
                                "JOIN slots s ON s.id = pl.slot_id JOIN works e ON e.id = s.episode_id "
                                "JOIN cuts c ON c.id = e.cut_id JOIN works t ON t.id = c.title_id "
                                "JOIN media m ON m.id = pl.media_id "
                                "WHERE c.origin = 'tmdb' AND t.kind = 'series' AND e.kind = 'episode' "
                                "ORDER BY c.title_id, pl.media_id, COALESCE(e.season, 0), e.episode")) {
    int64_t media = 0, season = 0, episode = 0, series = 0;
    std::string rel, parsed;
    double duration = 0;
    if (!r.scan(media, rel, parsed, duration, season, episode, series)) continue;
    auto [it, fresh] = bySeries.try_emplace(series);
    if (fresh) order.push_back(series);
    auto& list = it->second;
    // Relies on the query's order, which puts the rows of one file next to each other with rising
    // episodes. Rows for episodes 3, 4 and 5 become e = 3 and to = 5. Rows in a later season are
    // dropped, so the file is judged by its lowest season.
    if (!list.empty() && list.back().f.id == media) {
      if (season == list.back().s && episode > std::max(list.back().e, list.back().to)) list.back().to = episode;
      continue;
    }
    EpFile f;
    f.f.id = media;
    f.f.rel = rel;
    f.f.p = parsedOf(parsed, rel);
    f.f.duration = duration;
    f.s = season;
    f.e = episode;
    list.push_back(std::move(f));
  }
  std::vector<MaintItem> items;
  for (int64_t series : order) {
    // Loaded once for each series, since it takes several queries and serves all files of that
    // series.
    const EpFacts facts = seriesEpFacts(app, series);
    int64_t badTitles = 0, goodTitles = 0, judged = 0, badLengths = 0;
    for (const EpFile& f : bySeries[series]) {
      const EpVotes v = agree(facts, f.s, f.e, f.to, f.f);
      badTitles += v.title < 0;
      goodTitles += v.title > 0;
      // Files without a title vote stay out of judged, so they do not weigh on the share tested
      // below.
      judged += v.title != 0;
      badLengths += v.length < 0;
    }
    MaintItem m;
    m.workID = series;
    // Bad titles are reported only if at least half of the judged ones agree. With 6 good and 4
    // bad, 12 >= 10 reports 4; with 4 good and 6 bad, 8 < 10 reports none, as the names then
    // mostly do not carry episode titles.
    if (badTitles > 0 && 2 * goodTitles >= judged) m.issues["title"] = badTitles;
    // Lengths need no such majority, because they do not depend on how the files are named.
    if (badLengths > 0) m.issues["length"] = badLengths;
    if (!m.issues.empty()) items.push_back(std::move(m));
  }
  withLabels(app, items);
  auto sum = [](const MaintItem& m) {
    int64_t n = 0;
    // A file that is wrong in both title and length counts twice here.
    for (const auto& [k, v] : m.issues) n += v;
    return n;
  };
  std::stable_sort(items.begin(), items.end(), [&](const MaintItem& a, const MaintItem& b) { return sum(a) > sum(b); });
  return items;
}

std::vector<MaintItem> episodeIssues(App& app) {
  auto kept = keptFresh<std::vector<MaintItem>>(app, "maintenance episodes", std::chrono::seconds(300),
                                                [&app] { return findEpisodeIssues(app); });
  return kept ? *kept : std::vector<MaintItem>{};
}

std::vector<MaintItem> unplacedEpisodes(App& app) {
  std::vector<MaintItem> items;
  // The query sets the final order, with ties going to the lower series id; withLabels fills the
  // items in place and does not disturb it.
  for (db::Rows& r : db::rowsOf(*app.db,
                                "SELECT m.series_hint, COUNT(*) FROM media m WHERE m.series_hint IS NOT NULL "
                                "AND NOT EXISTS (SELECT 1 FROM placements pl WHERE pl.media_id = m.id) "
                                "GROUP BY m.series_hint ORDER BY COUNT(*) DESC, m.series_hint")) {
    MaintItem m;
    int64_t n = 0;
    if (!r.scan(m.workID, n)) continue;
    m.issues["files"] = n;
    items.push_back(std::move(m));
  }
  withLabels(app, items);
  return items;
}

}  // namespace brindel::server
