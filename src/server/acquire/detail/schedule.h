// The search schedule: for every searched target (a film, a season or an episode) how often
// it was searched since its last reset and from when it is due again, the waits growing while
// nothing is found, up to the setting tracking's search_days.
//
// Threads: any. Each write is one statement on the App's writer; a failed write is logged and
// leaves the target due.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <string_view>

#include "server/indexers/wanted.h"

namespace brindel::server {

class App;

// A target's row of tracking_searches: the title, its season and its episode (-1: none).
struct SearchKey {
  int64_t work = 0;
  int64_t season = -1;
  int64_t episode = -1;
  auto operator<=>(const SearchKey&) const = default;
};

SearchKey searchKeyOf(const Wanted& w);

// How a search of a target is recorded.
enum class SearchMode : int {
  kSearched = 0,  // one more try; due after the back-off step of the tries so far
  kAskedNow = 1,  // one more try; due after the first step (1 h), whatever the tries
  kReset = 2,     // every row of the title: tries 0, due now; no row is made
  kUpgrade = 3,   // the last search time only; a target never searched gets a due row
};

// The back-off: 1, 3, 12, 24, 72, 168 hours at min(tries, 5), never beyond search_days × 24 h
// and never below one day's cap (a search_days of 0 or less reads as 1).
int64_t backoffSeconds(int64_t tries, int searchDays);

// Records a search or a reset of the target w (its key: title, season or -1, episode or -1)
// at the App clock's now. Any other mode does nothing.
void scheduleSearch(App& app, int mode, const Wanted& w);

// The kept releases of a row's key that the last search of the target left fitting (no
// refusal, not unsure, not blocked, not an upgrade) and not taken, as SQL over the row
// `tracking_searches` stands for: a fitting release seen since its last search without a grab.
inline constexpr std::string_view kUntakenFit =
    "EXISTS (SELECT 1 FROM releases r WHERE r.work_id = tracking_searches.work_id AND "
    "r.season = tracking_searches.season AND r.episode = tracking_searches.episode AND "
    "r.seen_at >= tracking_searches.last_at AND r.refused = '[]' AND r.unsure = 0 AND r.reason <> 'upgrade' AND "
    "r.grab_id IS NULL AND NOT EXISTS (SELECT 1 FROM release_blocklist b WHERE b.key = r.guid OR "
    "(r.infohash <> '' AND b.key = r.infohash))) AND NOT EXISTS (SELECT 1 FROM releases t WHERE "
    "t.work_id = tracking_searches.work_id AND t.season = tracking_searches.season AND "
    "t.episode = tracking_searches.episode AND t.seen_at >= tracking_searches.last_at AND t.grab_id IS NOT NULL)";

// At start-up: every target whose last search found a release that fits and took none is due
// now. The search is recorded before its take; a stop between the two (a crash, a kill) would
// otherwise cost the target its whole back-off for a take that never happened. The number of
// targets made due.
int64_t dueUntaken(App& app);

// When each target with a row is due for its next search (App clock seconds).
std::map<SearchKey, int64_t> nextSearches(App& app);

}  // namespace brindel::server
