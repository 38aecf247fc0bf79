// The status log: sampling, the fold through the tiers, storing, reading and the start.
#include "server/admin/status_log.h"

#include <algorithm>
#include <map>

#include "base/json.h"
#include "base/jsonfields.h"
#include "db/cache.h"
#include "db/db.h"
#include "db/read.h"
#include "db/tx.h"
#include "server/admin/lifetime.h"
#include "server/core/app.h"
#include "server/core/loops.h"
#include "server/jobs/queue.h"
#include "server/jobs/runner.h"
#include "server/playback/bandwidth.h"
#include "server/playback/plays.h"

namespace brindel::server {

namespace {

// The newest samples held in memory; with one taken every 2 s they span about two minutes.
constexpr size_t kKeptSamples = 60;

int64_t nowOf(App& app) { return base::unixSeconds(app.clock->now()); }

db::Value upByText(const StatusPoint& p) {
  // A point without uploads per viewer stores null, which pointOf reads back as an empty map.
  if (p.upBy.empty()) return db::Value(nullptr);
  base::Json j = base::Json::object();
  for (const auto& [who, kbps] : p.upBy) j[who] = kbps;
  return db::Value(base::dumpJSON(j, false));
}

// One row: "INSERT OR REPLACE" (a sample) or "INSERT OR IGNORE" (the one-time fix).
base::Result<db::ExecResult> insertPoint(db::Dbtx& d, std::string_view insert, const StatusPoint& p) {
  return d.exec(std::string(insert) +
                    " INTO status_points (res, t, cpu, cpu_self, gpu, up, mem, mem_self, viewers, live, jobs, up_by) "
                    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                p.res, p.t, p.cpu, p.cpuSelf, p.gpu, p.up, int64_t(p.mem), int64_t(p.memSelf), p.viewers, p.live, p.jobs,
                upByText(p));
}

// Each tier's rows older than its span.
void expire(App& app) {
  int64_t now = nowOf(app);
  for (const auto& tier : kStatusTiers)
    db::bestEffort(app.db->exec("DELETE FROM status_points WHERE res = ? AND t < ?", tier.res, now - tier.span));
}

// The point of a row read by the column list of kColumns, with the tier's res.
constexpr const char* kColumns = "t, cpu, cpu_self, gpu, up, mem, mem_self, viewers, live, jobs, up_by";

// Reads by position, so the order here must match kColumns. The res is passed in because that list
// lacks it; statusTiersOnce appends it as column 11.
StatusPoint pointOf(db::Rows& r, int64_t res) {
  StatusPoint p;
  p.res = res;
  p.t = r.int64(0);
  p.cpu = r.real(1);
  p.cpuSelf = r.real(2);
  p.gpu = r.real(3);
  p.up = r.real(4);
  // Negative stored values become 0 first, since the cast to unsigned would make them huge.
  p.mem = uint64_t(std::max<int64_t>(0, r.int64(5)));
  p.memSelf = uint64_t(std::max<int64_t>(0, r.int64(6)));
  p.viewers = r.int64(7);
  p.live = r.int64(8);
  p.jobs = r.int64(9);
  if (!r.isNull(10) && !r.text(10).empty()) {
    // A text that does not decode leaves the point without per-viewer upload.
    auto j = base::parseJSON(r.text(10));
    if (j && j->is_object()) {
      std::map<std::string, double> by;
      bool ok = true;
      // One value that is not a number discards the whole map, so a partial one is never shown.
      for (auto it = j->begin(); it != j->end(); ++it) {
        if (!it->is_number()) {
          ok = false;
          break;
        }
        by[it.key()] = it->get<double>();
      }
      if (ok) p.upBy = std::move(by);
    }
  }
  return p;
}

// Closes a tier's pending bucket and hands the result to the next tier, which may close in turn.
// The new points gather in out, finer before coarser. The caller holds log.mu, as pend belongs to
// the log.
void fold(StatusLog& log, int depth, std::vector<StatusPoint>& out, std::vector<StatusPoint>& pend, int64_t t,
          int64_t res) {
  StatusPoint f = foldPoints(pend, t, res);
  pend.clear();
  out.push_back(f);
  into(log, depth + 1, out, f);
}

// The JSON answer leaves out the res and the upload per viewer.
constexpr base::Fields kStatusPoint{
    base::field("t", &StatusPoint::t),
    base::field("cpu", &StatusPoint::cpu),
    base::field("cpu_self", &StatusPoint::cpuSelf),
    base::field("gpu", &StatusPoint::gpu),
    base::field("up", &StatusPoint::up),
    base::field("mem", &StatusPoint::mem),
    base::field("mem_self", &StatusPoint::memSelf),
    base::field("viewers", &StatusPoint::viewers),
    base::field("live", &StatusPoint::live),
    base::field("jobs", &StatusPoint::jobs)};
}  // namespace

void to_json(base::Json& j, const StatusPoint& p) { kStatusPoint.write(j, p); }

std::shared_ptr<StatusLog> newStatusLog(App& app, sysstat::MeterOptions meter) {
  auto log = std::make_shared<StatusLog>();
  if (!meter.clock) meter.clock = app.clock;
  log->meter = sysstat::Meter::make(std::move(meter));
  log->started = app.clock->now();
  return log;
}

// A bucket is named by its end, and a time on the boundary belongs to the bucket it ends: with res
// 60, 61 gives 120 and 120 stays 120. Division truncates toward zero, which already rounds
// negative times up.
int64_t bucketEnd(int64_t t, int64_t res) {
  if (res <= 0 || t % res == 0) return t;
  return t > 0 ? (t / res + 1) * res : (t / res) * res;
}

// Rates become means weighted by each point's res, while memory and counts keep their peak. A cpu
// of 10 at res 60 and 40 at res 120 gives (600 + 4800) / 180 = 30.
StatusPoint foldPoints(const std::vector<StatusPoint>& points, int64_t t, int64_t res) {
  StatusPoint f;
  f.t = t;
  f.res = res;
  double w = 0, gw = 0, gsum = 0;
  std::map<std::string, double> by;
  for (const auto& p : points) {
    // A res below 1 weighs 1, so the total is above 0 whenever there is a point.
    double pw = double(std::max<int64_t>(1, p.res));
    w += pw;
    f.cpu += p.cpu * pw;
    f.cpuSelf += p.cpuSelf * pw;
    f.up += p.up * pw;
    for (const auto& [who, kbps] : p.upBy) by[who] += kbps * pw;
    // A negative gpu means no reading. Such points stay out of the gpu's own weight, and the
    // result is -1 when no point has one.
    if (p.gpu >= 0) {
      gsum += p.gpu * pw;
      gw += pw;
    }
    f.mem = std::max(f.mem, p.mem);
    f.memSelf = std::max(f.memSelf, p.memSelf);
    f.viewers = std::max(f.viewers, p.viewers);
    f.live = std::max(f.live, p.live);
    f.jobs = std::max(f.jobs, p.jobs);
  }
  if (w > 0) {
    f.cpu /= w;
    f.cpuSelf /= w;
    f.up /= w;
    // Divided by the full weight, so a viewer absent from a point counts as 0 there: 300 kbps in
    // one of three equal points gives 100.
    for (auto& [who, v] : by) v /= w;
  }
  f.upBy = std::move(by);
  f.gpu = gw > 0 ? gsum / gw : -1;
  return f;
}

// Adds a point to a tier's pending bucket and folds that bucket once it is complete. Past the last
// tier it does nothing, which ends the recursion with fold. The caller must hold log.mu.
void into(StatusLog& log, int depth, std::vector<StatusPoint>& out, StatusPoint p) {
  if (depth >= int(kStatusTiers.size())) return;
  int64_t r = kStatusTiers[size_t(depth)].res;
  auto& pend = log.spans[size_t(depth)];
  // p belongs to a later bucket: the pending one gets nothing more.
  if (!pend.empty() && bucketEnd(pend[0].t, r) != bucketEnd(p.t, r)) fold(log, depth, out, pend, bucketEnd(pend[0].t, r), r);
  // Copied because p is moved from on the next line.
  int64_t t = p.t;
  pend.push_back(std::move(p));
  // A point on the boundary completes its bucket at once: with r 60, t 120 folds now instead of
  // waiting for the next point.
  if (t % r == 0) fold(log, depth, out, pend, t, r);
}

void record(App& app, StatusPoint p) {
  auto& log = *app.status;
  std::vector<StatusPoint> fresh;
  {
    std::lock_guard lk(log.mu);
    log.raw.push_back(p);
    if (log.raw.size() > kKeptSamples) log.raw.erase(log.raw.begin(), log.raw.end() - kKeptSamples);
    fresh.push_back(p);
    // Starts at tier 1, since the sample itself is the point of tier 0 and already stands in
    // fresh.
    into(log, 1, fresh, p);
  }
  // The database work runs after the lock is released, so readers of the log do not wait for it.
  for (const auto& q : fresh) {
    if (q.res == 60) lifeMinute(app, q);
    db::bestEffort(insertPoint(*app.db, "INSERT OR REPLACE", q));
    // Tied to the 60 s points, so that old rows are not deleted at every sample.
    if (q.res == 60) expire(app);
  }
}

void sample(App& app) {
  auto& log = *app.status;
  sysstat::Reading rd = log.meter->read();
  StatusPoint p;
  p.t = nowOf(app);
  p.jobs = app.jobs ? int64_t(liveJobs(*app.jobs).size()) : 0;
  if (app.bw) {
    auto bw = app.bw->status();
    // A missing or non-numeric value leaves the point's default.
    if (auto u = bw.find("used_kbps"); u != bw.end() && u->is_number()) p.up = u->get<double>();
    if (auto by = bw.find("by_user"); by != bw.end() && by->is_object())
      for (auto it = by->begin(); it != by->end(); ++it)
        if (it->is_number() && it->get<double>() > 0) p.upBy[it.key()] = it->get<double>();
  }
  for (const auto& s : sessionsWithin(app, true))
    if (s->kind == "stream") ++p.viewers;
  p.live = log.liveCount ? log.liveCount() : 0;
  {
    // The total memory lives in the shared log rather than in the point, hence the lock.
    std::lock_guard lk(log.mu);
    log.memTotal = rd.memTotal;
  }
  p.cpu = rd.cpu;
  p.cpuSelf = rd.cpuSelf;
  p.gpu = rd.gpu;
  p.mem = rd.mem;
  p.memSelf = rd.memSelf;
  p.res = kStatusTiers[0].res;
  record(app, std::move(p));
}

// A row's t is its bucket's end, so from is exclusive and the upper limit is widened by res - 1 to
// take in the bucket holding to: with to 130 and res 60, the row at 180 is included.
std::vector<StatusPoint> level(App& app, int tier, int64_t from, int64_t to) {
  std::vector<StatusPoint> out;
  if (tier < 0 || tier >= int(kStatusTiers.size())) return out;
  int64_t res = kStatusTiers[size_t(tier)].res;
  std::string sql = std::string("SELECT ") + kColumns + " FROM status_points WHERE res = ? AND t > ? AND t <= ? ORDER BY t";
  for (db::Rows& r : db::rowsOf(*app.db, sql, res, from, to + res - 1)) out.push_back(pointOf(r, res));
  return out;
}

// Rebuilds the memory from the table after a start, so that open buckets do not lose what came
// before it. Each tier's pending points are those of the next finer tier since the current bucket
// began: at 130 with r 60, the ones after 120.
void resume(App& app) {
  auto& log = *app.status;
  int64_t now = nowOf(app);
  std::array<std::vector<StatusPoint>, 6> spans;
  for (size_t i = 1; i < kStatusTiers.size(); ++i) {
    int64_t r = kStatusTiers[i].res;
    spans[i] = level(app, int(i) - 1, bucketEnd(now, r) - r, now);
  }
  auto samples = level(app, 0, now - int64_t(kKeptSamples) * kStatusTiers[0].res, now);
  std::lock_guard lk(log.mu);
  log.spans = std::move(spans);
  // Stored samples go before those already in memory, so the trim drops the oldest.
  samples.insert(samples.end(), log.raw.begin(), log.raw.end());
  if (samples.size() > kKeptSamples) samples.erase(samples.begin(), samples.end() - kKeptSamples);
  log.raw = std::move(samples);
}

// Starts from the finest tier whose span still reaches shown, or the coarsest if none does, then
// fills both ends from the other tiers.
std::pair<std::vector<StatusPoint>, int64_t> history(App& app, int64_t from, int64_t to, int64_t shown, int64_t now,
                                                     int64_t bucket) {
  const int last = int(kStatusTiers.size()) - 1;
  int j = last;
  for (int i = 0; i <= last; ++i)
    if (shown >= now - kStatusTiers[size_t(i)].span) {
      j = i;
      break;
    }
  int64_t rj = kStatusTiers[size_t(j)].res;
  // Without a given bucket, the step is a multiple of the tier's res that gives about 1500 points
  // at most: seven days at res 60 give 7 × 60 = 420 s, or 1440 points.
  int64_t m = bucket > 0 ? bucket : rj * std::max<int64_t>(1, (to - from + rj * 1500 - 1) / (rj * 1500));

  auto points = level(app, j, from, to);
  // The coarser tiers end before the first finer point; the finer ones follow the last.
  for (int i = j + 1; i <= last; ++i) {
    // Takes off the res that level nearly adds back: with a first finer point at 600 and a res of
    // 300, level reads up to 599, so the two do not share a time.
    int64_t f = points.empty() ? to : points.front().t - kStatusTiers[size_t(i)].res;
    auto before = level(app, i, from, f);
    points.insert(points.begin(), before.begin(), before.end());
  }
  for (int k = j - 1; k >= 0; --k) {
    // The lower limit is exclusive, so the last point is not repeated; this brings in the time
    // whose coarser bucket is still open.
    int64_t o = points.empty() ? from : points.back().t;
    auto after = level(app, k, o, to);
    points.insert(points.end(), after.begin(), after.end());
  }
  if (m <= kStatusTiers[0].res) return {std::move(points), m};

  std::vector<StatusPoint> out;
  for (size_t i = 0; i < points.size();) {
    // The end is never before the point itself, so each group takes at least one point and the
    // loop advances.
    int64_t r = bucketEnd(points[i].t, m);
    std::vector<StatusPoint> group;
    int64_t res = m;
    for (; i < points.size() && points[i].t <= r; ++i) {
      // A point coarser than the step keeps its own res, so the answer does not claim a finer
      // measure than was stored.
      res = std::max(res, points[i].res);
      group.push_back(points[i]);
    }
    out.push_back(foldPoints(group, std::min(r, to), res));
  }
  return {std::move(out), m};
}

bool statusTiersOnce(App& app) {
  std::vector<StatusPoint> old;
  for (db::Rows& r : db::rowsOf(*app.db, std::string("SELECT ") + kColumns +
                                             ", res FROM status_points WHERE res IN (60, 600) ORDER BY t, res"))
    old.push_back(pointOf(r, r.int64(11)));
  std::vector<StatusPoint> folded;
  for (int64_t res : {int64_t(300), int64_t(1800), int64_t(7200)}) {
    std::map<int64_t, std::vector<StatusPoint>> all, sixty;
    for (const auto& p : old) {
      // A tier is built from finer rows only: the 600 s rows serve 1800 and 7200 but not 300.
      if (p.res >= res) continue;
      int64_t end = bucketEnd(p.t, res);
      all[end].push_back(p);
      if (p.res == 60) sixty[end].push_back(p);
    }
    for (const auto& [end, group] : all) {
      auto s = sixty.find(end);
      // The 60 s rows win where a bucket has some, because the 600 s rows may cover the same time
      // and would count it twice.
      folded.push_back(foldPoints(s != sixty.end() ? s->second : group, end, res));
    }
  }
  auto done = inTx(app, [&](db::Tx& tx) -> base::Result<void> {
    for (const auto& p : folded) {
      auto r = insertPoint(tx, "INSERT OR IGNORE", p);
      if (!r) return base::fail(r.error());
    }
    // Deleted in the same transaction as the inserts, so a failure keeps the old rows for another
    // attempt.
    if (auto r = tx.exec("DELETE FROM status_points WHERE res = 600"); !r) return base::fail(r.error());
    return {};
  });
  db::bestEffort(done);
  return bool(done);
}

void startStatus(App& app, std::function<int64_t()> liveCount) {
  // Request tasks may already read it (the Status page answers "starting" before).
  auto log = newStatusLog(app);
  // Set before the log is published, so no reader sees the member change.
  log->liveCount = std::move(liveCount);
  std::atomic_store(&app.status, std::move(log));
  timed("status", [&app] {
    // The tiers are converted before resume, which reads them, and sampling starts last.
    db::onceFor(*app.db, "status_tiers", "1", [&app] { return statusTiersOnce(app); });
    resume(app);
  });
  every(app, std::chrono::seconds(2), "status", [&app] { sample(app); });
}

}  // namespace brindel::server
