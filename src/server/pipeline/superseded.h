// Renditions a later pass encoded again: an earlier video rendition of the same profile,
// height, dynamic range and codec family is superseded by the later one, and its stem goes
// once nobody may be playing the media. A media with a live playback keeps it and waits in
// the pending set, which the invariants sweep tries again.
//
// Threads: every function may be called from any task. The pending set's mutex is held only
// to add, remove or copy; openNow takes only the sessions' lock; no file or row is deleted
// under either.
#pragma once

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "server/playback/stems.h"

namespace brindel::server {

class App;

// Which stems are superseded (superseded, codecFamily) is playback/stems.h's rule.

// The media kept with superseded stems because of a playback (PipelineState::superseded).
struct SupersededSet {
  std::mutex mu;
  std::set<int64_t> pending;  // under mu
};

// Whether a session of the media is live and was seen within the last 6 hours (by the App's
// clock).
bool openNow(App& app, int64_t media);
// Deletes the media's superseded stems (file, then row; failures logged) unless it is open
// now, in which case it joins the pending set.
void dropSuperseded(App& app, int64_t media);
// dropSuperseded for each media of the pending set (a copy taken under its mutex).
void dropPendingSuperseded(App& app);
// dropSuperseded for every media that has a source video stem and another of a higher pass
// with the same height, dynamic range and profile: what earlier runs left.
void dropAllSuperseded(App& app);
// The media of the pending set, in id order.
std::vector<int64_t> pendingSuperseded(App& app);

// For each stem in order: its row, its entries in the stem caches, its file, then its folder
// when that leaves it empty (a stored path outside its store is left on disk, with a
// warning). The first failed row deletion is returned at once: the stems before it are gone,
// the rest untouched. File and folder removals never fail it.
base::Result<void> deleteStems(App& app, const std::vector<StemRow>& stems);

}  // namespace brindel::server
