// The status log: every 2 seconds a sample of the machine and the server (the system meter's
// figures, the upload to viewers, viewers, conversions on the fly, running jobs), the newest
// 60 kept in memory for the Status page, and every sample folded into coarser points of six
// tiers, from 2 seconds to 2 hours per point, each stored in status_points and kept for a span
// of its own (20 minutes to 64 days). Each completed one-minute point also goes to the
// lifetime counters (admin/lifetime.h). At start the log reloads, per tier, the stored finer
// points of the bucket it is filling, so that a short restart leaves no hole.
//
// Threads: sample runs in the loop "status" only. StatusLog::mu guards raw, spans and
// memTotal; it is never held during a database statement, lifeMinute, the meter's reading
// (which takes the meter's own lock) or the conversions' count (the places lock). level and
// history read only the database.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/json_fwd.h"
#include "sysstat/meter.h"

namespace brindel::server {

class App;

// One tier: seconds one point covers and seconds its points are kept. Each resolution is a
// whole multiple of the one before; tier 0 holds the samples themselves.
struct StatusTier {
  int64_t res;
  int64_t span;
};
inline constexpr std::array<StatusTier, 6> kStatusTiers = {{
    {2, 1200},        // 20 min
    {12, 7200},       // 2 h
    {60, 43200},      // 12 h
    {300, 172800},    // 2 days
    {1800, 1209600},  // 14 days
    {7200, 5529600},  // 64 days
}};

// One sample or one folded point.
struct StatusPoint {
  int64_t t = 0;  // end of the period covered, Unix seconds
  double cpu = 0, cpuSelf = 0;
  double gpu = -1;  // −1: not measured
  double up = 0;    // kb/s to all viewers
  std::map<std::string, double> upBy;  // kb/s per viewer label, only those above 0
  uint64_t mem = 0, memSelf = 0;
  int64_t viewers = 0, live = 0, jobs = 0;
  int64_t res = 0;  // seconds covered: the tier's resolution
};
// {t, cpu, cpu_self, gpu, up, mem, mem_self, viewers, live, jobs}.
void to_json(base::Json& j, const StatusPoint& p);

struct StatusLog {
  std::unique_ptr<sysstat::Meter> meter;
  base::SysTime started{};
  // The conversions on the fly holding a place, counted under the places lock (the room of
  // conversion on the fly sets it when the log is made); none counts 0.
  std::function<int64_t()> liveCount;

  std::mutex mu;
  uint64_t memTotal = 0;                // from the newest sample
  std::vector<StatusPoint> raw;         // the newest samples, at most 60, oldest first
  std::array<std::vector<StatusPoint>, 6> spans;  // tier i: tier i−1's points in i's open bucket
};

// A new log with a new meter (which takes its priming reading); started = the App clock's now.
std::shared_ptr<StatusLog> newStatusLog(App& app, sysstat::MeterOptions meter = {});

// Takes one sample and records it (the loop "status").
void sample(App& app);
// Keeps a sample, folds it through the tiers and stores every new point; each 60-second
// point goes to lifeMinute before it is stored and is followed by the deletions of every
// tier's expired rows. A failed statement is logged and the next one goes on.
void record(App& app, StatusPoint p);
// Folds p into tier `depth` and those above it, appending each completed point to out (a
// finer tier's point before the coarser one it completes). The caller holds log.mu.
void into(StatusLog& log, int depth, std::vector<StatusPoint>& out, StatusPoint p);
// One point at t covering res from a non-empty list: weighted means of cpu, cpuSelf, up and
// upBy, of gpu over the measured points only, maxima of the memory and the counts.
StatusPoint foldPoints(const std::vector<StatusPoint>& points, int64_t t, int64_t res);
// t rounded up to a whole multiple of res.
int64_t bucketEnd(int64_t t, int64_t res);
// The stored points of one tier with from < t ≤ to + res − 1, by t; none when the read fails.
std::vector<StatusPoint> level(App& app, int tier, int64_t from, int64_t to);
// Rebuilds the pending buckets and the samples of the last 2 minutes from the table.
void resume(App& app);
// The points of a range folded to buckets of the answer's length (bucket > 0: that length),
// and that length: the finest tier whose span reaches back to `shown`, the coarser tiers
// before its first point and the finer ones after its last.
std::pair<std::vector<StatusPoint>, int64_t> history(App& app, int64_t from, int64_t to, int64_t shown, int64_t now,
                                                     int64_t bucket);
// The one-time fix of a table holding the older tiers (60 s kept a day, 600 s kept a month):
// folds them into the tiers of 300, 1800 and 7200 s, then drops the 600-second rows; true when
// it committed. Run through onceFor under "status_tiers".
bool statusTiersOnce(App& app);

// The start of the log: newStatusLog kept as app.status, the timed step "status" (the fix,
// then resume) and the loop "status" every 2 s. The caller gives the conversions' count.
void startStatus(App& app, std::function<int64_t()> liveCount);

}  // namespace brindel::server
