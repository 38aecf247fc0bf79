// Watch progress. Players report where they are every few seconds; each report is kept in
// memory and the positions are written in batches (every 20 s by the "progress" loop, at
// shutdown by Close, and at once in the reporting task when more than 500 wait). From
// consecutive reports of a pair (viewer, episode) the time spent watching is counted per
// viewer and local day and per viewer and file; a report at 92 % of the length marks the
// episode watched.
//
// Locks: the four buffers (last reports, pending positions, pending watch time, the watch
// time being written) live in the App's ProgressState under one mutex, the progress lock.
// No database call runs under it: a flush swaps the maps out under the lock and writes
// outside it, so reports keep landing while a write runs. Flushes take turns (a second one
// waits for the first), so positions reach the database in the order they were taken.
// See docs/progress.md.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "db/db.h"

namespace brindel::server {

class App;

// A report: where the viewer is in the episode's own time (across the parts of its copy),
// the episode's length, when it was reported and the file played (0: unknown).
struct ProgressVal {
  double position = 0;
  double duration = 0;
  base::SysTime at{};
  int64_t media = 0;
  bool operator==(const ProgressVal&) const = default;
};

// Notes one report. Positions and durations that are not finite or below 0 are refused
// (false) before they reach the buffers: a report is outside input. day is counted in the
// zone named by tz (an IANA name; empty or unknown: the server's local zone).
bool recordWatch(App& app, int64_t user, int64_t episode, int64_t media, std::string_view tz, double position,
                 double duration);

// Sets the viewer's pending position of the episode unless one as new or newer is pending
// (a position reached elsewhere, such as on a device that played offline); no watch time is
// counted. True when set.
bool notePosition(App& app, int64_t user, int64_t episode, const ProgressVal& v);

// Episode → the viewer's position: the pending one when there is one (or one a running
// flush is writing), else the stored row. Episodes with neither are absent.
std::map<int64_t, ProgressVal> progressesOf(App& app, int64_t user, const std::vector<int64_t>& episodes);

// Writes the viewer's pending positions now, in one attempt; positions it could not write
// wait for the next flush unless a newer report is pending. Watch time is not written here.
void flushProgressOf(App& app, int64_t user);

// Writes the pending play records, then every pending position and watch time: one
// transaction, and when that fails each entry alone. An entry refused because the database
// is busy waits for the next flush (unless a newer report for its pair is pending); any other
// failure drops it with the warning "A <time watched|position> not written: <error>".
void flushProgress(App& app);

// The stored row of (user, episode) and, at 92 % of a known duration, the watched marks of
// the episode and of its film or bonus. media 0 is stored as NULL.
base::Result<void> writeProgress(db::Dbtx& tx, int64_t user, int64_t episode, base::SysTime at, int64_t media,
                                 double position, double duration);
// Adds seconds to watch_days (user, day) and watch_media (user, media).
base::Result<void> writeWatched(db::Dbtx& tx, int64_t user, int64_t media, std::string_view day, double seconds);

// The viewer's watch time on the day ("YYYY-MM-DD") that is not stored yet: pending and
// being written.
double unwrittenWatch(App& app, int64_t user, std::string_view day);

// Drops the viewer's pending positions, pending watch time and last reports (its history
// is being deleted); a flush running meanwhile may still store what it took.
void forgetProgressOf(App& app, int64_t user);

// The local date "YYYY-MM-DD" of the time in the zone named by tz (empty or unknown: the
// server's local zone).
std::string localDay(base::SysTime t, std::string_view tz);

// The number of pending positions above which a report flushes at once (500); benchmarks
// raise it to measure one large flush.
void setFlushBound(App& app, size_t n);

// Makes the App's progress state (empty buffers).
void installProgress(App& app);

}  // namespace brindel::server
