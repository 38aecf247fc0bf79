// The ages of titles: the table that turns a country's certification into an age, and the
// three derived columns every work carries so that the visibility rules never climb the title
// tree at query time: works.eff_age (the age that applies to the work itself), works.age_any
// (the lowest age at which some part of it may be seen) and works.audience copied down from
// its film or series. They are recomputed from works.age, cuts.min_age and the parent links
// in twelve steps in one transaction (writeAges): set-based updates for a few title trees at
// once (refreshAgesOf, or the ages loop behind scheduleAges), and for every work (refreshAges)
// one read of the works and the cuts, the steps worked out in memory and only the rows that
// change written.
//
// Threads: any task may call these. scheduleAges takes the ages mutex only around the pending
// set; recomputations write through the single writer, so two never interleave.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace brindel::server {

class App;

// Country code (two upper-case letters) → certification (upper case) → age in whole years.
const std::map<std::string, std::map<std::string, int>, std::less<>>& ratingAges();

// The age a certification means in a country: the country is upper-cased, the certification
// trimmed and upper-cased. None when the country or the certification is not in the table.
std::optional<int> ratingAge(std::string_view country, std::string_view certification);

// Recomputes eff_age, age_any and audience: over the trees of the given root titles (films,
// series, bonuses), or over every work when the list is empty. One transaction, one attempt;
// the first failing update rolls all of them back and is returned.
base::Result<void> writeAges(App& app, const std::vector<int64_t>& roots = {});
// writeAges over every work; logs "Ages not recomputed: <error>" on failure.
void refreshAges(App& app);
// Recomputes the trees of the given works now, on the caller's task: each season or episode
// climbs to its title (a bonus stays the bonus). Logs like refreshAges on failure.
void refreshAgesOf(App& app, const std::vector<int64_t>& works);

// Asks the ages loop to recompute these titles soon (every title for an empty list) and
// returns at once. Requests within the loop's 500 ms pause join one pass.
void scheduleAges(App& app, const std::vector<int64_t>& titles);
// Starts the loop that serves scheduleAges (counted in App::wg, ended with the root context).
// Each pass publishes the event "catalog" {"ages": true}, also after a failure.
void agesLoop(App& app);
// The passes the ages loop has run so far, and whether it now waits with no request pending.
int64_t agesPasses(App& app);
bool agesIdle(App& app);

// A count raised after every recomputation that committed: a list of titles with their ages
// or audiences read at one value is out of date once it moved. -1 without the ages state
// (nothing read under it can be kept).
int64_t agesRevision(App& app);

// Makes the ages state and hands scheduleAges to the subsystems that call it (the change
// hooks, the stores); identification's install takes ratingAge and refreshAgesOf.
void installAges(App& app);

}  // namespace brindel::server
