// Places for conversion on the fly: each playback that converts video holds one, at most the
// setting live's `max` at once. A place is taken or renewed by liveTake (admission on
// conversion only, every converted video piece), kept through a pause by liveKeep (progress
// reports of a playback that has no other video), freed when silent for 45 s (at the next
// liveCount), given to a newcomer when it asked for no piece for 60 s and every place is
// taken, and deleted by endPlayer. Converted sound takes no place.
//
// The places live only in memory, in the App's LiveState (live/state.h), under the places
// lock. Times are the App clock's monotonic ones.
//
// Threads: every function may be called from any task. liveTake and liveRoom read the
// setting before taking the places lock; the places lock is never held while a run's lock
// (or either run registry's) is taken: endPlayer releases it before leavePlayer.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/json_fwd.h"
#include "http/mux.h"

namespace brindel::server {

class App;
struct LiveState;

// One place, kept per playback id.
struct LiveSession {
  base::MonoTime at;   // the last sign of life of the playback's conversion
  bool only = false;   // the playback has no video but the converted one; stays set
  base::MonoTime seg;  // the last converted piece asked for (or the admission on conversion only)
};

// The setting "live": JSON {"max", "hdr_refuse" (left out when false)}.
struct LiveSettings {
  int64_t max = 0;
  bool hdrRefuse = false;
  bool hdrAsIs() const { return !hdrRefuse; }
};
void to_json(base::Json& j, const LiveSettings& s);
// Sets only the members present.
void from_json(const base::Json& j, LiveSettings& s);

// The setting through the setting cache: missing or unreadable gives the zero record; a Max
// below 1 reads as 2.
LiveSettings liveSettings(App& app);

// Frees every place whose `at` is more than 45 s old (a debug line each) and answers how many
// remain. The caller holds the places lock (LiveState::placesMu).
int64_t liveCount(LiveState& st, base::MonoTime now);
// liveCount under the places lock, at the App clock's now.
int64_t liveCountNow(App& app);
// Of the playbacks given, those whose place was used within the last 45 s, and liveCount,
// both under one hold of the places lock.
std::pair<std::set<int64_t>, int64_t> livePlayers(App& app, const std::vector<int64_t>& playbacks);
// Whether some place asked for a converted piece within the last 60 s. Frees nothing.
bool liveConverting(App& app);
// Whether the playback could convert now: it holds a place, or one is free, or one is
// reclaimable (no piece for 60 s). Playback id 0 holds no place.
bool liveRoom(App& app, int64_t playback);
// Takes or renews the playback's place; false (with a debug line) when every place is held
// and none is reclaimable. A reclaimed place's former holder is not told.
bool liveTake(App& app, int64_t playback, bool only);
// Renews `at` of a place that depends on conversion only, while its `seg` is under 10 min old.
void liveKeep(App& app, int64_t playback);
// The playback is over: deletes its place, then leavePlayer.
void endPlayer(App& app, int64_t playback);
// Deletes the playback's video player entry and leaves every run that lists it.
void leavePlayer(App& app, int64_t playback);

// GET and PUT /api/admin/live.
void apiLive(App& app, http::Mux& mux);

}  // namespace brindel::server
