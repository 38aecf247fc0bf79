/*
 * Lists media files by identification state and carries out manual matching. A listing takes two
 * passes: matchingFiles reads a short row per file that fits the search, counts, filters and
 * sorts; listMatching cuts one page out of that and reads the full rows for its ids alone. The SQL
 * fragments are shared between the passes and rely on the aliases m for the file and, from
 * kLeadJoins, rt and ep. attachSlots, reidentifyJobs and newOwnWork each make their changes in one
 * transaction, and follow-up work such as refreshSearch waits until it has succeeded.
 */
#include "server/ident/matching.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>

#include "base/jsonfields.h"
#include "base/text.h"
#include "db/collate.h"
#include "db/read.h"
#include "db/tx.h"
#include "http/api.h"
#include "http/mux.h"
#include "lang/lang.h"
#include "meta/parse.h"
#include "server/core/app.h"
#include "server/ident/episodes.h"
#include "server/ident/films.h"
#include "server/ident/identify.h"
#include "server/library/titlelabels.h"
#include "server/ident/lookups.h"
#include "server/ident/metasettings.h"
#include "server/ident/tmdbimport.h"
#include "server/jobs/queue.h"
#include "server/library/hooks.h"
#include "server/library/mediaident.h"
#include "server/library/sidecars.h"
#include "server/library/titlerows.h"
#include "server/library/titles.h"
#include "server/web/http.h"

