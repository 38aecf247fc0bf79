/*
 * Turns the season and episode numbers read from a file's path into the numbers of a series' cut.
 * mapEpisodeOrderIn fills a Numbering and calls episode, which follows the wanted order: a
 * layout's table, a plain count over the regular seasons, or the numbers as they stand. The count
 * needs a list of episodes, loaded on first use from the database or TMDB and kept in the
 * Numbering. Specials go to specialByTitle instead. One step earlier, episodePattern compiles a
 * pattern with {s} and {e}, and readPattern writes what it matches into the Parsed record, with
 * folderSeason as a source for the season.
 */
#include "server/ident/detail/numbering.h"

#include <algorithm>
#include <charconv>

#include "base/fspath.h"
#include "db/read.h"
#include "http/api.h"
#include "server/core/app.h"
#include "server/ident/identstate.h"
#include "server/ident/metasettings.h"
#include "server/ident/detail/titlematch.h"
#include "server/library/titles.h"

namespace brindel::server {

namespace numbering_detail {

// The pointer leads into the list, so it is valid only while the caller keeps the list alive, as
// episode does through layouts. Null means no layout has this id.
const Layout* layoutIn(const LayoutList& list, std::string_view id) {
  for (const auto& l : list)
    if (l.id == id) return &l;
  return nullptr;
}

std::string layoutName(const Layout& l) { return l.name.empty() ? l.id : l.name; }

// Leading zeros do no harm: "007" gives 7. Text without a leading number, or a number too large
// for int64_t, gives 0, because from_chars then leaves n alone.
int64_t digits(std::string_view s) {
  int64_t n = 0;
  std::from_chars(s.data(), s.data() + s.size(), n);
  return n;
}

}  // namespace numbering_detail

// The order of the tests matters: specials must be settled first, because the list behind absolute
// holds no season 0.
base::Result<EpNum> Numbering::episode(const base::Context& ctx, const meta::Parsed& p) {
  using namespace numbering_detail;
  const auto layouts = cutLayouts(*app, cut);
  const int season = static_cast<int>(p.season), ep = static_cast<int>(p.episode);
  if (p.special) {
    meta::Parsed q = p;
    // Only a table entry that stays in season 0 is taken over. One that points into a regular
    // season is ignored, and the number as read goes on to the title comparison.
    if (const Layout* l = layoutIn(*layouts, order); l && !l->from.empty())
      if (auto it = l->from.find({0, ep}); it != l->from.end() && it->second.first == 0) q.episode = it->second.second;
    return EpNum{0, static_cast<int>(specialByTitle(*app, series, q))};
  }
  std::string o = order;
  // Absolute 15 with episode 0 or 15 is a bare running number. Absolute 15 with episode 3 also
  // carries an episode number of its own, so it passes this branch.
  if (p.absolute > 0 && (p.episode == 0 || p.episode == p.absolute)) {
    if (const Layout* l = layoutIn(*layouts, o); l && !l->from.empty()) {
      if (auto at = l->nth(static_cast<int>(p.absolute))) return *at;
      return base::fail(noAbsolute(p.absolute, layoutName(*l)));
    }
    o = "absolute";
  }
  if (o == "dvd") {
    auto dvd = std::find_if(layouts->begin(), layouts->end(), [](const Layout& l) { return l.type == 3; });
    if (dvd == layouts->end()) return EpNum{season, ep};
    o = dvd->id;
  } else if (o.empty() || o == "aired") {
    if (season == 1) {
      // MAX over no rows is NULL, hence the optional: without stored episodes of season 1 there is
      // nothing to compare with, and the number stays as read.
      std::optional<int64_t> highest;
      (void)app->db
          ->queryRow("SELECT MAX(episode) FROM works WHERE cut_id = ? AND kind = 'episode' AND season = 1", cut)
          .scan(highest);
      // A season 1 number above the last stored episode is tried as a running count. If season 1
      // ends at 12 and season 2 follows, episode 15 becomes season 2 episode 3. When the count has
      // no match the number stays as read; other errors, such as a failed TMDB request, are passed
      // on.
      if (highest && *highest < p.episode) {
        auto a = absolute(ctx, p.episode);
        if (a) return a;
        if (!a.error().is(errNoMatch())) return a;
      }
    }
    return EpNum{season, ep};
  } else if (o == "absolute") {
    return absolute(ctx, p.absolute > 0 ? p.absolute : p.episode);
  }
  const Layout* l = layoutIn(*layouts, o);
  if (!l || l->from.empty()) return EpNum{season, ep};
  if (auto it = l->from.find({season, ep}); it != l->from.end()) return it->second;
  // For numbers the table lacks, a special stays as it is and season 1 is taken as a running
  // count. A later season cannot be such a count, so it is refused.
  if (season == 0) return EpNum{0, ep};
  if (season == 1) return absolute(ctx, p.episode);
  return base::fail(notInNumbering(season, ep, layoutName(*l)));
}

// n counts from 1 over the regular seasons. With seasons of 10 and 12 episodes, 13 is index 12 of
// the list, season 2 episode 3.
base::Result<EpNum> Numbering::absolute(const base::Context& ctx, int64_t n) {
  if (!list)
    if (auto l = loadEpisodes(ctx); !l) return base::fail(l.error());
  // The cut may hold only the seasons imported so far: beyond them TMDB's count decides.
  if (n > static_cast<int64_t>(list->size()) && !fromTMDB && tmdb && tmdbID > 0)
    if (auto l = loadFromTMDB(ctx); !l) return base::fail(l.error());
  if (n < 1 || n > static_cast<int64_t>(list->size())) return base::fail(noAbsolute(n, ""));
  return (*list)[static_cast<size_t>(n - 1)];
}

base::Result<void> Numbering::loadEpisodes(const base::Context& ctx) {
  std::vector<EpNum> rows;
  for (db::Rows& r : db::rowsOf(*app->db,
                                "SELECT season, episode FROM works WHERE cut_id = ? AND kind = 'episode' "
                                "AND season > 0 AND episode IS NOT NULL ORDER BY season, episode",
                                cut)) {
    EpNum e;
    if (r.scan(e.first, e.second)) rows.push_back(e);
  }
  // Rows with a season missing in between (only some seasons imported) would count wrong.
  bool gapless = !rows.empty();
  // The rows are sorted, so neighbours must share a season or be one apart. With two episodes of
  // season 1 followed by season 3, number 3 would wrongly land on season 3.
  for (size_t i = 1; i < rows.size() && gapless; ++i)
    if (rows[i].first != rows[i - 1].first && rows[i].first != rows[i - 1].first + 1) gapless = false;
  if (!rows.empty() && rows.front().first != 1) gapless = false;
  // Without a client or a TMDB id there is no better source, so the rows are used even with gaps.
  if (gapless || !tmdb || tmdbID <= 0) {
    list = std::move(rows);
    return {};
  }
  return loadFromTMDB(ctx);
}

// The list is replaced only after a successful answer, so a failure keeps the earlier one. Callers
// must have checked tmdb, which is used here without a test.
base::Result<void> Numbering::loadFromTMDB(const base::Context& ctx) {
  const MetaSettings settings = metaSettings(*app);
  auto d = tmdb->tv(ctx, tmdbID, settings.langs.empty() ? "en" : settings.langs.front(), settings.langs);
  if (!d) return base::fail(d.error());
  std::map<int64_t, int64_t> counts;
  int64_t last = 0;
  for (const auto& s : d->seasons)
    if (s.season_number > 0) {
      counts[s.season_number] = s.episode_count;
      last = std::max(last, s.season_number);
    }
  std::vector<EpNum> out;
  // For a season number TMDB skips, counts[s] inserts 0, so it adds no episodes and the count runs
  // on.
  for (int64_t s = 1; s <= last; ++s)
    for (int64_t e = 1; e <= counts[s]; ++e) out.emplace_back(static_cast<int>(s), static_cast<int>(e));
  list = std::move(out);
  // Keeps absolute from asking TMDB again for a number beyond its count as well.
  fromTMDB = true;
  return {};
}

// Each call has its own Numbering, so the loaded list is not shared between calls. tmdb may be
// null; then only the stored episodes are counted.
base::Result<EpNum> mapEpisodeOrderIn(const base::Context& ctx, App& app, meta::TMDB* tmdb, int64_t series,
                                      int64_t tmdbID, std::string_view order, const meta::Parsed& p) {
  Numbering n;
  n.tmdb = tmdb;
  n.app = &app;
  n.series = series;
  n.cut = tmdbCut(*app.db, series);
  n.tmdbID = tmdbID;
  n.order = std::string(order);
  return n.episode(ctx, p);
}

// The number read is kept unless another special's title fits clearly better. Without a title in
// the name, or without titles stored for that number, there is nothing to check it against.
int64_t specialByTitle(App& app, int64_t series, const meta::Parsed& p) {
  if (p.title.empty()) return p.episode;
  const auto titles = episodeTitleSet(app, seriesCut(*app.db, series));
  auto own = titles.find({0, static_cast<int>(p.episode)});
  if (own == titles.end() || own->second.empty()) return p.episode;

  TokenSet show;
  std::string original;
  (void)app.db->queryRow("SELECT original_title FROM works WHERE id = ?", series).scan(original);
  for (const auto& [t, n] : titleTokens(original)) show[t] += n;
  for (const auto& l : db::queryCol<std::string>(*app.db, "SELECT title FROM localized WHERE work_id = ?", series))
    for (const auto& [t, n] : titleTokens(l)) show[t] += n;
  auto words = [&](std::string_view text) {
    TokenSet s = titleTokens(text);
    // Words of the show's own titles would make every special look alike, so they are removed
    // whatever their count.
    for (const auto& [t, n] : show) s.erase(t);
    return s;
  };
  const TokenSet named = words(p.title);
  auto bestOf = [&](const std::vector<std::string>& list) {
    double best = 0;
    for (const auto& t : list) best = std::max(best, dice(named, words(t)));
    return best;
  };
  // The number's own special needs only 0.5 to stay, while another must score above 0.5 to replace
  // it. With 0.2 for its own and 0.5 for another, the number still stays.
  if (bestOf(own->second) >= 0.5) return p.episode;
  int64_t pick = p.episode;
  double top = 0.5;
  for (const auto& [at, list] : titles) {
    if (at.first != 0) continue;
    const double s = bestOf(list);
    if (s > top) {  // titles are in episode order, so the lower number keeps a tie
      top = s;
      pick = at.second;
    }
  }
  return pick;
}

// The pattern "Show {s}x{e}" becomes "(?i)Show[ ._-]+(?P<s>\d{1,3})x(?P<e>\d{1,4})". Everything
// but the placeholders, "*" and spaces is matched literally.
base::Result<std::shared_ptr<const RE2>> episodePattern(std::string_view pattern) {
  auto count = [&](std::string_view what) {
    size_t n = 0;
    for (size_t at = pattern.find(what); at != std::string_view::npos; at = pattern.find(what, at + what.size())) ++n;
    return n;
  };
  if (count("{e}") == 0) return base::fail(http::errStatus(400, "the pattern needs {e} where the episode number is"));
  if (count("{e}") > 1 || count("{s}") > 1) return base::fail(http::errStatus(400, "{s} and {e} can appear only once"));
  std::string re = "(?i)";
  for (size_t i = 0; i < pattern.size();) {
    std::string_view rest = pattern.substr(i);
    if (rest.starts_with("{s}")) {
      re += R"((?P<s>\d{1,3}))";
      i += 3;
    } else if (rest.starts_with("{e}")) {
      re += R"((?P<e>\d{1,4}))";
      i += 3;
    } else if (rest.front() == '*') {
      re += "(?s:.*?)";
      ++i;
    } else if (rest.front() == ' ') {
      while (i < pattern.size() && pattern[i] == ' ') ++i;
      re += "[ ._-]+";
    } else {
      // Starting one past i guarantees progress, also for a "{" that opens neither placeholder and
      // is then plain text.
      size_t end = i + 1;
      while (end < pattern.size() && pattern[end] != ' ' && pattern[end] != '*' && pattern[end] != '{') ++end;
      re += RE2::QuoteMeta(re2::StringPiece(pattern.data() + i, end - i));
      i = end;
    }
  }
  auto compiled = std::make_shared<const RE2>(re, RE2::Quiet);
  if (!compiled->ok()) return base::fail(http::errStatus(400, "the pattern does not compile: " + compiled->error()));
  return compiled;
}

// False leaves p untouched, since it is written only after a match.
bool readPattern(const RE2& re, std::string_view relPath, meta::Parsed& p) {
  static const RE2 rangeEnd(R"((?i)^\s*-\s*e?(\d{1,4})\b)");
  const int groups = re.NumberOfCapturingGroups();
  std::vector<re2::StringPiece> sub(static_cast<size_t>(groups) + 1);
  const re2::StringPiece text(relPath.data(), relPath.size());
  if (!re.Match(text, 0, text.size(), RE2::UNANCHORED, sub.data(), groups + 1)) return false;
  const auto& names = re.NamedCapturingGroups();
  int64_t season = -1, episode = 0, end = 0;
  if (auto it = names.find("e"); it != names.end() && sub[it->second].data()) {
    const auto& g = sub[it->second];
    episode = numbering_detail::digits(std::string_view(g.data(), g.size()));
    const size_t after = static_cast<size_t>(g.data() + g.size() - relPath.data());
    std::string last;
    // A range end must follow the episode number directly: "03-05" and "03 - e05" end at 5. In
    // "03-1080p" the \b fails before the "p", so a resolution is not taken for an end.
    if (RE2::PartialMatch(re2::StringPiece(relPath.data() + after, relPath.size() - after), rangeEnd, &last))
      end = numbering_detail::digits(last);
  }
  bool patternSeason = false;
  if (auto it = names.find("s"); it != names.end() && sub[it->second].data()) {
    season = numbering_detail::digits(std::string_view(sub[it->second].data(), sub[it->second].size()));
    patternSeason = true;
  }
  p.episode = episode;
  p.episodeEnd = end > episode ? end : 0;
  p.absolute = 0;
  // The season comes from {s}, else from the record, where special stands for season 0, else from
  // the folders. With a recorded season and no {s}, season stays -1 and the record's values are
  // left alone.
  const bool recordSeason = p.season != 0 || p.special;
  if (!patternSeason && !recordSeason) season = folderSeason(relPath);
  if (season >= 0) {
    p.season = season;
    p.special = season == 0;
  } else if (!recordSeason) {
    // Without any season the number is a running one. Absolute equal to episode is what leads
    // Numbering::episode into its absolute branch.
    p.absolute = episode;
    p.episodeEnd = 0;
  }
  return true;
}

int64_t folderSeason(std::string_view relPath) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i <= relPath.size(); ++i)
    if (i == relPath.size() || relPath[i] == '/' || relPath[i] == '\\') {
      parts.push_back(relPath.substr(start, i - start));
      start = i + 1;
    }
  if (parts.size() < 2) return -1;
  // Starts at the folder nearest the file and moves up, never asking the file name itself: for
  // "a/b/c.mkv" first b, then a. 0 is a valid answer, so only -1 means none.
  for (size_t i = parts.size() - 1; i-- > 0;)
    if (int s = meta::folderSeason(parts[i]); s >= 0) return s;
  return -1;
}

}  // namespace brindel::server
