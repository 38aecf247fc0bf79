// The speed model, the remaining time of running jobs and the simulations of the encode
// slots and of the preparation lanes.
#include "server/jobs/detail/speed.h"

#include <algorithm>
#include <array>

#include "db/db.h"
#include "db/read.h"
#include "norm/profile.h"
#include "server/core/app.h"
#include "server/core/memo.h"
#include "server/jobs/chunks.h"
#include "server/jobs/queue.h"
#include "server/core/encodings.h"

namespace brindel::server {

namespace jobs_speed {

// Rows over a pass's share of 30 still use up this limit: when the newest 300 done encodes are all
// of pass 0, no other pass gets a learned speed and estimate falls back on fallbackPassSpeed.
constexpr int64_t kLearnedEncodes = 300;  // the last done encodes read
constexpr int64_t kPerPass = 30;          // of which each pass counts at most this many
constexpr int64_t kShortJobs = 400;       // the last done jobs of the short kinds
constexpr int64_t kPrepareJobs = 50;      // the last done jobs per preparation kind
// Megapixels assumed while learning for a done encode whose media row is gone or has no size.
// Estimates use the model's pictureFactor there instead.
constexpr double kLearnUnknownPicture = 2.07;
constexpr double kOtherKindSeconds = 5;
constexpr double kDefaultDuration = 5400;
// Both thresholds must be met before remaining extrapolates from a run's own clock. A tiny gain as
// divisor would make the figure jump: 1 s spent on a gain of 0.001 would foretell about 1000 s.
constexpr double kClockMinGain = 0.02;
constexpr int64_t kClockMinSeconds = 20;
const base::Duration kAveragesKept = std::chrono::seconds(60);

// The preparation lanes of media played as they are: their kinds with the default speed (in
// seconds of media per second of work) and how many of their jobs run at once.
struct PrepKind {
  const char* kind;
  double speed;
};
struct PrepLane {
  std::vector<PrepKind> kinds;
  int atOnce;
};
const std::vector<PrepLane>& prepLanes() {
  static const std::vector<PrepLane> l = {
      {{{"direct", 300}}, 1},
      {{{"directextras", 60}, {"directthumbs", 120}, {"sttprep", 60}, {"scenes", 60}}, 1},
      {{{"levels", 60}}, 2},
  };
  return l;
}

// One item of the slot simulation: a queued encode (id above 0) or a foreseen pass (−1).
struct QueueItem {
  // Only ids above 0 get an entry in the starts of the estimate. A duration or pixel count of 0
  // means unknown, and SpeedModel::estimate then uses its averages.
  int64_t id = -1;
  int64_t pass = 0;
  int64_t priority = 0;
  double duration = 0;
  int64_t pixels = 0;
};

// The priority the pipeline gives a pass it queues.
int64_t passPriority(int64_t pass) { return 100 * pass + 100; }

// Queued encodes, the due ones first, each group by priority then id.
std::vector<QueueItem> queuedEncodes(App& a, int64_t now) {
  // The split matters only among equal priorities: estimateQueue sorts again by priority alone,
  // with a stable sort, so a job held back by not_before stays behind the due ones of its own
  // priority.
  std::vector<QueueItem> due, later;
  for (db::Rows& r : db::rowsOf(*a.db,
                                "SELECT j.id, j.arg, j.priority, j.not_before > ?, COALESCE(m.duration, 0), "
                                "COALESCE(m.width * m.height, 0) FROM jobs j LEFT JOIN media m ON m.id = j.ref "
                                "WHERE j.kind = 'normalize' AND j.state = 'queued' ORDER BY j.priority, j.id",
                                now)) {
    QueueItem it;
    std::string arg;
    bool waits = false;
    if (!r.scan(it.id, arg, it.priority, waits, it.duration, it.pixels)) continue;
    // An arg that gives no pass index counts as pass 0, here as in the other readers of arg.
    it.pass = passIndex(arg).value_or(0);
    (waits ? later : due).push_back(it);
  }
  due.insert(due.end(), later.begin(), later.end());
  return due;
}

// The passes still to come of every media with a pending encode: those after the highest
// pass among its queued and running jobs, up to its planned total.
std::vector<QueueItem> foreseenPasses(App& a) {
  struct Media {
    int64_t highest = 0;
    int64_t total = 0;
    double duration = 0;
    int64_t pixels = 0;
  };
  std::vector<int64_t> order;
  std::map<int64_t, Media> byID;
  for (db::Rows& r : db::rowsOf(*a.db,
                                "SELECT m.id, j.arg, m.passes_total, m.duration, m.width * m.height FROM jobs j "
                                "JOIN media m ON m.id = j.ref WHERE j.kind = 'normalize' AND j.state IN ('queued', 'running') "
                                "ORDER BY m.id, j.id")) {
    int64_t id = 0;
    std::string arg;
    Media m;
    if (!r.scan(id, arg, m.total, m.duration, m.pixels)) continue;
    int64_t pass = passIndex(arg).value_or(0);
    // The first row of a media inserts its totals; further rows of the same media only raise the
    // highest pass.
    auto [it, fresh] = byID.try_emplace(id, m);
    if (fresh) {
      order.push_back(id);
      it->second.highest = pass;
    } else {
      it->second.highest = std::max(it->second.highest, pass);
    }
  }
  std::vector<QueueItem> out;
  for (int64_t id : order) {
    const Media& m = byID[id];
    // With passes_total 3 and pass 0 as the highest pending, this adds passes 1 and 2 at
    // priorities 200 and 300. With pass 2 pending it adds nothing. Passes below the highest are
    // not looked for.
    for (int64_t p = m.highest + 1; p < m.total; ++p) out.push_back({-1, p, passPriority(p), m.duration, m.pixels});
  }
  return out;
}

}  // namespace jobs_speed

double megapixels(int64_t pixels, double unknown) {
  if (pixels <= 0) return unknown;
  return std::max(static_cast<double>(pixels) / 1e6, 0.1);
}

// Speeds are in seconds of video × megapixels per second of work, the unit learnSpeeds measures.
// At 0.83, an hour of video at 2 megapixels takes 3600 × 2 / 0.83, about 8700 s.
double fallbackPassSpeed(int64_t pass) {
  if (pass == 0) return 3.1;
  if (pass == 1) return 0.83;
  return 10;
}

// Gives the seconds a whole job takes, with no regard to progress. Kinds other than normalize take
// their mean time whatever the media; a missing mean, or one of 0, becomes 5 s.
double SpeedModel::estimate(std::string_view kind, int64_t pass, double duration, int64_t pixels) const {
  if (kind != "normalize") {
    auto it = kindSeconds.find(std::string(kind));
    return it != kindSeconds.end() && it->second > 0 ? it->second : jobs_speed::kOtherKindSeconds;
  }
  double m = megapixels(pixels, pictureFactor);
  double s = 0;
  if (auto it = passSpeeds.find(pass); it != passSpeeds.end()) s = it->second;
  // Covers a pass with no learned speed, and keeps the division below away from zero.
  if (s <= 0) s = fallbackPassSpeed(pass);
  return (duration > 0 ? duration : avgDuration) * m / s;
}

// Prefers the run's own pace, and before that is meaningful takes the unfinished share of the
// model's estimate. A run that went from 0.2 to 0.6 in 100 s has 100 × 0.4 / 0.4 = 100 s left.
// Only the gain since runFrom counts, because the time is counted from runAt. The clamp keeps a
// progress above 1 from giving negative time.
double SpeedModel::remaining(int64_t now, const Job& job, double p, double duration, int64_t pixels) const {
  p = std::clamp(p, 0.0, 1.0);
  if (job.runAt > 0 && p - job.runFrom >= jobs_speed::kClockMinGain && now - job.runAt >= jobs_speed::kClockMinSeconds)
    return static_cast<double>(now - job.runAt) * (1 - p) / (p - job.runFrom);
  return estimate(job.kind, passIndex(job.arg).value_or(0), duration, pixels) * (1 - p);
}

MediaAverage mediaAverages(App& a) {
  // The name must be the same as the one given to forgetKept below, or a failed read would stay
  // kept.
  auto got = keptFor<base::Result<MediaAverage>>(a, "media averages", jobs_speed::kAveragesKept,
                                                 [&a]() -> base::Result<MediaAverage> {
                                                   MediaAverage m;
                                                   auto r = a.db->queryRow(
                                                                     "SELECT AVG(duration), AVG(width * height) FROM media "
                                                                     "WHERE duration > 0")
                                                                .scan(m.duration, m.pixels);
                                                   if (!r) return std::unexpected(r.error());
                                                   return m;
                                                 });
  if (!*got) {
    // A failed read is not kept: the next feed asks again.
    db::readFailed(got->error(), std::source_location::current());
    forgetKept(a, {"media averages"});
    // Empty averages make the callers keep their default duration and picture size.
    return {};
  }
  return **got;
}

// Builds the model from finished jobs; whatever has no usable history keeps the model's own
// defaults or the fallbacks in estimate. A pass's speed is total content over total time, so long
// encodes weigh more: 1000 s in 500 s and 100 s in 200 s, both at 2 megapixels, give 2200 / 700 =
// 3.14, not the mean 2.5 of the two speeds.
SpeedModel learnSpeeds(App& a) {
  using namespace jobs_speed;
  SpeedModel m;

  struct Acc {
    double content = 0;  // seconds of video × megapixels
    double wall = 0;     // seconds spent
    int64_t rows = 0;
  };
  std::map<int64_t, Acc> passes;
  for (db::Rows& r : db::rowsOf(*a.db,
                                "SELECT j.arg, j.duration, j.finished_at - j.started_at, COALESCE(m.width * m.height, 0) "
                                "FROM jobs j LEFT JOIN media m ON m.id = j.ref WHERE j.kind = 'normalize' AND "
                                "j.state = 'done' AND j.duration > 0 AND j.finished_at > j.started_at "
                                "ORDER BY j.finished_at DESC, j.id DESC LIMIT ?",
                                kLearnedEncodes)) {
    std::string arg;
    double duration = 0;
    int64_t wall = 0, pixels = 0;
    if (!r.scan(arg, duration, wall, pixels)) continue;
    Acc& p = passes[passIndex(arg).value_or(0)];
    // Rows come newest first, so the ones kept are the pass's most recent, and an old speed fades
    // out as new encodes finish.
    if (p.rows >= kPerPass) continue;
    ++p.rows;
    p.content += duration * megapixels(pixels, kLearnUnknownPicture);
    p.wall += static_cast<double>(wall);
  }
  for (const auto& [pass, p] : passes)
    if (p.wall > 0) m.passSpeeds[pass] = p.content / p.wall;

  // The four kinds share one row limit, so a kind with no job among the newest 400 has no mean
  // here.
  std::map<std::string, std::pair<double, int64_t>> kinds;
  for (db::Rows& r : db::rowsOf(*a.db,
                                "SELECT kind, finished_at - started_at FROM jobs WHERE state = 'done' AND "
                                "kind IN ('probe', 'identify', 'qa', 'trash') AND started_at IS NOT NULL AND "
                                "finished_at >= started_at ORDER BY finished_at DESC, id DESC LIMIT ?",
                                kShortJobs)) {
    std::string kind;
    int64_t secs = 0;
    if (!r.scan(kind, secs)) continue;
    auto& k = kinds[kind];
    k.first += static_cast<double>(secs);
    ++k.second;
  }
  // An entry exists only once a row was read into it, so the count is at least 1.
  for (const auto& [kind, k] : kinds) m.kindSeconds[kind] = k.first / static_cast<double>(k.second);

  MediaAverage avg = mediaAverages(a);
  if (avg.duration && *avg.duration > 0) m.avgDuration = *avg.duration;
  if (avg.pixels && *avg.pixels > 0) m.pictureFactor = megapixels(static_cast<int64_t>(*avg.pixels), m.pictureFactor);

  // The pass count serves estimateQueue for media still being probed, whose own plan is not known
  // yet.
  if (auto p = resolveProfile(a, 0, "movie"); p)
    if (auto n = norm::passes(*p).size(); n > 0) m.passes = static_cast<int64_t>(n);
  return m;
}

// Simulates the encode slots: each number in slots is the second from now at which that slot is
// free. Running encodes fill them first, then each item goes to the slot free earliest. With slots
// at 100 and 40, items of 50 s and 30 s start at 40 and 90, and done is 120.
QueueEstimate estimateQueue(App& a, const SpeedModel& m, const std::vector<Activity>& running) {
  using namespace jobs_speed;
  QueueEstimate out;
  int64_t now = jobNow(a);
  std::vector<QueueItem> items = queuedEncodes(a, now);
  auto foreseen = foreseenPasses(a);
  items.insert(items.end(), foreseen.begin(), foreseen.end());
  // Each active probe stands for a media to come with a full set of passes, of average length and
  // picture size.
  int probes = activeJobs(a, "probe");
  for (int j = 0; j < probes; ++j)
    for (int64_t p = 0; p < m.passes; ++p) items.push_back({-1, p, passPriority(p), 0, 0});

  // More slots than encodes change nothing: the setting, however large, costs no more than the
  // encodes simulated.
  const size_t encodes = items.size() + static_cast<size_t>(std::count_if(running.begin(), running.end(), [](const Activity& e) {
                           return e.job.kind == "normalize" && e.media;
                         }));
  // At least one slot remains even with nothing to encode, since min_element and max_element are
  // dereferenced below; done is then 0. The clamp needs encodeSlots to give at least 1.
  std::vector<double> slots(std::clamp<size_t>(encodes, 1, static_cast<size_t>(encodeSlots(a))), 0.0);
  size_t k = 0;
  for (const Activity& e : running) {
    if (e.job.kind != "normalize" || !e.media) continue;
    double left = m.remaining(now, e.job, e.runProgress, e.media->duration, e.media->width * e.media->height);
    // More encodes may run than there are slots here; the index wraps, and with two slots the
    // third run's time is added to the first slot.
    slots[k++ % slots.size()] += left;
    if (e.job.arg == "0") out.playable = std::max(out.playable, left);
  }

  // The sort must be stable: equal priorities keep the order of insertion, which is due jobs,
  // waiting jobs, foreseen passes, then those of probes.
  std::stable_sort(items.begin(), items.end(),
                   [](const QueueItem& x, const QueueItem& y) { return x.priority < y.priority; });

  for (const QueueItem& it : items) {
    auto slot = std::min_element(slots.begin(), slots.end());
    // Read before the item's own time is added, so this is its start and not its end.
    if (it.id > 0) out.starts[it.id] = *slot;
    *slot += m.estimate("normalize", it.pass, it.duration, it.pixels);
    // The latest end of a pass 0 wins, so playable covers every media's first pass while later
    // passes count only in done.
    if (it.pass == 0) out.playable = std::max(out.playable, *slot);
  }
  out.done = *std::max_element(slots.begin(), slots.end());
  return out;
}

// Lanes work side by side, so done is the slowest lane's time, while the kinds within a lane add
// up. Running jobs count with their whole media length, and queued ones only when due.
PrepareEstimate prepareETA(App& a) {
  using namespace jobs_speed;
  PrepareEstimate out;
  MediaAverage avg = mediaAverages(a);
  double avgDuration = avg.duration && *avg.duration > 0 ? *avg.duration : kDefaultDuration;
  int64_t now = jobNow(a);

  // The media seconds waiting per kind (all, and for "direct" those not yet ready as they are).
  std::map<std::string, std::pair<double, double>> waiting;
  for (db::Rows& r : db::rowsOf(*a.db,
                                "SELECT j.kind, COALESCE(m.duration, 0), "
                                "NOT EXISTS (SELECT 1 FROM media_direct d WHERE d.media_id = j.ref) FROM jobs j "
                                "LEFT JOIN media m ON m.id = j.ref WHERE j.kind IN "
                                "('direct', 'directextras', 'directthumbs', 'sttprep', 'scenes', 'levels') AND "
                                "(j.state = 'running' OR (j.state = 'queued' AND j.not_before <= ?))",
                                now)) {
    std::string kind;
    double d = 0;
    bool notReady = false;
    if (!r.scan(kind, d, notReady)) continue;
    if (d <= 0) d = avgDuration;
    auto& w = waiting[kind];
    w.first += d;
    if (notReady) w.second += d;
  }

  for (const PrepLane& lane : prepLanes()) {
    double sum = 0;
    for (const PrepKind& k : lane.kinds) {
      auto it = waiting.find(k.kind);
      if (it == waiting.end() || it->second.first == 0) continue;
      double speed = k.speed;
      // The inner select limits the rows before they are summed; a limit beside the sums would act
      // on the single result row. Sums of 0, as when no job of the kind is done, keep the default
      // speed. Otherwise 6000 s of media done in 40 s give 150, and 3000 s waiting then take 20 s.
      double media = 0, secs = 0;
      (void)a.db->queryRow(
                   "SELECT COALESCE(SUM(d), 0), COALESCE(SUM(s), 0) FROM (SELECT m.duration AS d, "
                   "j.finished_at - j.started_at AS s FROM jobs j JOIN media m ON m.id = j.ref WHERE j.kind = ? AND "
                   "j.state = 'done' AND j.started_at > 0 AND j.finished_at > j.started_at AND m.duration > 0 "
                   "ORDER BY j.finished_at DESC, j.id DESC LIMIT ?)",
                   std::string(k.kind), kPrepareJobs)
          .scan(media, secs);
      if (secs > 0 && media > 0) speed = media / secs;
      sum += it->second.first / speed;
      // Only media without a media_direct row hold back playable; the other kinds add to done
      // alone.
      if (std::string_view(k.kind) == "direct") out.playable = it->second.second / speed;
    }
    // Dividing by atOnce assumes the work spreads evenly: 3600 s of media for levels at speed 60
    // is 60 s of work, or 30 s with two at once.
    out.done = std::max(out.done, sum / lane.atOnce);
  }
  return out;
}

// One model serves both the eta of each job and the queue, so the two agree. Jobs without media
// still get an eta from averages, but estimateQueue leaves such encodes out of its slots.
ActiveEstimate activeWithEstimates(App& a, MediaRefs& refs) {
  ActiveEstimate out;
  out.active = activityNow(a, refs);
  SpeedModel m = learnSpeeds(a);
  int64_t now = jobNow(a);
  for (Activity& e : out.active) {
    double d = e.media ? e.media->duration : 0;
    int64_t px = e.media ? e.media->width * e.media->height : 0;
    e.eta = m.remaining(now, e.job, e.runProgress, d, px);
  }
  out.queue = estimateQueue(a, m, out.active);
  return out;
}

}  // namespace brindel::server
