/*
 * Turns a parsed release into a TMDB id, taking the strongest evidence first: an id already in the
 * name, then an IMDb lookup, then title searches. matchMovie and matchSeries share searchScored,
 * which has bestCandidate rank the first result page and accepts a score of 40 or more. A failed
 * search is returned as its own error, while running out of candidates ends in errNoMatch.
 * folderSeries never asks TMDB: it infers a file's series from the other media under the same top
 * folder.
 */
#include "server/ident/detail/tmdbmatch.h"

#include <optional>

#include "base/text.h"
#include "db/db.h"
#include "db/read.h"
#include "server/core/app.h"
#include "server/ident/identstate.h"
#include "server/ident/matching.h"
#include "server/ident/metasettings.h"
#include "server/ident/tmdbimport.h"

namespace brindel::server {

// Adds title points (60 equal, 35 contained), year points (30, 15 or -20) and up to 10 for the
// result's place. An equal title with the right year in first place gets 60 + 30 + 10 = 100. A
// contained title without a year to compare gets 45 in first place but 39 in fourth, which falls
// short of the 40 searchScored asks for.
std::pair<int64_t, int> bestCandidate(const std::vector<meta::SearchResult>& results, std::string_view query, int year) {
  const std::string q = meta::normalize(query);
  int64_t bestID = 0;
  int best = -1;
  // An empty query would be found inside every non-empty title, so it has to stop here.
  if (q.empty()) return {0, -1};
  for (size_t i = 0; i < results.size(); ++i) {
    const auto& r = results[i];
    const std::string t = meta::normalize(r.title.empty() ? r.name : r.title);
    const std::string o = meta::normalize(r.original_title.empty() ? r.original_name : r.original_title);
    int score = 0;
    if (q == t || q == o) {
      score = 60;
    } else if ((!t.empty() && t.find(q) != std::string::npos) || (!o.empty() && o.find(q) != std::string::npos) ||
               (t.size() > 3 && q.find(t) != std::string::npos)) {
      // A result's title inside the query counts only when longer than three bytes, as very short
      // titles turn up in unrelated queries by chance.
      score = 35;
    }
    if (year >= 1) {
      int y = r.year();
      if (y == year) score += 30;
      else if (y == year - 1 || y == year + 1) score += 15;
      else score -= 20;
    }
    // The places earn 10, 8, 6, 4 and 2 points; from the sixth on there is no bonus.
    int rank = 10 - 2 * static_cast<int>(i);
    if (rank > 0) score += rank;
    // The strict comparison keeps the earlier result on a tie. Scores below zero never beat the
    // initial -1, so the id can stay 0 even when there were results.
    if (score > best) {
      best = score;
      bestID = r.id;
    }
  }
  return {bestID, best};
}

// Gives the part before the earliest separator, or nothing: "Alien: Special - Cut" yields "Alien",
// because the colon comes before the dash. A head of one character is dropped as too vague to
// search for.
std::vector<std::string> shorterTitles(std::string_view title) {
  static constexpr std::string_view seps[] = {" - ", " \xE2\x80\x93 ", " \xE2\x80\x94 ", " | ", ": "};
  size_t at = std::string_view::npos;
  for (auto s : seps) {
    // The earliest occurrence above position 0 of any separator.
    for (size_t p = title.find(s); p != std::string_view::npos; p = title.find(s, p + 1)) {
      // A separator at the very start would leave an empty head, so the search moves on to its
      // next occurrence.
      if (p == 0) continue;
      if (p < at) at = p;
      break;
    }
  }
  if (at == std::string_view::npos) return {};
  std::string head(base::trimSpace(title.substr(0, at)));
  if (base::runeCount(head) < 2) return {};
  return {head};
}

namespace tmdbmatch_detail {

// Scores one search (and, when it finds nothing and a year was given, the same search
// without the year) against the query and the year; the id of a convincing hit, else 0.
base::Result<int64_t> searchScored(const base::Context& ctx, meta::TMDB& tmdb, bool tv, const std::string& query,
                                   int year, const std::string& lang) {
  auto found = tmdb.searchPage(ctx, tv, query, year, lang, 1);
  if (!found) return base::fail(found.error());
  // The retry drops the year from the request only; scoring still uses it. An equal title in first
  // place but years off keeps 60 - 20 + 10 = 50 and passes, while a contained one gets 25 and does
  // not.
  if (found->empty() && year > 0) {
    found = tmdb.searchPage(ctx, tv, query, 0, lang, 1);
    if (!found) return base::fail(found.error());
  }
  auto [id, score] = bestCandidate(*found, query, year);
  if (id != 0 && score >= 40) return id;
  return int64_t(0);
}

}  // namespace tmdbmatch_detail

base::Result<int64_t> matchMovie(const base::Context& ctx, App& app, meta::TMDB& tmdb, const meta::Parsed& p) {
  if (p.tmdb > 0) return p.tmdb;
  if (!p.imdb.empty()) {
    // A failed lookup is no error: the match goes on by title.
    if (auto f = tmdb.find(ctx, p.imdb, "imdb_id"); f && f->first > 0) return f->first;
  }
  if (!p.title.empty()) {
    const std::string lang = mainLang(app);
    std::vector<std::string> candidates = {p.title};
    // The full title goes first, so the shortened one is searched only when the full one gave no
    // convincing hit.
    for (auto& s : shorterTitles(p.title)) candidates.push_back(std::move(s));
    for (const auto& c : candidates) {
      auto id = tmdbmatch_detail::searchScored(ctx, tmdb, false, c, static_cast<int>(p.year), lang);
      // A search error ends the match at once instead of moving on to the next candidate.
      if (!id) return id;
      if (*id != 0) return *id;
    }
  }
  return base::fail(errNoMatch());
}

base::Result<int64_t> matchSeries(const base::Context& ctx, App& app, meta::TMDB& tmdb, const meta::Parsed& p) {
  if (p.tmdb > 0) return p.tmdb;
  if (!p.imdb.empty()) {
    // The lookup yields a pair with the film id first and the series id second; a failed lookup or
    // one without a series falls through to the name.
    if (auto f = tmdb.find(ctx, p.imdb, "imdb_id"); f && f->second > 0) return f->second;
  }
  if (p.show.empty()) return base::fail(errNoMatch());

  // The library first: a series already imported costs no request.
  const std::string name = meta::normalize(p.show);
  // Counts library series whose name equals the parsed one. Without a show year, two or more are
  // ambiguous, so the library's answer is dropped and the TMDB search decides.
  int counted = 0;
  int64_t candidate = 0;
  for (db::Rows& r : db::rowsOf(*app.db,
                                "SELECT w.tmdb_id, w.original_title, COALESCE(w.year, 0) FROM search "
                                "JOIN works w ON w.id = search.rowid "
                                "WHERE search MATCH ? AND w.kind = 'series' AND w.tmdb_id IS NOT NULL "
                                "ORDER BY search.rank LIMIT 5",
                                ftsQuery(p.show))) {
    int64_t tmdbID = 0, year = 0;
    std::string original;
    if (!r.scan(tmdbID, original, year) || tmdbID <= 0) continue;
    // The full-text query matches word prefixes, so a hit may be a longer title; only an equal
    // normalized original title counts.
    if (meta::normalize(original) != name) continue;
    ++counted;
    if (candidate == 0 && (p.showYear == 0 || year == p.showYear)) candidate = tmdbID;
  }
  if (p.showYear == 0 && counted > 1) candidate = 0;
  if (candidate != 0) return candidate;

  auto id = tmdbmatch_detail::searchScored(ctx, tmdb, true, p.show, static_cast<int>(p.showYear),
                                           mainLang(app));
  if (!id) return id;
  if (*id != 0) return *id;
  return base::fail(errNoMatch());
}

FolderSeriesOf folderSeries(App& app, int64_t mediaId, int64_t sourceId, std::string_view relPath) {
  size_t slash = relPath.find('/');
  // A file directly in the source's root has no folder to share with others.
  if (slash == std::string_view::npos) return {};
  const std::string top(relPath.substr(0, slash));
  std::vector<int64_t> found;
  const std::string sql = std::string("SELECT COALESCE(") + kPlacedSeriesSQL +
                          ", m.series_hint) FROM media m "
                          "WHERE m.source_id = ? AND m.id <> ? AND m.rel_path > ? AND m.rel_path < ?";
  // '0' follows '/' in ASCII, so the range holds exactly the paths below the folder:
  // "Show/S01/a.mkv" is inside "Show/" to "Show0", "Show 2/a.mkv" is not. No wildcard in a folder
  // name needs escaping this way.
  for (db::Rows& r : db::rowsOf(*app.db, sql, sourceId, mediaId, top + "/", top + "0")) {
    std::optional<int64_t> series;
    if (!r.scan(series) || !series) continue;
    if (std::find(found.begin(), found.end(), *series) == found.end()) found.push_back(*series);
    // Two different series already make the folder ambiguous, so further rows cannot change the
    // result.
    if (found.size() == 2) break;
  }
  if (found.size() != 1) return {};
  std::optional<int64_t> tmdbID;
  if (!app.db->queryRow("SELECT tmdb_id FROM works WHERE id = ?", found[0]).scan(tmdbID)) return {};
  // A series without a TMDB id is still returned, with 0 in that place.
  return {found[0], tmdbID.value_or(0)};
}

}  // namespace brindel::server
