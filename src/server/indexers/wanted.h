// What the household wants from the indexers: a film, a series' season or one episode
// (Wanted), the same target with why and how it is searched (target), and the numbering a
// series is searched in (SeriesNumberings). The records are plain values; the functions read
// the title model through the reader pool and write nothing.
//
// Threads: any. The layouts come from the memo cache.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "server/indexers/measure.h"
#include "server/indexers/torznab.h"
#include "server/library/layouts.h"

namespace brindel::server {

class App;

// The same episode in another numbering: its part, its position and the layout's id.
struct AltName {
  int season = 0;
  int episode = 0;
  std::string order;
  bool operator==(const AltName&) const = default;
};

// One search target, passed by value.
struct Wanted {
  int64_t work = 0;
  std::string kind;                // "movie" or "series"
  int tmdb = 0;
  std::string imdb;
  std::vector<std::string> names;  // original, localized, alternative; trimmed, each once
  int year = 0;                    // always 0 for a series
  std::string original;            // the original language
  int minutes = 0;                 // the film's, the episode's or the season's average runtime
  int season = 0;                  // TMDB's numbering; 0 for a film
  int episode = 0;                 // 0 for a film and for a whole season
  int episodes = 0;                // how many episodes the season has
  std::string order;               // a pack's layout id when not TMDB's aired numbering
  int packSeason = 0;              // that layout's part, asked in place of season
  std::vector<int> only;           // the episodes a season target stands for; empty: all
  std::vector<AltName> alts;       // the same episode in other numberings
  std::vector<int> abs;            // its absolute numbers
  bool notAired = false;           // not searched under TMDB's aired numbering
  std::string searched;            // "aired" or a layout's id
  bool operator==(const Wanted&) const = default;
};

// A Wanted with why it is wanted and how it is searched.
struct Target {
  Wanted w;
  std::string reason;              // "new", "missing" or "upgrade"
  std::vector<Measured> copies;    // an upgrade's measured copies that play now
  CopyWants wants;                 // an upgrade's profile and original language
  std::vector<int> episodes;       // a season upgrade: each copy's episode
  std::vector<TorznabQuery> query; // queries of its own; empty: they follow from w
  bool routed = false;             // gets the releases of its season's lead target
};

// The title (a film or a series) at that season and episode; the API error 404 "no such
// title" for anything else, a missing row included.
base::Result<Wanted> wantedOf(App& app, int64_t title, int season, int episode);
// wantedOf(title, 0, 0) of each title in the order given, in three reads; a title that is
// neither a film nor a series (or gone) is left out.
std::vector<Wanted> wantedOfMany(App& app, const std::vector<int64_t>& titles);
// The same title at another season and episode: episode count and runtime from its TMDB cut.
Wanted wantedAt(App& app, int season, int episode, Wanted w);

// What wantedAt reads of the seasons of a series' TMDB cut, for the callers that place many
// targets of one series: per season, its episode rows with a TMDB id and their known
// runtimes, and each episode's runtime on its first row.
struct SeasonRuntimes {
  int64_t count = 0;  // rows with a TMDB id
  int64_t sum = 0;    // their known runtimes, added
  int64_t known = 0;  // how many of them are known
  std::map<int, std::optional<int64_t>> own;  // episode → the runtime of its first row
};
using CutRuntimes = std::map<int, SeasonRuntimes>;
// One read of the cut's seasons listed (every season above 0 when none is).
CutRuntimes runtimesOf(App& app, int64_t cut, const std::vector<int>& seasons = {});
// wantedAt from what runtimesOf read of the title's TMDB cut.
Wanted wantedAt(const CutRuntimes& facts, int season, int episode, Wanted w);

// A series' search numbering: the layout searched (none: TMDB's aired numbering), the
// absolute numbers of its TMDB cut's episodes above season 0, and the numbering's name.
struct SeriesNumberings {
  std::optional<Layout> layout;
  std::map<EpNum, int> abs;
  std::string numbering = "aired";  // the layout's id, else "aired"

  // Stamps an episode target with the numbering: Searched, Alts and NotAired, Abs.
  void name(Wanted& w) const;
};
// Never fails: anything unreadable leaves the aired numbering.
SeriesNumberings seriesNames(App& app, int64_t series);

}  // namespace brindel::server
