// The acquisition pass and the daily upkeep of the indexers: what runs the acquisitions by
// themselves once the server has started (docs/acquisition-pass.md).
//
// Threads: one pass at a time holds the acquisitions' passLock for its whole run; a pass that
// finds it taken sets passAgain and returns, and the running pass starts one more when it
// ends. Every outside call of a pass and of the upkeep works under the App's root context
// and the indexers' answer time, so a shutdown never waits long for one.
#pragma once

#include <cstddef>

namespace brindel::server {

class App;

// What one call of trackingRun did.
struct PassSummary {
  bool ran = false;        // it held passLock
  bool fed = false;        // it read the feeds
  size_t items = 0;        // feed items, one per release
  size_t toTitles = 0;     // of them, items whose names led to a wanted title
  size_t toUpgrades = 0;   // items whose names led to a library title open to upgrades
  int searches = 0;
  int taken = 0;
};

// The start step "acquisitions": the default quality profiles ensured, the grabs settled
// once in a counted task, and the loops "tracking" (a pass every 15 minutes) and "indexers"
// (the upkeep, every hour) started. Returns at once.
void trackingStart(App& app);

// One acquisition pass in the caller's task: the grabs settled, the indexers' latest releases
// read and routed to the targets and to the library's titles open to upgrades, the due
// searches made, the best acceptable releases taken. Returns at once while acquisitions are
// off or another pass runs (then that pass runs one more after it).
PassSummary trackingRun(App& app);

// Starts a pass in a task counted in the App's task group; returns at once.
void trackingSoon(App& app);

// One run of the loop "indexers": while acquisitions are on and 23 hours have passed since
// the last one (the setting "daily_tracking"), the indexers checked, stale releases pruned,
// the watch matches rechecked, the rules by taste run and the journal pruned.
void indexersUpkeep(App& app);

// Fills AcqSeams::trackingSoon.
void installPass(App& app);

}  // namespace brindel::server
