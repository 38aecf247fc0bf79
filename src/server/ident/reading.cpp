/*
 * Works out which numbering order a series' file names follow, by testing candidate layouts
 * against the titles and runtimes of the episodes. seriesFiles and seriesEpFacts load the two
 * sides, agree compares one file with one episode, readingScore sums those votes and bestReading
 * picks the layout. checkReading does this folder by folder and sends a folder back to
 * identification under a better order, while adminReading judges the series as a whole.
 * app.reading, guarded by its mutex, remembers when a check was last asked for and what was last
 * proposed, so the same work is not queued again and again.
 */
#include "server/ident/detail/reading.h"
#include "server/ident/detail/episodemap.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "db/read.h"
#include "db/tx.h"
#include "server/core/app.h"
#include "server/core/memo.h"
#include "server/ident/identify.h"
#include "server/ident/matching.h"
#include "server/ident/detail/numbering.h"
#include "server/ident/showfiles.h"
#include "server/ident/detail/titlematch.h"
#include "server/jobs/queue.h"
#include "server/jobs/runner.h"
#include "server/library/titles.h"

namespace brindel::server {

std::vector<SeriesFile> seriesFiles(App& app, int64_t series) {
  std::string pattern;
  (void)app.db->queryRow("SELECT ep_pattern FROM works WHERE id = ?", series).scan(pattern);
  // Stays null when the series has no pattern or the pattern does not compile; the files then keep
  // the numbers of their ordinary parse.
  std::shared_ptr<const RE2> re;
  if (!pattern.empty())
    if (auto compiled = episodePattern(pattern)) re = *compiled;
  std::vector<SeriesFile> out;
  for (db::Rows& r : db::rowsOf(*app.db,
                                "SELECT id, rel_path, COALESCE(parsed, ''), duration, ident_state FROM media "
                                "WHERE id IN (SELECT value FROM json_each(?))",
                                db::jsonString(showFiles(app, series)))) {
    SeriesFile f;
    std::string parsed;
    if (!r.scan(f.id, f.rel, parsed, f.duration, f.state)) continue;
    f.p = parsedOf(parsed, f.rel);
    // Must follow parsedOf, so that what the series' own pattern reads lands on top of the general
    // parse.
    if (re) readPattern(*re, f.rel, f.p);
    out.push_back(std::move(f));
  }
  return out;
}

EpFacts seriesEpFacts(App& app, int64_t series) {
  EpFacts facts;
  facts.titles = episodeTitleSet(app, seriesCut(*app.db, series));
  const int64_t cut = tmdbCut(*app.db, series);
  // Without a TMDB cut nothing is listed, so readingScore counts no file and gives each layout 0.
  if (cut == 0) return facts;
  for (db::Rows& r : db::rowsOf(*app.db,
                                "SELECT COALESCE(season, 0), COALESCE(episode, 0), COALESCE(runtime, 0) FROM works "
                                "WHERE cut_id = ? AND kind = 'episode'",
                                cut)) {
    int season = 0, episode = 0;
    int64_t runtime = 0;
    if (!r.scan(season, episode, runtime)) continue;
    facts.listed[{season, episode}] = true;
    if (runtime > 0) facts.runtime[{season, episode}] = runtime;
  }
  return facts;
}

// Votes on whether f holds episodes e to last of season s; a last of 0 means e alone. Title and
// length each get 1 for or -1 against, and are left as they were when one side has nothing to
// compare.
EpVotes agree(const EpFacts& facts, int64_t s, int64_t e, int64_t last, const SeriesFile& f) {
  EpVotes v;
  auto best = [&](int64_t episode) -> std::optional<double> {
    auto it = facts.titles.find({static_cast<int>(s), static_cast<int>(episode)});
    // A missing title is not a poor match: nullopt leaves the vote open, where a similarity of 0
    // would count against the file.
    if (it == facts.titles.end() || it->second.empty()) return std::nullopt;
    double sim = 0;
    for (const auto& t : it->second) sim = std::max(sim, titleSim(f.p.title, t));
    return sim;
  };
  if (!f.p.title.empty() && f.p.kind == "episode") {
    if (auto sim = best(e)) {
      v.sim = *sim;
      v.title = *sim >= 0.5 ? 1 : -1;
      // A file spanning episodes 1 to 3 may be named after the second or third, so a title from
      // 0.5 up anywhere in the span turns the vote. If several reach it, v.sim ends with the last
      // one's value.
      if (v.title < 0 && last > e) {
        for (int64_t i = e + 1; i <= last; ++i) {
          if (auto other = best(i); other && *other >= 0.5) {
            v.title = 1;
            v.sim = *other;
          }
        }
      }
    }
  }
  int64_t expected = 0;
  for (int64_t i = e; i <= std::max(e, last); ++i)
    if (auto it = facts.runtime.find({static_cast<int>(s), static_cast<int>(i)}); it != facts.runtime.end())
      expected += it->second;
  if (expected > 0 && f.duration > 0) {
    // Runtimes are in minutes and durations in seconds. The tolerance is 30 percent but at least 4
    // minutes: 45 expected minutes accept 31.5 to 58.5, while 10 accept 6 to 14.
    const double tolerance = std::max(4.0, 0.3 * static_cast<double>(expected));
    v.length = std::abs(f.duration / 60 - static_cast<double>(expected)) <= tolerance ? 1 : -1;
  }
  return v;
}

namespace reading_detail {

// The aired pair of a layout's numbers; the pair itself without a layout or for "aired".
std::optional<EpNum> aired(const Layout* layout, EpNum at) {
  if (!layout || layout->id == "aired") return at;
  // A number the layout does not know gives nullopt, and readingScore then leaves the file out
  // instead of counting it against the layout.
  auto it = layout->from.find(at);
  if (it == layout->from.end()) return std::nullopt;
  return it->second;
}

const Layout* layoutByID(const LayoutList& layouts, std::string_view id) {
  for (const Layout& l : layouts)
    if (l.id == id) return &l;
  return nullptr;
}

}  // namespace reading_detail

using namespace reading_detail;

// Returns how many files land on a listed episode under the layout, and their summed score.
// Landing gives 1, the title adds or takes 2 and the length 0.5, so a file with the right title
// but a wrong length scores 1 + 2 - 0.5 = 2.5, and one with only a wrong title -1.
std::pair<int, double> readingScore(const std::vector<SeriesFile>& files, const EpFacts& facts, const Layout* layout) {
  int n = 0;
  double score = 0;
  for (const SeriesFile& f : files) {
    if (f.p.episode == 0 || (f.p.absolute >= 1 && f.p.season == 0)) continue;
    auto first = aired(layout, {static_cast<int>(f.p.season), static_cast<int>(f.p.episode)});
    if (!first || !facts.listed.contains(*first)) continue;
    // The span counts only if its end falls in the same aired season as its start; otherwise the
    // file is judged by its first episode alone.
    int64_t last = 0;
    if (f.p.episodeEnd > f.p.episode)
      if (auto end = aired(layout, {static_cast<int>(f.p.season), static_cast<int>(f.p.episodeEnd)});
          end && end->first == first->first)
        last = end->second;
    const EpVotes v = agree(facts, first->first, first->second, last, f);
    ++n;
    score += 1 + 2.0 * v.title + 0.5 * v.length;
  }
  return {n, score};
}

ReadingBest bestReading(const std::vector<SeriesFile>& files, const EpFacts& facts, const LayoutList& layouts) {
  ReadingBest out;
  // Starting below any score lets a layout with a negative total still win.
  out.best = -std::numeric_limits<double>::infinity();
  int airedCount = 0;
  for (const Layout& l : layouts) {
    if (l.episodes <= 0) continue;
    auto [n, score] = readingScore(files, facts, &l);
    const bool isAired = l.id == "aired";
    if (isAired) {
      airedCount = n;
      out.aired = score;
    }
    // An incomplete layout competes only if it places at least as many files as the aired one,
    // whose count is known only once the loop has passed it. On equal scores aired wins; between
    // two others the earlier stays.
    if ((l.complete || n >= airedCount) && (score > out.best || (score == out.best && isAired))) {
      out.id = l.id;
      out.best = score;
    }
  }
  return out;
}

int titlesAgreeing(const std::vector<SeriesFile>& files, const EpFacts& facts, const LayoutList& layouts) {
  const Layout* layout = layoutByID(layouts, bestReading(files, facts, layouts).id);
  if (!layout) return 0;
  int n = 0;
  for (const SeriesFile& f : files) {
    if (f.p.title.empty() || f.p.episode == 0) continue;
    auto at = aired(layout, {static_cast<int>(f.p.season), static_cast<int>(f.p.episode)});
    // Passing 0 for the last episode means a spanning file counts only when its first episode's
    // title agrees.
    if (at && agree(facts, at->first, at->second, 0, f).title > 0) ++n;
  }
  return n;
}

void askReading(App& app, int64_t series) {
  {
    std::lock_guard lk(app.reading->mu);
    const base::MonoTime now = app.clock->mono();
    auto it = app.reading->asked.find(series);
    if (it != app.reading->asked.end() && now - it->second < std::chrono::seconds(60)) return;
    // Noted under the same lock as the test above, so of two simultaneous callers only one goes on
    // to queue the job.
    app.reading->asked[series] = now;
  }
  db::bestEffort(enqueue(app, "reading", series, "", 30));
}

namespace reading_detail {

// The folder part of a relative path: everything before its last "/", "." at the root.
std::string folderOf(const std::string& rel) {
  auto at = rel.rfind('/');
  return at == std::string::npos ? "." : rel.substr(0, at);
}

// The languages asked for when few file names carry titles in the languages tried first.
const std::vector<std::string>& moreTitleLangs() {
  static const std::vector<std::string> k = {"es", "de", "it", "pt", "nl", "pl", "sv", "da",
                                             "no", "fi", "cs", "hu", "ro", "tr", "id", "vi"};
  return k;
}

}  // namespace reading_detail

base::Result<void> checkReading(const base::Context& ctx, App& app, int64_t series) {
  const std::vector<SeriesFile> files = seriesFiles(app, series);
  // Only failed or pending files give a reason to judge; without one the title fetches are spared.
  if (std::none_of(files.begin(), files.end(),
                   [](const SeriesFile& f) { return f.state == "failed" || f.state == "pending"; }))
    return {};
  std::vector<std::string> names;
  for (const auto& f : files)
    if (!f.p.title.empty()) names.push_back(f.p.title);
  auto identity = seriesTMDB(app, series);
  const bool fetch = identity && !names.empty();
  // Has to come before seriesEpFacts, which reads the titles stored by then.
  if (fetch) fetchTitles(ctx, app, *identity->tmdb, series, identity->id, titleLangs(app, series, names));
  const auto kept = cutLayouts(app, tmdbCut(*app.db, series));
  const LayoutList layouts = kept ? *kept : LayoutList{};
  EpFacts facts = seriesEpFacts(app, series);
  // Fewer than a third of the named files agree: with 30 names, 9 hits ask for more languages and
  // 10 do not. names.front() is valid because fetch requires a non-empty list.
  if (fetch && 3 * static_cast<size_t>(titlesAgreeing(files, facts, layouts)) < names.size() &&
      scriptLangs(names.front()).empty()) {
    fetchTitles(ctx, app, *identity->tmdb, series, identity->id, moreTitleLangs());
    facts = seriesEpFacts(app, series);
  }
  std::vector<std::string> folders;
  std::map<std::string, std::vector<SeriesFile>> groups;
  for (const auto& f : files) {
    // Files set by hand neither influence the verdict nor get identified again.
    if (f.state == "manual") continue;
    auto [it, fresh] = groups.try_emplace(folderOf(f.rel));
    if (fresh) folders.push_back(it->first);
    it->second.push_back(f);
  }
  for (const std::string& folder : folders) {
    if (ctx.done()) break;
    const auto& group = groups[folder];
    std::string failed;
    for (const auto& f : group)
      if (f.state == "failed") failed += " " + std::to_string(f.id);
    // Pending files let the check start, but only a failed one makes its folder worth a proposal.
    if (failed.empty()) continue;
    const ReadingBest best = bestReading(group, facts, layouts);
    // The lead needed grows with the folder: 1 point up to 50 files, 2 points at 100. Small gains
    // thus do not reshuffle a folder.
    const double margin = std::max(1.0, 0.02 * static_cast<double>(group.size()));
    if (best.id == "aired" || !(best.best > best.aired + margin)) continue;
    // Holds the failed ids as well as the order, so an unchanged result is sent once, while a
    // different set of failures may be sent again.
    const std::string proposal = best.id + ":" + failed;
    {
      std::lock_guard lk(app.reading->mu);
      std::string& last = app.reading->proposed[{series, folder}];
      if (last == proposal) continue;
      last = proposal;
    }
    std::vector<int64_t> ids;
    // The whole group goes back, not just the failed files, so that the folder is read in one
    // order.
    for (const auto& f : group) ids.push_back(f.id);
    db::bestEffort(reidentifyJobs(app, "order:" + best.id, ids));
  }
  return {};
}

std::string adminReading(App& app, int64_t series) {
  std::string order;
  (void)app.db->queryRow("SELECT ep_order FROM works WHERE id = ?", series).scan(order);
  // A stored order outranks the computed one and skips the cache.
  if (!order.empty()) return order;
  auto kept = keptFor<std::string>(app, "reading " + std::to_string(series), std::chrono::seconds(60), [&app, series] {
    const auto layouts = cutLayouts(app, tmdbCut(*app.db, series));
    return bestReading(seriesFiles(app, series), seriesEpFacts(app, series), layouts ? *layouts : LayoutList{}).id;
  });
  return kept ? *kept : std::string("aired");
}

}  // namespace brindel::server
