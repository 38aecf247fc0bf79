/*
 * Takes a media file from its parsed name to the slots of the episodes it holds. identifyEpisode
 * settles the series, fileEpisode turns the file's numbers into season and episode pairs, and
 * placeEpisode turns those into episode rows and then slots; files identified by hand into another
 * cut go through placeInCut instead, which uses the rows that cut already has. Rows are made on
 * demand, a season at a time from TMDB or singly for a series without a TMDB id. The paths share
 * the works table, where a season's details_at marks it as imported, and the App's key locks,
 * under which a lookup is repeated before rows are made.
 */
#include "server/ident/episodes.h"

#include <algorithm>
#include <map>

#include "base/text.h"
#include "base/unicode.h"
#include "console/console.h"
#include "db/cache.h"
#include "db/read.h"
#include "db/tx.h"
#include "lang/lang.h"
#include "server/core/app.h"
#include "server/ident/detail/episodemap.h"
#include "server/ident/showfiles.h"
#include "server/ident/films.h"
#include "server/ident/identify.h"
#include "server/ident/identstate.h"
#include "server/library/titlelabels.h"
#include "server/ident/metasettings.h"
#include "server/ident/detail/numbering.h"
#include "server/ident/detail/tmdbart.h"
#include "server/ident/tmdbimport.h"
#include "server/ident/detail/tmdbmatch.h"
#include "server/jobs/queue.h"
#include "server/library/hooks.h"
#include "server/library/mediaident.h"
#include "server/library/sources.h"
#include "server/library/titles.h"