namespace brindel::server {

// Expects the media row under the alias m. A file counts as unmatched when it has no placement, no
// norm_error and no series_hint, and is not still waiting for its first result: with a queued
// probe or identify job and no ident_error it is left out, but once it has an ident_error it stays
// in while a new job runs.
const char* const kUnmatchedSQL =
    "(NOT EXISTS (SELECT 1 FROM placements up WHERE up.media_id = m.id) AND m.norm_error IS NULL "
    "AND NOT (m.ident_error IS NULL AND EXISTS (SELECT 1 FROM jobs uj WHERE uj.kind IN ('probe', 'identify') "
    "AND uj.ref = m.id AND uj.state IN ('queued', 'running'))) AND m.series_hint IS NULL)";
// Yields one title id, or NULL when the file belongs to no series. LIMIT 1 keeps it a single value
// for a file that has several series titles.
const char* const kPlacedSeriesSQL =
    "(SELECT f.title_id FROM file_titles f JOIN works t ON t.id = f.title_id WHERE f.media_id = m.id "
    "AND t.kind = 'series' LIMIT 1)";
// Looks at identify jobs only, whereas kUnmatchedSQL also waits for probe jobs.
const char* const kTryingSQL =
    "EXISTS (SELECT 1 FROM jobs tj WHERE tj.kind = 'identify' AND tj.ref = m.id AND tj.state IN ('queued', "
    "'running'))";

namespace matching_detail {

// The file's lead placement and what follows from it: s the slot, v its version, c the cut,
// ep the episode row, t the cut's title, rt the root title (a bonus's parent), src the source.
constexpr const char* kLeadJoins =
    " LEFT JOIN sources src ON src.id = m.source_id"
    " LEFT JOIN slots s ON s.id = (SELECT lp.slot_id FROM placements lp JOIN slots ls ON ls.id = lp.slot_id "
    "JOIN works le ON le.id = ls.episode_id WHERE lp.media_id = m.id "
    "ORDER BY COALESCE(lp.from_s, 0), le.season, le.episode, lp.part LIMIT 1)"
    " LEFT JOIN versions v ON v.id = s.version_id"
    " LEFT JOIN cuts c ON c.id = v.cut_id"
    " LEFT JOIN works ep ON ep.id = s.episode_id"
    " LEFT JOIN works t ON t.id = c.title_id"
    " LEFT JOIN works rt ON rt.id = CASE WHEN t.kind = 'bonus' THEN t.parent_id ELSE t.id END";

}  // namespace matching_detail

using namespace matching_detail;

namespace {
constexpr base::Fields kMatchCounts{
    base::field("all", &MatchCounts::all),
    base::field("unmatched", &MatchCounts::unmatched),
    base::field("matched", &MatchCounts::matched),
    base::field("manual", &MatchCounts::manual)};
}  // namespace

// The JSON library finds to_json through the namespace of its argument, so this stays in the
// type's namespace, outside the unnamed one that holds the table.
void to_json(base::Json& j, const MatchCounts& c) { kMatchCounts.write(j, c); }

namespace {
// The strings are the keys of the answer. Those under omitEmpty are missing when the value is
// empty, so whoever reads the JSON has to take a missing key as "none".
constexpr base::Fields kMatchItem{
    base::field("id", &MatchItem::id),
    base::field("rel_path", &MatchItem::rel_path),
    base::field("source", &MatchItem::source),
    base::field("kind", &MatchItem::kind),
    base::field("state", &MatchItem::state),
    base::omitEmpty("error", &MatchItem::error),
    base::field("parsed", &MatchItem::parsed),
    base::field("duration", &MatchItem::duration),
    base::omitEmpty("work_id", &MatchItem::work_id),
    base::omitEmpty("work_title", &MatchItem::work_title),
    base::omitEmpty("edition", &MatchItem::edition),
    base::field("passes_done", &MatchItem::passes_done),
    base::omitEmpty("root_id", &MatchItem::root_id),
    base::omitEmpty("root_title", &MatchItem::root_title),
    base::omitEmpty("root_year", &MatchItem::root_year),
    base::omitEmpty("root_tmdb", &MatchItem::root_tmdb),
    base::omitEmpty("poster", &MatchItem::poster),
    base::omitEmpty("season", &MatchItem::season),
    base::omitEmpty("episode", &MatchItem::episode),
    base::omitEmpty("episode_title", &MatchItem::episode_title),
    base::omitEmpty("trying", &MatchItem::trying)};
}  // namespace

void to_json(base::Json& j, const MatchItem& m) { kMatchItem.write(j, m); }

namespace {
constexpr base::Fields kMatchList{
    base::field("items", &MatchList::items),
    base::field("total", &MatchList::total),
    base::field("counts", &MatchList::counts)};
}  // namespace

void to_json(base::Json& j, const MatchList& l) { kMatchList.write(j, l); }

// Builds a condition in which each word has to be found, but each may be found in a different
// place: the path, the root title's original or localized title, or the episode's title. "dark
// pilot" gives two groups joined by AND and eight arguments.
MatchCond matchText(std::string_view q) {
  MatchCond out;
  const std::vector<std::string> words = base::fields(q);
  if (words.empty()) {
    // matchingFiles compares the condition with exactly this text to recognise a search without
    // words.
    out.sql = "1";
    return out;
  }
  for (const auto& w : words) {
    if (!out.sql.empty()) out.sql += " AND ";
    out.sql +=
        "(m.rel_path LIKE ? ESCAPE '\\' OR rt.original_title LIKE ? ESCAPE '\\' "
        "OR EXISTS (SELECT 1 FROM localized ql WHERE ql.work_id = rt.id AND ql.title LIKE ? ESCAPE '\\') "
        "OR EXISTS (SELECT 1 FROM localized qe WHERE qe.work_id = ep.id AND qe.title LIKE ? ESCAPE '\\'))";
    // Escaping makes a typed % or _ stand for itself; the backslash has to agree with the ESCAPE
    // clauses above.
    const std::string pattern = "%" + likeEscape(w) + "%";
    // One copy for each of the four placeholders; another place to search needs another copy.
    for (int i = 0; i < 4; ++i) out.args.push_back(pattern);
  }
  return out;
}

base::Result<MatchPass> matchingFiles(App& app, std::string_view state, std::string_view q, int64_t work,
                                      bool otherFiles) {
  std::vector<std::string> args;
  // The state filter becomes a selected column and not part of WHERE, so files outside the chosen
  // state are still read and counted.
  std::string shown = "1";
  // Leaves out files that are both unmatched and guessed to be episodes; an unmatched film stays,
  // and so does a matched episode.
  if (otherFiles) shown += std::string(" AND NOT (") + kUnmatchedSQL + " AND m.kind_guess = 'episode')";
  if (state.empty() || state == "unmatched") {
    // "unmatched" is worked out from placements and jobs, while the states in the next branch are
    // compared with the stored ident_state.
    shown += std::string(" AND ") + kUnmatchedSQL;
  } else if (state == "pending" || state == "matched" || state == "failed" || state == "manual") {
    shown += " AND m.ident_state = ?";
    args.emplace_back(state);
  } else if (state != "all") {
    return base::fail(http::errStatus(400, "unknown choice"));
  }
  const MatchCond filter = matchText(q);
  std::string where = filter.sql;
  if (work > 0) where += " AND rt.id = ?";
  // Without search words or a work nothing in the statement names a joined alias, so the joins can
  // be dropped for a pass over the whole media table. A new condition on rt or ep has to make this
  // false.
  const bool bare = where == "1";
  std::string sql = std::string("SELECT m.id, m.rel_path, CASE m.ident_state WHEN 'failed' THEN 0 WHEN 'pending' "
                                "THEN 1 ELSE 2 END, ") +
                    kUnmatchedSQL + ", m.ident_state = 'matched', m.ident_state = 'manual', (" + shown +
                    ") FROM media m" + (bare ? "" : kLeadJoins) + " WHERE " + where;
  // The arguments follow the placeholders' order in the text: the state stands in the SELECT list
  // and comes first, then the word patterns, and the work id last.
  args.insert(args.end(), filter.args.begin(), filter.args.end());
  std::vector<db::Value> v(args.begin(), args.end());
  if (work > 0) v.emplace_back(work);
  auto rows = app.db->queryArgs(sql, db::Args(v.data(), v.size()));
  if (!rows) return base::fail(rows.error());
  MatchPass out;
  while (rows->next()) {
    MatchFound f;
    bool unmatched = false, matched = false, manual = false;
    if (auto s = rows->scan(f.id, f.rel, f.rank, unmatched, matched, manual, f.shown); !s) return base::fail(s.error());
    // Counted before the shown test, so the counts do not change with the chosen state. They need
    // not add up to all: a pending file whose first identify job is running adds to all alone.
    ++out.counts.all;
    out.counts.unmatched += unmatched;
    out.counts.matched += matched;
    out.counts.manual += manual;
    if (f.shown) out.files.push_back(std::move(f));
  }
  if (auto e = rows->err()) return base::fail(*e);
  // Failed files come first, then pending ones, then the rest, each group by path: failed "b.mkv"
  // stands before pending "a.mkv".
  std::stable_sort(out.files.begin(), out.files.end(), [](const MatchFound& a, const MatchFound& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    return db::compare(a.rel, b.rel) < 0;
  });
  return out;
}

base::Result<MatchList> listMatching(App& app, std::string_view state, std::string_view q, int64_t work,
                                     bool otherFiles, int64_t offset, int64_t limit) {
  auto pass = matchingFiles(app, state, q, work, otherFiles);
  if (!pass) return base::fail(pass.error());
  MatchList out;
  out.total = static_cast<int64_t>(pass->files.size());
  out.counts = pass->counts;
  if (limit < 1) limit = 1;
  // An offset past the end becomes the total and gives an empty page. With 120 files, offset 100
  // and limit 50, end is 120 and the page holds 20 ids.
  offset = std::clamp<int64_t>(offset, 0, out.total);
  const int64_t end = std::min(out.total, offset + limit);
  std::vector<int64_t> ids;
  for (int64_t i = offset; i < end; ++i) ids.push_back(pass->files[size_t(i)].id);
  // An empty page still carries the total and the counts.
  if (ids.empty()) return out;

  // The ids are bound as one JSON array, so the statement is the same for any page size. The
  // COALESCE calls matter because a file without a placement has NULL in the joined columns;
  // m.parsed IS NULL is read separately since COALESCE would make NULL look like an empty text.
  std::string sql =
      std::string("SELECT m.id, m.rel_path, COALESCE(src.path, ''), COALESCE(t.kind, ''), m.kind_guess, "
                  "m.ident_state, COALESCE(m.ident_error, ''), m.parsed IS NULL, COALESCE(m.parsed, ''), m.duration, "
                  "COALESCE(ep.id, 0), COALESCE(c.name, ''), COALESCE(v.name, ''), m.passes_done, "
                  "COALESCE(rt.id, 0), COALESCE(rt.year, 0), COALESCE(rt.tmdb_id, 0), COALESCE(ep.season, 0), "
                  "COALESCE(ep.episode, 0), ") +
      kTryingSQL + " FROM media m" + kLeadJoins + " WHERE m.id IN (SELECT value FROM json_each(?))";
  auto rows = app.db->query(sql, db::jsonString(ids));
  if (!rows) return base::fail(rows.error());
  // The rows come back in no promised order; the map lets the last loop put them into the order of
  // ids.
  std::map<int64_t, MatchItem> byId;
  while (rows->next()) {
    MatchItem it;
    std::string titleKind, guess, parsed, cutName, versionName;
    bool noParse = false;
    int64_t season = 0, episode = 0;
    if (auto s = rows->scan(it.id, it.rel_path, it.source, titleKind, guess, it.state, it.error, noParse, parsed,
                            it.duration, it.work_id, cutName, versionName, it.passes_done, it.root_id, it.root_year,
                            it.root_tmdb, season, episode, it.trying);
        !s)
      return base::fail(s.error());
    // A file without a lead placement has no title kind, so the guess stands in. Otherwise the
    // title's kind is turned into the file's: series becomes "episode", bonus becomes "extra", and
    // other kinds go through as they are.
    if (titleKind.empty()) it.kind = guess;
    else if (titleKind == "series") it.kind = "episode";
    else if (titleKind == "bonus") it.kind = "extra";
    else it.kind = titleKind;
    if (!noParse) it.parsed = base::Json(decodeParsed(parsed));
    // Trimming removes the joining space when one name is missing: an empty cut name and "Remux"
    // give "Remux", and two empty names give an empty edition, which is left out of the JSON.
    it.edition = std::string(base::trimSpace(cutName + " " + versionName));
    if (titleKind == "series") {
      it.season = season;
      it.episode = episode;
    }
    byId[it.id] = std::move(it);
  }
  if (auto e = rows->err()) return base::fail(*e);

  // Ids may repeat, since two episodes of one series both add its root. Collecting them first
  // allows one look-up for the whole page.
  std::vector<int64_t> works, episodes;
  for (const auto& [id, it] : byId) {
    if (it.work_id) works.push_back(it.work_id);
    if (it.root_id) works.push_back(it.root_id);
    if (it.kind == "episode" && it.work_id) episodes.push_back(it.work_id);
  }
  const auto refs = titlesPosters(app, works);
  std::map<int64_t, std::vector<LocRow>> locs;
  if (!episodes.empty()) locs = localized(app, episodes, "");
  const auto langs = metaSettings(app).langs;
  for (int64_t id : ids) {
    auto found = byId.find(id);
    if (found == byId.end()) continue;  // gone since the first pass
    MatchItem& it = found->second;
    if (auto r = refs.find(it.work_id); it.work_id && r != refs.end()) it.work_title = r->second.title;
    if (auto r = refs.find(it.root_id); it.root_id && r != refs.end()) {
      it.root_title = r->second.title;
      it.poster = r->second.poster;
    }
    // For episodes the title is also picked from the localized rows by the metadata languages,
    // separately from the label in work_title.
    if (it.kind == "episode")
      if (auto l = locs.find(it.work_id); l != locs.end()) it.episode_title = localTitle(l->second, langs);
    out.items.push_back(std::move(it));
  }
  return out;
}

base::Result<void> attachSlots(App& app, const std::vector<FilePlace>& places) {
  if (places.empty()) return {};
  std::vector<int64_t> media;
  for (const auto& p : places) media.push_back(p.media);
  const std::string ids = db::jsonString(media);
  auto w = inTx(app, [&](db::Tx& tx) -> base::Result<void> {
    // The placements are made before the update below, whose subquery looks up the title each file
    // now belongs to.
    for (const auto& p : places)
      if (auto r = placeMedia(tx, p.media, p.slots); !r) return r;
    // Clears not_of and sets series_hint to the series the file was placed in, or to NULL when
    // that is none, so an old hint does not survive the manual choice.
    auto u = tx.exec(std::string("UPDATE media AS m SET not_of = 0, series_hint = ") + kPlacedSeriesSQL +
                         " WHERE m.id IN (SELECT value FROM json_each(?))",
                     ids);
    if (!u) return base::fail(u.error());
    if (auto s = setIdent(tx, media, identState::manual, "", kFromAny); !s) return base::fail(s.error());
    // Part of the same transaction, so the placement, the manual state and the cancelled jobs take
    // effect together or not at all.
    return cancelIdentify(tx, media);
  });
  if (!w) return w;
  // Announced only after the transaction has succeeded, so whoever reacts reads the new
  // placements.
  onMediaChanged(app, media);
  return {};
}

base::Result<std::vector<int64_t>> reidentifyJobs(App& app, std::string_view hint, const std::vector<int64_t>& media) {
  std::vector<int64_t> jobs;
  const std::string arg(hint);
  auto w = inTx(app, [&](db::Tx& tx) -> base::Result<void> {
    // Starting from an empty list keeps the result right even if the body is run more than once.
    jobs.clear();
    if (auto r = identAgain(tx, media); !r) return r;
    // The returned job ids are in the order of media, one for each entry. If one cannot be queued,
    // the caller gets the error and no partial list.
    for (int64_t m : media) {
      auto id = enqueueIn(tx, "identify", m, arg, 20);
      if (!id) return base::fail(id.error());
      jobs.push_back(*id);
    }
    return {};
  });
  if (!w) return base::fail(w.error());
  return jobs;
}

base::Result<int64_t> newOwnWork(App& app, std::string_view kind, std::string_view title, int64_t year,
                                 std::string_view overview) {
  const std::string name(base::trimSpace(title));
  if (name.empty()) return base::fail(http::errStatus(400, "title required"));
  const auto langs = metaSettings(app).langs;
  // The work's single localized row is stored under the first metadata language, or under "en"
  // when none is set.
  const std::string lang = lang::base(langs.empty() ? "en" : langs.front());
  const std::string kindText(kind), about(overview);
  int64_t work = 0;
  auto w = inTx(app, [&](db::Tx& tx) -> base::Result<void> {
    const int64_t now = db::now();
    // A year of 0 means unknown and is stored as NULL. The trimmed title is saved here as the
    // original title and again in localized below.
    auto ins = tx.exec(
        "INSERT INTO works(kind, year, original_title, meta_source, ep_order, created_at, updated_at) "
        "VALUES (?, ?, ?, 'manual', '', ?, ?)",
        kindText, year ? std::optional<int64_t>(year) : std::nullopt, name, now, now);
    if (!ins) return base::fail(ins.error());
    work = ins->lastInsertId;
    auto loc = tx.exec("INSERT INTO localized(work_id, lang, title, overview) VALUES (?, ?, ?, ?)", work, lang, name,
                       about);
    if (!loc) return base::fail(loc.error());
    // The cut is created together with the work, so a failure here does not leave a work without
    // one.
    auto cut = newCut(tx, work, "own", true, "");
    if (!cut) return base::fail(cut.error());
    return {};
  });
  if (!w) return base::fail(w.error());
  // worksSearch finds titles through the search table, so the new work is entered there once its
  // rows are in place.
  refreshSearch(app, work);
  return work;
}

namespace matching_detail {

base::Result<base::Json> getMatching(App& app, http::Request& r) {
  const std::string state = r.query("state").value_or("");
  const std::string q = r.query("q").value_or("");
  const int64_t work = http::queryInt(r, "work", 0);
  const bool other = r.query("files").value_or("") == "other";
  // This form answers with a plain array of ids for every file of the choice, unpaged and from the
  // first pass alone; the other form answers with an object holding one page, the total and the
  // counts.
  if (http::everyAsked(r)) {
    auto pass = matchingFiles(app, state, q, work, other);
    if (!pass) return base::fail(pass.error());
    base::Json ids = base::Json::array();
    for (const auto& f : pass->files) ids.push_back(f.id);
    return ids;
  }
  auto list = listMatching(app, state, q, work, other, http::queryInt(r, "offset", 0), http::queryInt(r, "limit", 50));
  if (!list) return base::fail(list.error());
  return base::Json(*list);
}

}  // namespace matching_detail

void apiMatching(App& app, http::Mux& mux) {
  App* a = &app;
  adminRoute(mux, "GET /api/admin/matching", [a](http::Request& r) { return matching_detail::getMatching(*a, r); });
  adminRoute(mux, "GET /api/admin/matching/search", [a](http::Request& r) { return matchSearch(*a, r); });
  adminRoute(mux, "GET /api/admin/tmdb/{kind}/{id}/brief", [a](http::Request& r) { return tmdbBrief(*a, r); });
  adminRoute(mux, "GET /api/admin/works/search", [a](http::Request& r) { return worksSearch(*a, r); });
  // The picture handler writes its own response instead of returning JSON, so it is registered on
  // the mux directly and wrapped by hand: the check for a user is the outer one and runs before
  // the check for an admin.
  mux.route("GET /api/admin/tmdb-img",
            requireUser(requireAdmin([a](http::ResponseWriter& w, http::Request& r) { tmdbImage(*a, w, r); })));
}

}  // namespace brindel::server
