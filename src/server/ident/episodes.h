// Episodes: an episode file is identified by finding its series, reading which episode or
// episodes it holds in the numbering its series' files follow (numbering.h), and placing it
// on the slots of those episodes in the series' TMDB cut, or, identified by hand, in the cut
// and master chosen as the series' identification target. The episode rows come from TMDB a
// season at a time on first need (ensureEpisode) or are made bare for a series of one's own
// (ownEpisode).
//
// Threads: any task. Season imports of one series hold the key lock "tv:" + TMDB id, the
// episodes of an own series "own:" + title id, and the placements of one series' files
// "versions:" + series id (all the App's seriesLocks); TMDB is asked before any lock is taken.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "db/db.h"
#include "meta/parse.h"
#include "meta/tmdb.h"
#include "server/library/layouts.h"

namespace brindel::server {

class App;
struct IdentMedia;
struct IdentGrab;

// Whether the title is only an episode word and the number ("Episode 3", "第3話", "3").
bool numberedTitle(std::string_view title, int64_t number);

// The episode row of the series' TMDB cut, its season imported from TMDB when the episode is
// not known yet (its season row has no details_at, or the number is new); errNoSuchEpisode
// when TMDB's season lists no such number, or when the season is detailed and the number is
// below its highest.
base::Result<int64_t> ensureEpisode(const base::Context& ctx, App& app, meta::TMDB& tmdb, int64_t series,
                                    int64_t tmdbID, int64_t season, int64_t episode);
// Episodes of the season without any title get TMDB's name in the series' original language
// (when that is none of the metadata languages). Best effort.
void originalTitles(const base::Context& ctx, App& app, meta::TMDB& tmdb, int64_t series, int64_t tmdbID,
                    int64_t season);
// The episode of a series of one's own, made bare (meta_source 'manual') in its main cut.
base::Result<int64_t> ownEpisode(App& app, int64_t series, int64_t season, int64_t episode, std::string_view title);
// The episode of the series' seriesCut at those numbers; 0 when none.
int64_t episodeOf(App& app, int64_t series, int64_t season, int64_t episode);

// Where hand-identified files of the series go: its ident_cut when that is its cut, else its
// seriesCut; the master is ident_version when that is a master of the cut, else 0 (main).
struct IdentCutTarget {
  int64_t cut = 0;
  int64_t master = 0;
};
IdentCutTarget identTarget(db::Dbtx& tx, int64_t series);

// The slots of the record's episodes in the cut (a series' own cut): not_in_cut when its
// first episode is missing; a later missing one ends the list.
base::Result<std::vector<int64_t>> placeInCut(App& app, int64_t cut, int64_t master, const meta::Parsed& p);

// The aired episode a file holds first, and the further ones it holds.
struct FileEpisodes {
  int64_t season = 0;
  int64_t episode = 0;
  std::vector<std::pair<int64_t, int64_t>> further;
};
base::Result<FileEpisodes> fileEpisode(const base::Context& ctx, App& app, meta::TMDB* tmdb, const IdentMedia& m,
                                       meta::Parsed& p, int64_t series, int64_t tmdbID, int64_t own,
                                       const std::optional<IdentGrab>& grab, std::string_view tool,
                                       std::string_view order);

// The slots of the episodes in the series' seriesCut, in the master of the edition (the
// target master instead when there is no edition and one is given). When a further episode
// is one TMDB does not list, the file goes on its first episode alone.
base::Result<std::vector<int64_t>> placeEpisode(const base::Context& ctx, App& app, meta::TMDB* tmdb, int64_t series,
                                                int64_t tmdbID, int64_t season, int64_t episode, int64_t targetMaster,
                                                const std::vector<std::pair<int64_t, int64_t>>& further,
                                                std::string_view edition, std::string_view title);

// The identify job's episodes: the series (own, found on TMDB, or the folder's), the episodes
// and their slots. A final failure after the series was found leaves it as the file's hint.
base::Result<std::vector<int64_t>> identifyEpisode(const base::Context& ctx, App& app, meta::TMDB* tmdb,
                                                   const IdentMedia& m, int64_t ownSeries, int64_t notOf,
                                                   const std::optional<IdentGrab>& grab, const meta::Parsed& p,
                                                   std::string_view tool, std::string_view order);

// Of the given files of the series, those identification can place (before queueing them with
// a tool): into its seriesCut every one but a manual file without a number; into an own cut
// those whose numbers are an episode of that cut.
std::vector<int64_t> identifiable(App& app, int64_t series, const std::vector<int64_t>& media);

// Sets identification's seams for episodes and the labels of works in messages.
void installEpisodes(App& app);

}  // namespace brindel::server
