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

// When each target with a row is due for its next search (App clock seconds).
std::map<SearchKey, int64_t> nextSearches(App& app);

}  // namespace brindel::server
