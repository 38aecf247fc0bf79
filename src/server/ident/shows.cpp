/*
 * Groups unmatched episode files by the show they seem to belong to, and gives chosen files to a
 * series. showGroups first builds two maps, from top folder and from title to series, then puts
 * each file under a proposed series or, failing that, under its parsed name; finishGroups adds
 * what can only be told from a complete group. chooseSeries and chooseOwnSeries go the other way:
 * they store the series hint through giveTo and only then let identifyNow identify the files or
 * queue them. apiShows offers the grouping as an admin route.
 */
#include "server/ident/shows.h"

#include <algorithm>
#include <map>
#include <set>

#include "base/jsonfields.h"
#include "base/text.h"
#include "db/read.h"
#include "db/tx.h"
#include "http/api.h"
#include "http/mux.h"
#include "server/core/app.h"
#include "server/ident/detail/episodemap.h"
#include "server/ident/identify.h"
#include "server/library/titlelabels.h"
#include "server/ident/matching.h"
#include "server/ident/metasettings.h"
#include "server/ident/tmdbimport.h"
#include "server/jobs/queue.h"
#include "server/library/mediaident.h"
#include "server/web/http.h"

namespace brindel::server {

namespace {
constexpr base::Fields kShowFile{
    base::field("id", &ShowFile::id),
    base::field("path", &ShowFile::path),
    base::field("height", &ShowFile::height),
    base::field("duration", &ShowFile::duration)};
}  // namespace

// Stands outside the unnamed namespace so that JSON conversion can find it by the argument's type;
// the list in ShowGroup needs it.
void to_json(base::Json& j, const ShowFile& f) { kShowFile.write(j, f); }

namespace {
constexpr base::Fields kShowGroup{
    base::field("key", &ShowGroup::key),
    base::field("show", &ShowGroup::show),
    base::omitEmpty("year", &ShowGroup::year),
    base::field("files", &ShowGroup::files),
    base::field("ids", &ShowGroup::ids),
    base::field("sample", &ShowGroup::sample),
    base::field("folder", &ShowGroup::folder),
    base::field("folders", &ShowGroup::folders),
    base::field("list", &ShowGroup::list),
    base::omitEmpty("error", &ShowGroup::error),
    base::omitEmpty("series_id", &ShowGroup::series_id),
    base::omitEmpty("series_title", &ShowGroup::series_title),
    base::omitEmpty("series_year", &ShowGroup::series_year),
    base::omitEmpty("poster", &ShowGroup::poster),
    base::omitEmpty("trying", &ShowGroup::trying)};
}  // namespace

// apiShows relies on this overload when it pushes a group straight into a JSON array.
void to_json(base::Json& j, const ShowGroup& g) { kShowGroup.write(j, g); }

std::string commonDir(const std::vector<std::string>& paths) {
  if (paths.empty()) return "";
  std::vector<std::string> held = base::split(paths.front(), "/");
  // Compares whole path elements, not characters: "tv/Show 1" and "tv/Show 2" share "tv", not
  // "tv/Show ". held can only shrink, so once empty it stays empty.
  for (size_t i = 1; i < paths.size(); ++i) {
    const auto parts = base::split(paths[i], "/");
    size_t n = 0;
    while (n < held.size() && n < parts.size() && held[n] == parts[n]) ++n;
    held.resize(n);
  }
  std::string out = base::join(held, "/");
  // fileFolder writes "." for files at the top; here that becomes the empty string, the same as
  // having no common folder.
  return out == "." ? "" : out;
}

namespace shows_detail {

// The part of a path before its first "/" (the whole path without one).
std::string topFolder(const std::string& rel) { return rel.substr(0, rel.find('/')); }

// The folder part of a path; "." for a file at the top.
std::string fileFolder(const std::string& rel) {
  auto at = rel.rfind('/');
  return at == std::string::npos ? "." : rel.substr(0, at);
}

// One bearer of a title. The year, 0 if unknown, lets showGroups tell apart series that share a
// name.
struct NamedSeries {
  int64_t id = 0;
  int64_t year = 0;
};

// The folder map: (source, top folder) → the one series its files belong to, or −1.
base::Result<std::map<std::string, int64_t>> folderSeries(App& app) {
  std::map<std::string, int64_t> folders;
  // The placed series comes before the hint in COALESCE, so a hint counts only for a file without
  // a placement. Files at the root are excluded, having no top folder.
  auto rows = app.db->query(std::string("SELECT DISTINCT COALESCE(m.source_id, 0), "
                                        "substr(m.rel_path, 1, instr(m.rel_path, '/') - 1), COALESCE(") +
                            kPlacedSeriesSQL + ", m.series_hint, 0) FROM media m WHERE instr(m.rel_path, '/') > 0");
  if (!rows) return base::fail(rows.error());
  while (rows->next()) {
    int64_t source = 0, series = 0;
    std::string top;
    (void)rows->scan(source, top, series);
    // Files that belong to no series yet do not spoil the folder for the others.
    if (series <= 0) continue;
    const std::string key = std::to_string(source) + "/" + top;
    auto [it, fresh] = folders.emplace(key, series);
    // The mark is final: after series 7 and 9 the folder holds -1, and a further 7 differs from -1
    // and sets it again. showGroups takes only positive values, so it turns to the name for such a
    // folder.
    if (!fresh && it->second != series) it->second = -1;
  }
  // next() ends the loop on a failure as well as at the last row; without this check a partial map
  // would pass as complete.
  if (auto e = rows->err()) return base::fail(*e);
  return folders;
}

// The name map: title key → the series bearing that name.
base::Result<std::map<std::string, std::vector<NamedSeries>>> seriesByName(App& app) {
  std::map<std::string, std::vector<NamedSeries>> names;
  auto rows = app.db->query(
      "SELECT w.id, COALESCE(w.year, 0), l.title FROM works w JOIN localized l ON l.work_id = w.id "
      "WHERE w.kind = 'series' UNION ALL SELECT id, COALESCE(year, 0), original_title FROM works "
      "WHERE kind = 'series'");
  if (!rows) return base::fail(rows.error());
  while (rows->next()) {
    NamedSeries s;
    std::string title;
    (void)rows->scan(s.id, s.year, title);
    const std::string key = titleKey(title);
    if (key.empty()) continue;
    auto& list = names[key];
    // The same series often arrives twice, through its original and a localized title with equal
    // keys. Listing it twice would make it look ambiguous to showGroups, which proposes a series
    // only if exactly one fits.
    if (std::none_of(list.begin(), list.end(), [&](const NamedSeries& o) { return o.id == s.id; })) list.push_back(s);
  }
  if (auto e = rows->err()) return base::fail(*e);
  return names;
}

// Each group's most frequent error, its folders, and the title, poster and year of the series
// it is proposed for.
void finishGroups(App& app, std::vector<ShowGroup>& groups, const std::vector<std::map<std::string, int64_t>>& errors,
                  const std::vector<std::set<std::string>>& folderSets) {
  std::vector<int64_t> series;
  // errors and folderSets are matched to groups by index, so this has to run before the groups are
  // sorted.
  for (size_t i = 0; i < groups.size(); ++i) {
    ShowGroup& g = groups[i];
    int64_t most = 0;
    for (const auto& [text, n] : errors[i])  // bytewise order: ties go to the first
      if (n > most) {
        most = n;
        g.error = text;
      }
    g.folders = static_cast<int64_t>(folderSets[i].size());
    // The set holds each folder once, so the common path is worked out from distinct folders
    // rather than from each file.
    g.folder = commonDir(std::vector<std::string>(folderSets[i].begin(), folderSets[i].end()));
    if (g.series_id) series.push_back(g.series_id);
  }
  if (!series.empty()) {
    const auto refs = titlesPosters(app, series);
    std::map<int64_t, int64_t> years;
    for (db::Rows& r : db::rowsOf(*app.db, "SELECT id, COALESCE(year, 0) FROM works WHERE id IN "
                                           "(SELECT value FROM json_each(?))",
                                  db::jsonString(series))) {
      int64_t id = 0, year = 0;
      if (r.scan(id, year)) years[id] = year;
    }
    for (auto& g : groups) {
      if (!g.series_id) continue;
      if (auto r = refs.find(g.series_id); r != refs.end()) {
        g.series_title = r->second.title;
        g.poster = r->second.poster;
      }
      // A series without a row gets year 0, since operator[] adds the missing entry.
      g.series_year = years[g.series_id];
    }
  }
}

}  // namespace shows_detail

using namespace shows_detail;

base::Result<std::vector<ShowGroup>> showGroups(App& app, std::string_view q) {
  auto folderMap = folderSeries(app);
  if (!folderMap) return base::fail(folderMap.error());
  const std::map<std::string, int64_t>& folders = *folderMap;
  auto nameMap = seriesByName(app);
  if (!nameMap) return base::fail(nameMap.error());
  const std::map<std::string, std::vector<NamedSeries>>& names = *nameMap;
  // The files. The text filter speaks of the root title and the episode row as well; these
  // files have neither, so both are joined as absent rows and only the path can match.
  MatchCond filter = matchText(q);
  std::string sql = std::string(
                        "SELECT m.id, COALESCE(m.source_id, 0), m.rel_path, COALESCE(m.parsed, ''), "
                        "COALESCE(m.ident_error, ''), m.not_of, m.height, m.duration, ") +
                    kTryingSQL +
                    " FROM media m LEFT JOIN works rt ON rt.id = NULL LEFT JOIN works ep ON ep.id = NULL WHERE " +
                    kUnmatchedSQL + " AND m.kind_guess = 'episode' AND " + filter.sql +
                    " ORDER BY m.rel_path COLLATE UNICODE";
  // db::Args is built from a pointer and a length, so the values need a named vector that outlives
  // the query call.
  const std::vector<db::Value> args(filter.args.begin(), filter.args.end());
  auto rows = app.db->queryArgs(sql, db::Args(args.data(), args.size()));
  if (!rows) return base::fail(rows.error());
  std::vector<ShowGroup> groups;
  // Holds positions rather than pointers, because groups may move its elements as it grows.
  std::map<std::string, size_t> byKey;
  std::vector<std::set<std::string>> folderSets;
  std::vector<std::map<std::string, int64_t>> errors;
  while (rows->next()) {
    ShowFile f;
    int64_t source = 0, notOf = 0;
    std::string parsed, error;
    bool trying = false;
    (void)rows->scan(f.id, source, f.path, parsed, error, notOf, f.height, f.duration, trying);
    const meta::Parsed p = decodeParsed(parsed);
    const std::string top = topFolder(f.path);
    int64_t proposed = 0;
    // The folder outranks the name, as files already placed there are stronger evidence than a
    // parsed title. An unknown or mixed folder falls through to the name.
    if (auto it = folders.find(std::to_string(source) + "/" + top); it != folders.end() && it->second > 0) {
      proposed = it->second;
    } else if (auto n = names.find(titleKey(p.show)); n != names.end()) {
      // Only a single fitting series is proposed. If two of the same name date from 1978 and 2004,
      // a file marked 2005 fits the second alone, while one without a year fits both and gets no
      // proposal.
      std::vector<int64_t> fit;
      for (const auto& s : n->second)
        if (p.showYear == 0 || s.year == 0 || std::abs(s.year - p.showYear) <= 1) fit.push_back(s.id);
      if (fit.size() == 1) proposed = fit.front();
    }
    // A file whose not_of names this very series must not be offered it again; it moves to a group
    // by name. If both are 0 nothing changes.
    if (proposed == notOf) proposed = 0;
    const std::string name = p.show.empty() ? top : p.show;
    // The prefixes keep the two kinds of key apart. Files with differently parsed names still
    // share a group when the same series is proposed, and show, year and sample then come from the
    // first file by path.
    const std::string key = proposed ? "series:" + std::to_string(proposed)
                                     : "show:" + titleKey(name) + ":" + std::to_string(p.showYear);
    auto [at, fresh] = byKey.emplace(key, groups.size());
    if (fresh) {
      ShowGroup g;
      g.key = key;
      g.show = name;
      g.year = p.showYear;
      g.sample = f.path;
      g.series_id = proposed;
      // The three vectors must grow together, as gi indexes all of them.
      groups.push_back(std::move(g));
      folderSets.emplace_back();
      errors.emplace_back();
    }
    const size_t gi = at->second;
    ShowGroup& g = groups[gi];
    folderSets[gi].insert(fileFolder(f.path));
    ++g.files;
    g.ids.push_back(f.id);
    g.trying += trying;
    if (!error.empty()) ++errors[gi][error];
    // Comes last because the move empties f, whose path and id are used above.
    g.list.push_back(std::move(f));
  }
  if (auto e = rows->err()) return base::fail(*e);

  finishGroups(app, groups, errors, folderSets);
  // Only the groups are reordered here, so their index no longer fits errors and folderSets.
  // Groups of equal size keep the path order of their first files.
  std::stable_sort(groups.begin(), groups.end(),
                   [](const ShowGroup& a, const ShowGroup& b) { return a.files > b.files; });
  return groups;
}

namespace shows_detail {

// series_hint set and not_of cleared for the files.
base::Result<void> giveTo(App& app, const std::vector<int64_t>& media, int64_t series) {
  // Clearing not_of matters as much as the hint: if it still named this series, showGroups would
  // go on withholding the proposal.
  return db::asVoid(app.db->exec(
      "UPDATE media SET series_hint = ?, not_of = 0 WHERE id IN (SELECT value FROM json_each(?))", series,
      db::jsonString(media)));
}

}  // namespace shows_detail

// Returns how many files were left to background jobs, 0 when all were identified here. With more
// than 20 files the whole list is queued, so the caller does not wait for a long run.
base::Result<int64_t> identifyNow(const base::Context& ctx, App& app, const std::vector<int64_t>& media) {
  if (media.size() > 20) {
    auto q = reidentifyJobs(app, "", media);
    if (!q) return base::fail(q.error());
    return static_cast<int64_t>(media.size());
  }
  // Cancelling and resetting share one transaction, so they take effect together or not at all. A
  // failure here does not stop the direct run below.
  db::bestEffort(inTx(app, [&](db::Tx& tx) -> base::Result<void> {
    if (auto c = cancelIdentify(tx, media); !c) return c;
    return identAgain(tx, media);
  }));
  // Files that fail now get another try through the queue: 2 failures out of 5 queue those two and
  // return 2.
  std::vector<int64_t> failed;
  for (int64_t m : media) {
    // This job is built by hand and passed straight to jobIdentify, without going through the
    // queue.
    Job job;
    job.kind = "identify";
    job.ref = m;
    if (auto r = jobIdentify(app, ctx, job); !r) failed.push_back(m);
  }
  if (failed.empty()) return 0;
  auto q = reidentifyJobs(app, "", failed);
  if (!q) return base::fail(q.error());
  return static_cast<int64_t>(failed.size());
}

// Gives the files to a TMDB series, importing it first, because the hint needs the id of the local
// work. A failed import or hint ends the call before any identification starts.
base::Result<ChosenSeries> chooseSeries(const base::Context& ctx, App& app, const std::vector<int64_t>& media,
                                        int64_t tmdbID) {
  auto tmdb = tmdbOf(app).client();
  if (!tmdb) return base::fail(http::errStatus(400, "TMDB key not configured"));
  auto series = importSeries(ctx, app, *tmdb, tmdbID, false);
  if (!series) return base::fail(series.error());
  if (auto g = giveTo(app, media, *series); !g) return base::fail(g.error());
  // Chosen by hand: its episode list comes first, the import's job (priority 30) included.
  if (auto q = enqueue(app, "episodes", *series, "", 1); q) hurry(app, "episodes", *series);
  else db::bestEffort(q);
  auto queued = identifyNow(ctx, app, media);
  if (!queued) return base::fail(queued.error());
  return ChosenSeries{*series, *queued};
}

base::Result<int64_t> chooseOwnSeries(const base::Context& ctx, App& app, const std::vector<int64_t>& media,
                                      int64_t work) {
  std::string kind;
  std::optional<int64_t> tmdbID;
  (void)app.db->queryRow("SELECT kind, tmdb_id FROM works WHERE id = ?", work).scan(kind, tmdbID);
  // A work that does not exist leaves kind empty and is turned away here too.
  if (kind != "series") return base::fail(http::errStatus(400, "not a series"));
  // A series with a TMDB id takes the longer way through chooseSeries, which also imports it and
  // moves its episode list forward. One without an id has nothing to import and needs only the
  // hint.
  if (tmdbID.value_or(0) > 0) {
    auto c = chooseSeries(ctx, app, media, *tmdbID);
    if (!c) return base::fail(c.error());
    return c->queued;
  }
  if (auto g = giveTo(app, media, work); !g) return base::fail(g.error());
  return identifyNow(ctx, app, media);
}

void apiShows(App& app, http::Mux& mux) {
  // The handler copies this pointer and uses it on later requests, so app has to outlive the mux.
  App* a = &app;
  adminRoute(mux, "GET /api/admin/matching/shows", [a](http::Request& r) -> base::Result<base::Json> {
    // A request without q filters by the empty string.
    auto groups = showGroups(*a, r.query("q").value_or(""));
    if (!groups) return base::fail(groups.error());
    base::Json out = base::Json::array();
    for (const auto& g : *groups) out.push_back(g);
    return out;
  });
}

}  // namespace brindel::server
