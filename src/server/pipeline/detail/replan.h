// Re-planning when the profile a media follows changes. Its renditions are marked obsolete
// (markObsolete) and still play; an upgrade from Maintenance (upgradeMedia) works out, pass
// by pass, which stored renditions still fit the new plan (needsOf), renumbers and relabels
// those, deletes the others with their files and queues pass 0 in fill mode ("0+"), in which
// each pass makes only what is missing. Renditions of origin "external" or "offline" belong
// to other subsystems: they are never reused, relabelled or deleted here.
//
// Threads: every function may be called from any task. upgradeMedia checks for a pending
// normalize again inside its transaction, so that one queued meanwhile prevents the change;
// files go only after the commit.
#pragma once

#include <cstdint>
#include <set>
#include <utility>
#include <vector>

#include "base/error.h"
#include "ff/probe.h"
#include "norm/profile.h"

namespace brindel::server {

class App;
struct MediaRow;
struct StemRow;

// What pass n of the profile lacks among the rows (the media's renditions other than those
// of origin "external"): the ids of the rows that already give a part of it, and the pass of
// what is still to make (its video and audio rungs, and the extras and original flags when
// those are to make).
std::pair<std::set<int64_t>, norm::Pass> needsOf(App& app, const MediaRow& m, const norm::Profile& p, int pass,
                                                 const ff::Probe& probe, const std::vector<StemRow>& rows);

// upgradeMedia: server/pipeline/normalize.h.

// Recomputes the obsolete flags of every media that has renditions (best effort).
void markObsolete(App& app);

// Whether an encoder counts as hardware: the encoder table lists it with a family other than
// "software" (an encoder missing from the table is software).
bool hardwareEncoder(std::string_view name);

}  // namespace brindel::server