namespace brindel::server {

namespace episodes_detail {

const console::Logger& episodesLog() {
  static const console::Logger l{"identify"};
  return l;
}

// The words that, with a number, make a placeholder title; the empty word is the number alone.
constexpr std::string_view kEpisodeWords[] = {
    "episode", "épisode", "episodio", "episódio", "épisodio", "folge", "aflevering", "afl.", "эпизод",
    "серия",   "odcinek", "avsnitt",  "jakso",    "epizód",   "epizoda", "bölüm",    "에피소드", "화",
    "회",      "話",      "话",       "集",       "ep.",      "ep",      "",
};

// The list is never empty: ownEpisode takes its front, and ensureEpisode treats its first language
// as the required one.
std::vector<std::string> metaLangs(App& app) {
  auto langs = metaSettings(app).langs;
  if (langs.empty()) langs.push_back("en");
  return langs;
}

// The episode row of the cut at those numbers whose season row has details_at; 0 when none.
int64_t knownRow(db::Dbtx& tx, int64_t cut, int64_t season, int64_t episode) {
  // A row under a season without details_at does not count, so an episode made bare still leads
  // ensureEpisode to import its season.
  int64_t id = 0;
  if (!tx.queryRow("SELECT e.id FROM works e JOIN works s ON s.id = e.parent_id "
                   "WHERE e.cut_id = ? AND e.kind = 'episode' AND e.season = ? AND e.episode = ? "
                   "AND s.kind = 'season' AND s.details_at IS NOT NULL ORDER BY e.id LIMIT 1",
                   cut, season, episode)
           .scan(id))
    return 0;
  return id;
}

// A season's or an episode's texts in one language; a text set by hand stays.
base::Result<void> upsertTexts(db::Tx& tx, int64_t work, std::string_view lang, std::string_view title,
                               std::string_view overview) {
  auto r = tx.exec(
      "INSERT INTO localized(work_id, lang, title, overview) VALUES (?, ?, ?, ?) "
      "ON CONFLICT(work_id, lang) DO UPDATE SET "
      "title = CASE WHEN title_by_hand THEN title ELSE excluded.title END, "
      "overview = CASE WHEN overview_by_hand THEN overview ELSE excluded.overview END",
      work, lang, title, overview);
  if (!r) return base::fail(r.error());
  return {};
}

// An absent number is stored as NULL, not 0. For a TMDB id this lets a later import see that the
// row has none yet and fill it in.
db::Value nullIfZero(int64_t v) { return v == 0 ? db::Value() : db::Value(v); }
db::Value nullIfEmpty(const std::string& v) { return v.empty() ? db::Value() : db::Value(v); }

// The season row of the cut, or none.
int64_t seasonRow(db::Dbtx& tx, int64_t cut, int64_t season) {
  int64_t id = 0;
  if (!tx.queryRow("SELECT id FROM works WHERE cut_id = ? AND kind = 'season' AND season = ? ORDER BY id LIMIT 1", cut,
                   season)
           .scan(id))
    return 0;
  return id;
}

// The season of a record: its own, 1 when it names none (a special stays in season 0).
int64_t recordSeason(const meta::Parsed& p) { return p.season == 0 && !p.special ? 1 : p.season; }

// The reading set on the series wins over the one from the adminReading seam; with neither, the
// empty string goes on to the mapping as the order.
std::string seriesReading(App& app, int64_t series) {
  std::string order;
  (void)app.db->queryRow("SELECT ep_order FROM works WHERE id = ?", series).scan(order);
  if (!order.empty()) return order;
  if (auto& f = identifyOf(app).seams.adminReading) return f(app, series);
  return "";
}

// In one transaction, the slots of the episodes in a master of the cut: the one given when
// there is no edition and one is given, else the edition's (cutVersion).
base::Result<std::vector<int64_t>> slotsIn(App& app, int64_t cut, int64_t master, std::string_view edition,
                                           const std::vector<int64_t>& episodes) {
  std::vector<int64_t> slots;
  auto w = inTx(app, [&](db::Tx& tx) -> base::Result<void> {
    // Starts from an empty list, so slots from an earlier run of this body cannot remain if the
    // transaction is run again.
    slots.clear();
    int64_t version = master;
    if (!edition.empty() || master == 0) {
      auto v = cutVersion(tx, cut, edition);
      if (!v) return base::fail(v.error());
      version = *v;
    }
    // The slots come out in the order of the episodes, and one failure fails the whole
    // transaction, so a file is not left with part of its slots made.
    for (int64_t e : episodes) {
      auto s = ensureSlot(tx, version, e);
      if (!s) return base::fail(s.error());
      slots.push_back(*s);
    }
    return {};
  });
  if (!w) return base::fail(w.error());
  return slots;
}

}  // namespace episodes_detail

// Removes the first occurrence of the number, strips separators from both ends and looks up what
// is left among the episode words. "第3話" becomes "第話", then "話", which matches; "Episode 13" asked
// with 3 leaves "episode 1", which does not.
bool numberedTitle(std::string_view title, int64_t number) {
  std::string t = base::lowerText(base::trimUnicodeSpace(title));
  const std::string n = std::to_string(number);
  const size_t at = t.find(n);
  if (at == std::string::npos) return false;
  t.erase(at, n.size());
  static constexpr std::string_view cut[] = {" ", ".", "#", ":", "-", "第"};
  // Stripping one separator can expose another, so passes go on until one changes nothing:
  // "Episode - 3" leaves "episode - ", the first pass takes the space and the dash, and the second
  // the space before them.
  for (bool again = true; again;) {
    again = false;
    for (auto c : cut) {
      if (t.starts_with(c)) {
        t.erase(0, c.size());
        again = true;
      }
      if (t.ends_with(c)) {
        t.erase(t.size() - c.size());
        again = true;
      }
    }
  }
  const std::string_view left = base::trimUnicodeSpace(t);
  return std::find(std::begin(episodes_detail::kEpisodeWords), std::end(episodes_detail::kEpisodeWords), left) !=
         std::end(episodes_detail::kEpisodeWords);
}

// Looks in the database first, then asks TMDB for the season in each metadata language, and writes
// the whole season in one transaction, not just the wanted episode. Artwork, original-language
// titles and layouts follow the commit because they need the row ids. A number the season turns
// out not to list is an error, yet the imported season stays.
base::Result<int64_t> ensureEpisode(const base::Context& ctx, App& app, meta::TMDB& tmdb, int64_t series,
                                    int64_t tmdbID, int64_t season, int64_t episode) {
  using namespace episodes_detail;
  const int64_t cut = tmdbCut(*app.db, series);
  if (cut == 0) return base::failf(base::ErrorKind::NotFound, "series {} has no TMDB cut", series);
  if (int64_t known = knownRow(*app.db, cut, season, episode)) return known;

  int64_t rows = 0, detailed = 0;
  std::optional<int64_t> highest;
  (void)app.db
      ->queryRow("SELECT COALESCE(SUM(e.episode = ?2), 0), MAX(e.episode), "
                 "EXISTS (SELECT 1 FROM works s WHERE s.cut_id = ?1 AND s.kind = 'season' AND s.season = ?3 "
                 "AND s.details_at IS NOT NULL) "
                 "FROM works e WHERE e.cut_id = ?1 AND e.kind = 'episode' AND e.season = ?3",
                 cut, episode, season)
      .scan(rows, highest, detailed);
  // A number missing below the season's last is refused from the rows only when the season
  // was imported whole; rows made without TMDB's details say nothing of the numbers between.
  if (rows == 0 && detailed && episode < highest.value_or(0)) return base::fail(errNoSuchEpisode());

  const auto langs = metaLangs(app);
  std::vector<std::pair<std::string, meta::Season>> answers;
  for (size_t i = 0; i < langs.size(); ++i) {
    auto s = tmdb.season(ctx, tmdbID, season, langs[i]);
    if (!s) {
      // The first language must answer, which also makes answers[0] the one the poster is taken
      // from. Another language that fails just leaves its texts out.
      if (i == 0) return base::fail(s.error());
      continue;
    }
    answers.emplace_back(langs[i], std::move(*s));
  }

  auto held = app.seriesLocks->lock("tv:" + std::to_string(tmdbID));
  // The requests ran without the lock, so another task may have imported this season meanwhile;
  // looking again under the lock avoids writing it twice.
  if (int64_t known = knownRow(*app.db, cut, season, episode)) return known;

  int64_t result = 0, seasonID = 0, inserted = 0;
  std::string poster;
  std::vector<std::pair<int64_t, std::string>> stills;
  auto w = inTx(app, [&](db::Tx& tx) -> base::Result<void> {
    // These results live outside the transaction body, so they are reset at its start; a repeated
    // run would otherwise count rows and collect stills twice.
    result = 0;
    inserted = 0;
    poster.clear();
    stills.clear();
    const int64_t now = db::now();
    // The season row may exist already without details, for instance from an earlier bare episode;
    // it is then filled in instead of doubled.
    seasonID = seasonRow(tx, cut, season);
    if (seasonID == 0) {
      auto ins = tx.exec(
          "INSERT INTO works(kind, parent_id, cut_id, season, created_at, updated_at) VALUES ('season', ?, ?, ?, ?, ?)",
          series, cut, season, now, now);
      if (!ins) return base::fail(ins.error());
      seasonID = ins->lastInsertId;
    }
    std::map<int64_t, int64_t> resolved;  // episode number → row
    for (size_t i = 0; i < answers.size(); ++i) {
      const auto& [tag, a] = answers[i];
      const std::string base = lang::base(tag);
      if (auto t = upsertTexts(tx, seasonID, base, a.name, a.overview); !t) return t;
      if (i == 0 && !a.poster_path.empty()) poster = a.poster_path;
      for (const auto& ep : a.episodes) {
        const int64_t number = ep.episode_number;
        int64_t row = 0;
        // The first answer that lists a number finds or makes its row. Later languages reuse that
        // row and add their texts, so stills and inserted rows are counted once.
        if (auto it = resolved.find(number); it != resolved.end()) {
          row = it->second;
        } else {
          std::optional<int64_t> had;
          // A row with the same TMDB id is preferred to one with the same numbers. If the answer
          // has id 900 as episode 5, a row with id 900 is taken before another row stored as
          // episode 5.
          auto found = tx.queryRow(
                             "SELECT id, tmdb_id FROM works WHERE cut_id = ?1 AND kind = 'episode' "
                             "AND ((?2 > 0 AND tmdb_id = ?2) OR (season = ?3 AND episode = ?4)) "
                             "ORDER BY (?2 > 0 AND tmdb_id IS ?2) DESC, id LIMIT 1",
                             cut, ep.id, season, number)
                           .scan(row, had);
          // Finding no row leads to an insert, but a failed query must stop here, or an episode
          // that exists could be inserted again.
          if (!found && !db::isNoRows(found.error())) return base::fail(found.error());
          if (found) {
            // A row matched by its numbers and lacking an id takes TMDB's; an id it already has is
            // left alone.
            if (!had && ep.id > 0)
              if (auto u = tx.exec("UPDATE works SET tmdb_id = ? WHERE id = ?", ep.id, row); !u)
                return base::fail(u.error());
          } else {
            const int year = meta::yearOf(ep.air_date);
            auto ins = tx.exec(
                "INSERT INTO works(kind, parent_id, cut_id, season, episode, tmdb_id, runtime, air_date, year, "
                "meta_source, created_at, updated_at) VALUES ('episode', ?, ?, ?, ?, ?, ?, ?, ?, 'tmdb', ?, ?)",
                seasonID, cut, season, number, nullIfZero(ep.id), nullIfZero(ep.runtime), nullIfEmpty(ep.air_date),
                year > 0 ? db::Value(int64_t{year}) : db::Value(), now, now);
            if (!ins) return base::fail(ins.error());
            row = ins->lastInsertId;
            ++inserted;
          }
          resolved[number] = row;
          if (!ep.still_path.empty()) stills.emplace_back(row, ep.still_path);
        }
        // A placeholder such as "Episode 3" is stored as an empty title, which is what
        // originalTitles looks for when it picks the episodes still in need of a name.
        const std::string title = numberedTitle(ep.name, number) ? "" : ep.name;
        if (auto t = upsertTexts(tx, row, base, title, ep.overview); !t) return t;
        if (number == episode) result = row;
      }
    }
    // Set in the same transaction as the episodes, so other readers do not see a season marked as
    // detailed while its rows are still missing.
    auto d = tx.exec("UPDATE works SET details_at = ?, updated_at = ? WHERE id = ?", now, now, seasonID);
    if (!d) return base::fail(d.error());
    return {};
  });
  if (!w) return base::fail(w.error());

  if (!poster.empty()) addArtwork(app, "work", seasonID, "poster", "", 0, tmdb.imageSource("original", poster));
  for (const auto& [row, still] : stills) addArtwork(app, "work", row, "still", "", 0, tmdb.imageSource("original", still));
  // Runs after the commit because it finds the untitled episodes by querying the rows just
  // written.
  if (result) originalTitles(ctx, app, tmdb, series, tmdbID, season);
  // Gives up the series lock before the layouts are stored.
  held();

  // The layouts' entries point at episode rows: new rows join the groups they are in.
  std::optional<int64_t> layoutsAt;
  (void)app.db->queryRow("SELECT layouts_at FROM works WHERE id = ?", series).scan(layoutsAt);
  // Runs when rows were added or when the series has no stored layouts yet. A failure is logged
  // and does not fail the episode, whose row is already committed.
  if (inserted > 0 || !layoutsAt)
    if (auto l = storeLayouts(ctx, app, tmdb, series, tmdbID); !l)
      episodesLog().warnf("Episode groups of series {} not stored: {}", series, l.error().message());

  // Checked last so that the import is kept: a later request for a missing number below the
  // season's highest can then be refused from the rows.
  if (!result) return base::fail(errNoSuchEpisode());
  return result;
}

void originalTitles(const base::Context& ctx, App& app, meta::TMDB& tmdb, int64_t series, int64_t tmdbID,
                    int64_t season) {
  using namespace episodes_detail;
  std::string original;
  (void)app.db->queryRow("SELECT original_lang FROM works WHERE id = ?", series).scan(original);
  if (original.empty()) return;
  const std::string base = lang::base(original);
  // Languages are compared by their base, so a regional variant of the original language among the
  // metadata languages is enough to skip the extra request.
  for (const auto& l : metaLangs(app))
    if (lang::base(l) == base) return;
  const int64_t cut = tmdbCut(*app.db, series);
  // Maps episode number to row id for episodes that have no non-empty title in any language; one
  // title in one language keeps an episode out.
  auto missing = db::queryMap<int64_t, int64_t>(
      *app.db,
      "SELECT e.episode, e.id FROM works e WHERE e.cut_id = ? AND e.kind = 'episode' AND e.season = ? "
      "AND e.episode IS NOT NULL AND NOT EXISTS (SELECT 1 FROM localized l WHERE l.work_id = e.id AND l.title <> '')",
      cut, season);
  if (missing.empty()) return;
  auto s = tmdb.season(ctx, tmdbID, season, original);
  if (!s) return;
  db::bestEffort(inTx(app, [&](db::Tx& tx) -> base::Result<void> {
    for (const auto& ep : s->episodes) {
      auto it = missing.find(ep.episode_number);
      if (it == missing.end() || ep.name.empty() || numberedTitle(ep.name, ep.episode_number)) continue;
      // Unlike upsertTexts, a title set by hand here also protects the overview beside it.
      auto r = tx.exec(
          "INSERT INTO localized(work_id, lang, title, overview) VALUES (?, ?, ?, ?) "
          "ON CONFLICT(work_id, lang) DO UPDATE SET "
          "title = CASE WHEN title_by_hand THEN title ELSE excluded.title END, "
          "overview = CASE WHEN title_by_hand OR overview_by_hand THEN overview ELSE excluded.overview END",
          it->second, base, ep.name, ep.overview);
      if (!r) return base::fail(r.error());
    }
    return {};
  }));
}

int64_t episodeOf(App& app, int64_t series, int64_t season, int64_t episode) {
  return cutEpisodeAt(*app.db, seriesCut(*app.db, series), season, episode);
}

// The title is used only when the row is made; an episode that already exists is returned with its
// texts unchanged.
base::Result<int64_t> ownEpisode(App& app, int64_t series, int64_t season, int64_t episode, std::string_view title) {
  auto held = app.seriesLocks->lock("own:" + std::to_string(series));
  // Looked up under the lock, so two files of the same new episode end up sharing one row.
  if (int64_t found = episodeOf(app, series, season, episode)) return found;
  int64_t id = 0;
  auto w = inTx(app, [&](db::Tx& tx) -> base::Result<void> {
    const int64_t cut = mainCut(tx, series);
    if (cut == 0) return base::failf(base::ErrorKind::NotFound, "series {} has no main cut", series);
    int64_t parent = episodes_detail::seasonRow(tx, cut, season);
    if (parent == 0) {
      auto s = cutSeason(tx, series, cut, season);
      if (!s) return base::fail(s.error());
      parent = *s;
    }
    const int64_t now = db::now();
    auto ins = tx.exec(
        "INSERT INTO works(kind, parent_id, cut_id, season, episode, meta_source, created_at, updated_at) "
        "VALUES ('episode', ?, ?, ?, ?, 'manual', ?, ?)",
        parent, cut, season, episode, now, now);
    if (!ins) return base::fail(ins.error());
    id = ins->lastInsertId;
    if (!title.empty()) {
      // The file's title is stored under the first metadata language, whatever language it is
      // really in.
      const std::string base = lang::base(episodes_detail::metaLangs(app).front());
      if (auto l = tx.exec("INSERT INTO localized(work_id, lang, title) VALUES (?, ?, ?)", id, base, title); !l)
        return base::fail(l.error());
    }
    return {};
  });
  if (!w) return base::fail(w.error());
  return id;
}

// Both stored ids are checked against their owner before use, and the cut must be settled first.
// If ident_cut 7 is no longer the series' cut and seriesCut gives 3, an ident_version that belongs
// to cut 7 fails the check against 3 and becomes 0.
IdentCutTarget identTarget(db::Dbtx& tx, int64_t series) {
  int64_t cut = 0, version = 0;
  (void)tx.queryRow("SELECT ident_cut, ident_version FROM works WHERE id = ?", series).scan(cut, version);
  int64_t owned = 0;
  if (cut == 0 || !tx.queryRow("SELECT 1 FROM cuts WHERE id = ? AND title_id = ?", cut, series).scan(owned))
    cut = seriesCut(tx, series);
  int64_t mastered = 0;
  if (version == 0 || !tx.queryRow("SELECT 1 FROM versions WHERE id = ? AND cut_id = ?", version, cut).scan(mastered))
    version = 0;
  return {cut, version};
}

base::Result<std::vector<int64_t>> placeInCut(App& app, int64_t cut, int64_t master, const meta::Parsed& p) {
  const int64_t season = episodes_detail::recordSeason(p);
  const int64_t first = p.episode > 0 ? p.episode : p.absolute;
  if (first <= 0) return base::fail(noNumber());
  std::vector<int64_t> episodes;
  // Episode 3 with end 5 tries 3, 4 and 5; an end of 0 leaves just 3. If 4 is missing from the cut
  // the list is 3 alone, even when 5 exists, so the slots cover an unbroken run.
  for (int64_t n = first; n <= std::max(first, p.episodeEnd); ++n) {
    const int64_t e = cutEpisodeAt(*app.db, cut, season, n);
    if (e == 0) {
      if (n == first) return base::fail(notInCut(season, n));
      break;
    }
    episodes.push_back(e);
  }
  return episodes_detail::slotsIn(app, cut, master, p.edition, episodes);
}

// Finds the numbers in stages: the series' own pattern, then a number after the show name, then
// the grabbed pack. The first two change p in place, and identifyEpisode goes on to use the
// changed record for the edition, the title and its error message.
base::Result<FileEpisodes> fileEpisode(const base::Context& ctx, App& app, meta::TMDB* tmdb, const IdentMedia& m,
                                       meta::Parsed& p, int64_t series, int64_t tmdbID, int64_t own,
                                       const std::optional<IdentGrab>& grab, std::string_view tool,
                                       std::string_view order) {
  std::string pattern;
  (void)app.db->queryRow("SELECT ep_pattern FROM works WHERE id = ?", series).scan(pattern);
  if (!pattern.empty())
    if (auto re = episodePattern(pattern)) readPattern(**re, m.relPath, p);
  if (p.episode == 0 && p.absolute == 0) p.absolute = afterShowName(app, series, p);

  // What the pack says about this file, as season and episode. It needs a grab and an installed
  // seam, and is not asked for a series of one's own.
  auto packed = [&]() -> std::optional<std::pair<int64_t, int64_t>> {
    auto& f = identifyOf(app).seams.inPack;
    if (own || !grab || !f) return std::nullopt;
    return f(app, *grab, m);
  };
  FileEpisodes out;
  // With no number in the name, the pack is the last source; the file then holds that one episode.
  if (p.episode == 0 && p.absolute == 0) {
    if (auto at = packed()) {
      out.season = at->first;
      out.episode = at->second;
      return out;
    }
    return base::fail(noNumber());
  }
  // A series of one's own has no other numbering to map to, so the record's numbers stand as they
  // are. An absolute number is used for the episode when there is no other, and is not widened
  // into a range.
  if (own) {
    out.season = episodes_detail::recordSeason(p);
    out.episode = p.episode > 0 ? p.episode : p.absolute;
    for (int64_t n = p.episode + 1; p.episode > 0 && n <= p.episodeEnd; ++n) out.further.emplace_back(out.season, n);
    return out;
  }
  // The order passed in wins, then the grab's numbering, then "aired". A run with a tool replaces
  // that choice with the series' own reading, even when the reading is empty.
  std::string ord = !order.empty() ? std::string(order) : grab && !grab->numbering.empty() ? grab->numbering : "aired";
  if (!tool.empty()) ord = episodes_detail::seriesReading(app, series);
  auto first = mapEpisodeOrderIn(ctx, app, tmdb, series, tmdbID, ord, p);
  if (!first) {
    // Numbers that do not map in this order may still be known from the pack; otherwise the
    // mapping's own error is returned.
    auto at = packed();
    if (!at) return base::fail(first.error());
    out.season = at->first;
    out.episode = at->second;
  } else {
    out.season = first->first;
    out.episode = first->second;
  }
  // A further number that does not map makes the file's range doubtful: it keeps its first.
  for (int64_t n = p.episode + 1; p.episode > 0 && n <= p.episodeEnd; ++n) {
    // Each further number is mapped as a single-episode record, hence the cleared end. For a file
    // holding 5 to 7 where 6 maps and 7 does not, the 6 is dropped again and the file keeps 5.
    meta::Parsed q = p;
    q.episode = n;
    q.episodeEnd = 0;
    auto next = mapEpisodeOrderIn(ctx, app, tmdb, series, tmdbID, ord, q);
    if (!next) {
      out.further.clear();
      break;
    }
    out.further.emplace_back(next->first, next->second);
  }
  return out;
}

base::Result<std::vector<int64_t>> placeEpisode(const base::Context& ctx, App& app, meta::TMDB* tmdb, int64_t series,
                                                int64_t tmdbID, int64_t season, int64_t episode, int64_t targetMaster,
                                                const std::vector<std::pair<int64_t, int64_t>>& further,
                                                std::string_view edition, std::string_view title) {
  base::Result<int64_t> first = base::fail(errNoSuchEpisode());
  if (tmdbID > 0) {
    // A missing key can be configured later, so this is an error to try again after six hours, not
    // a final one.
    if (!tmdb) return base::fail(errLater("TMDB key not configured", std::chrono::hours(6)));
    first = ensureEpisode(ctx, app, *tmdb, series, tmdbID, season, episode);
  } else {
    first = ownEpisode(app, series, season, episode, title);
  }
  if (!first) return base::fail(first.error());
  std::vector<int64_t> episodes{*first};
  // A further episode TMDB does not list puts the file on its first alone.
  for (const auto& [s, e] : further) {
    auto k = knownEpisode(ctx, app, tmdb, series, tmdbID, s, e);
    if (!k) {
      episodes.resize(1);
      break;
    }
    // Different numbers can lead to the same row, and the file should get one slot for it.
    if (std::find(episodes.begin(), episodes.end(), *k) == episodes.end()) episodes.push_back(*k);
  }

  // Taken after the episode rows exist, so this lock covers just the slots and is not held during
  // TMDB requests.
  auto held = app.seriesLocks->lock("versions:" + std::to_string(series));
  return episodes_detail::slotsIn(app, seriesCut(*app.db, series), targetMaster, edition, episodes);
}

base::Result<std::vector<int64_t>> identifyEpisode(const base::Context& ctx, App& app, meta::TMDB* tmdb,
                                                   const IdentMedia& m, int64_t ownSeries, int64_t notOf,
                                                   const std::optional<IdentGrab>& grab, const meta::Parsed& parsed,
                                                   std::string_view tool, std::string_view order) {
  // Works on a copy because fileEpisode rewrites the numbers of its record.
  meta::Parsed p = parsed;
  int64_t series = ownSeries, tmdbID = 0;
  if (!series) {
    if (!tmdb) return base::fail(errLater("TMDB key not configured", std::chrono::hours(6)));
    auto found = matchSeries(ctx, app, *tmdb, p);
    if (found) {
      tmdbID = *found;
    } else if (!found.error().is(errNoMatch())) {
      return base::fail(found.error());
    } else {
      auto fs = folderSeries(app, m.id, m.sourceID, m.relPath);
      // The folder's series helps only if it has a TMDB id to import from and is not the title
      // this file was ruled out of.
      if (fs.id && fs.tmdb > 0 && fs.id != notOf) {
        db::bestEffort(app.db->exec("UPDATE media SET series_hint = ? WHERE id = ?", fs.id, m.id));
        tmdbID = fs.tmdb;
      } else {
        return base::fail(!p.show.empty() ? noSeries(p.show) : noTitle());
      }
    }
    auto imported = importSeries(ctx, app, *tmdb, tmdbID, false);
    if (!imported) return base::fail(imported.error());
    series = *imported;
  }
  // Checked again after the import, since a match by name can also lead to the excluded title.
  if (series == notOf) return base::fail(notThisTitle());

  // A final failure notes the series on the file as its hint and, when no tool is at work, asks
  // for the series' reading. A failure that may pass leaves the file as it was.
  auto failed = [&](const base::Error& e) -> base::Result<std::vector<int64_t>> {
    if (identForGood(e)) {
      db::bestEffort(app.db->exec("UPDATE media SET series_hint = ? WHERE id = ?", series, m.id));
      if (auto& ask = identifyOf(app).seams.askReading; ask && tool.empty()) ask(app, series);
    }
    return base::fail(e);
  };

  int64_t targetMaster = 0;
  if (!tool.empty()) {
    const IdentCutTarget target = identTarget(*app.db, series);
    // A target other than the series' usual cut has numbers of its own, so the file's numbers are
    // looked up there directly, without order mapping or TMDB.
    if (target.cut != seriesCut(*app.db, series)) {
      auto slots = placeInCut(app, target.cut, target.master, p);
      if (!slots) return failed(slots.error());
      return slots;
    }
    targetMaster = target.master;
  }
  auto eps = fileEpisode(ctx, app, tmdb, m, p, series, tmdbID, ownSeries, grab, tool, order);
  if (!eps) return failed(eps.error());
  auto slots = placeEpisode(ctx, app, tmdb, series, tmdbID, eps->season, eps->episode, targetMaster, eps->further,
                            p.edition, p.title);
  // The message is built from the file's own numbers, which can differ from the mapped pair that
  // was not found.
  if (!slots) return failed(notOnTMDB(slots.error(), p.season, p.episode));
  return slots;
}

// Repeats the number reading of the real identification without placing anything. The result is in
// id order, not in the order given, and an id with no media row drops out.
std::vector<int64_t> identifiable(App& app, int64_t series, const std::vector<int64_t>& media) {
  const IdentCutTarget target = identTarget(*app.db, series);
  const bool main = target.cut == seriesCut(*app.db, series);
  std::string pattern;
  (void)app.db->queryRow("SELECT ep_pattern FROM works WHERE id = ?", series).scan(pattern);
  std::shared_ptr<const RE2> re;
  if (!pattern.empty())
    if (auto r = episodePattern(pattern)) re = *r;
  std::vector<int64_t> out;
  // The ids are bound as one JSON array, so the statement stays the same for a list of any length.
  for (db::Rows& r : db::rowsOf(*app.db,
                                "SELECT id, rel_path, COALESCE(parsed, ''), ident_state FROM media "
                                "WHERE id IN (SELECT value FROM json_each(?)) ORDER BY id",
                                db::jsonString(media))) {
    int64_t id = 0;
    std::string rel, parsed, state;
    if (!r.scan(id, rel, parsed, state)) continue;
    meta::Parsed p = parsed.empty() ? meta::parse(rel) : decodeParsed(parsed);
    // The pattern is applied as in fileEpisode, so a file counts as numbered here on the same
    // grounds.
    if (re) readPattern(*re, rel, p);
    const bool numbered = p.episode > 0 || p.absolute > 0;
    if (main) {
      // Files that are not manual pass even without a number, as fileEpisode may still find one
      // after the show name or in the pack.
      if (state != identState::manual || numbered) out.push_back(id);
      continue;
    }
    if (!numbered) continue;
    // Uses the season and first number as placeInCut does; later numbers of a range are not
    // checked, since their absence does not stop a placement.
    if (cutEpisodeAt(*app.db, target.cut, episodes_detail::recordSeason(p), p.episode > 0 ? p.episode : p.absolute))
      out.push_back(id);
  }
  return out;
}

}  // namespace brindel::server
