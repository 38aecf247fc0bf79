// The watch rules of the feeds: every release an acquisition pass read is taken as a film or
// a series, found on TMDB and judged by each enabled rule without a taste. Two caches keep
// the quarter-hourly passes from asking TMDB the same questions: watch_names (what a release
// title was found to be) and watch_judged (titles judged within the week).
//
// Threads: watchFeed runs inside the acquisition pass, which never runs twice at once; it
// meets the upkeep, the taste rules and the administration only in the database.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "meta/tmdb.h"
#include "release/parse.h"
#include "server/indexers/torznab.h"

namespace brindel::server {

class App;

// Judges the pass's feed items against the rules of the feeds (enabled, without a taste).
// Nothing without such a rule or without a TMDB client; a done context stops it between two
// items. Every TMDB failure only passes an item over.
void watchFeed(const base::Context& ctx, App& app, const std::vector<TorznabItem>& items);
// Whether an enabled rule judges the feeds' releases.
bool watchFeedRules(App& app);

// The kind a feed item is judged as: "series" when its release name marks seasons, episodes,
// absolute numbers or an air date, or when a category lies in the television range
// (5000–5999); "movie" otherwise.
std::string feedKind(const TorznabItem& item, const release::Release& rel);
// What release names were found to be (watch_names), read once for a call of watchFeed and
// written through: a key is "tv <normalised title> <year>" for a series, "<normalised title>
// <year>" for a film. Used by one task.
class WatchNames {
 public:
  explicit WatchNames(App& app);
  // The stored answer of a key when usable (a found id of any age, a 0 under 7 days old): the
  // id and true; else 0 and false.
  std::pair<int64_t, bool> find(const std::string& key) const;
  // Stores the answer (0: none found) with the time now; a failed write is logged.
  void store(const std::string& key, int64_t id);

 private:
  App& app_;
  int64_t now_ = 0;
  std::map<std::string, std::pair<int64_t, int64_t>, std::less<>> rows_;  // key → (id, at)
};
// The stored answer of one key, read from the table: WatchNames::find.
std::pair<int64_t, bool> watchName(App& app, std::string_view key);

// The TMDB id of the item's series (0: none found): the indexer's TMDB id, else TMDB's find by
// its IMDb id, else the stored or searched name (a single equal name wins; the answer, 0
// included, is stored).
int64_t watchSeries(const base::Context& ctx, WatchNames& names, meta::TMDB& tmdb, std::string_view lang,
                    const TorznabItem& item, const release::Release& rel);
// The same for a film, whose name search needs the release year: the first result of that
// year and an equal name.
int64_t watchFilm(const base::Context& ctx, WatchNames& names, meta::TMDB& tmdb, std::string_view lang,
                  const TorznabItem& item, const release::Release& rel);
// An IMDb id TMDB may be asked about: "tt" and seven or more digits.
bool validIMDb(std::string_view id);

// Fills the acquisitions' hooks of the watch rules: the feeds, the rules of the feeds and the
// daily upkeep.
void installWatch(App& app);

}  // namespace brindel::server
