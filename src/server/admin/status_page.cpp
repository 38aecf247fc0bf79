// The Status page's live answer and history.
#include "server/admin/detail/status_page.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <future>
#include <limits>
#include <memory>
#include <thread>

#include "base/jsonfields.h"
#include "base/logowner.h"
#include "db/read.h"
#include "http/api.h"
#include "http/mux.h"
#include "norm/caps.h"
#include "server/admin/detail/dashboard.h"
#include "server/admin/detail/latest.h"
#include "server/admin/profiling.h"
#include "server/admin/routes.h"
#include "server/admin/seams.h"
#include "server/admin/status_log.h"
#include "server/core/app.h"
#include "server/core/banner.h"
#include "server/core/encodercaps.h"
#include "server/jobs/rows.h"
#include "server/jobs/runner.h"
#include "server/pipeline/media.h"
#include "server/playback/bandwidth.h"
#include "server/playback/incidents.h"
#include "server/playback/plays.h"
#include "server/web/http.h"

namespace brindel::server {

namespace {

// The span of the coarsest tier: the oldest history kept.
constexpr int64_t kOldest = 5529600;
// The most points or finished-job buckets one answer holds: a smaller bucket asked for grows.
constexpr int64_t kMostPoints = 1500;
// The finished-job buckets to choose from, and how many the chosen one gives at most.
constexpr int64_t kDoneLadder[] = {60, 120, 300, 600, 900, 1800, 3600, 7200, 10800, 21600, 43200, 86400};
constexpr int64_t kDoneMost = 120;

// A bucket asked for, made sound for a range of that length: at least range / kMostPoints
// (rounded up), at most the oldest span, so that time + bucket always fits.
int64_t boundedBucket(int64_t asked, int64_t range) {
  // Zero or less means that no length was asked for; 0 is handed on, and the caller's own choice
  // of length applies.
  if (asked <= 0) return 0;
  // A division rounded up: a day asked for in 10-second buckets gives (86400 + 1499) / 1500 = 58,
  // so the answer uses 58 seconds. A negative range counts as empty.
  const int64_t least = (std::max<int64_t>(range, 0) + kMostPoints - 1) / kMostPoints;
  // An empty range makes least 0, so the floor of 1 keeps later divisions by the bucket from
  // dividing by zero.
  return std::clamp(asked, std::max<int64_t>(least, 1), kOldest);
}

// Loaded atomically because the pointer can be stored while requests are being served. The copy
// keeps the log alive for as long as the caller holds it; a null one makes both statusNow and
// statusHistory answer 503.
std::shared_ptr<StatusLog> logOf(App& app) { return std::atomic_load(&app.status); }

std::string hostName() {
  // The buffer starts zeroed and its last byte is kept out of the call, so a name cut to fit still
  // ends in a zero byte.
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

// Settled when the binary is built, so it names the target of the build: a 32-bit x86 build on a
// 64-bit machine still answers 386.
constexpr const char* buildArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#else
  return "unknown";
#endif
}

// Whether a working encoder of the machine belongs to a hardware family.
bool hasHardware(App& app) {
  // Without a capability result the answer is false, the same as for a machine with no hardware
  // encoder. Below, an encoder name that the norm table doesn't know is passed over.
  auto c = caps(app);
  if (!c) return false;
  for (const auto& [name, works] : c->encoders) {
    if (!works) continue;
    if (const norm::Encoder* e = norm::encoderByName(name); e && norm::isHardware(e->family)) return true;
  }
  return false;
}

}  // namespace

// Rounds to one decimal, halves away from zero: 12.34 becomes 12.3. The gpu mark −1 comes through
// unchanged, so "not measured" stays recognisable.
double round1(double x) { return std::round(x * 10) / 10; }

namespace {
constexpr base::Fields kViewerUp{
    base::field("who", &ViewerUp::who),
    base::field("values", &ViewerUp::values)};
}  // namespace

void to_json(base::Json& j, const ViewerUp& v) { kViewerUp.write(j, v); }

// Ranks the viewers by what they received over the whole range, gives the first six a series each
// and adds the others into a seventh. Every series has one value per point, in the order of
// points, so index k matches entry k of "t" in the answer.
std::vector<ViewerUp> upByViewer(const std::vector<StatusPoint>& points) {
  std::map<std::string, double> total;
  for (const auto& p : points) {
    // A rate counts for as long as its point lasts: 100 kb/s over a 60-second point weighs 6000,
    // over a 2-second sample 200. Without this the fine points at the end of a range would
    // outweigh the coarse ones.
    const double weight = p.res < 1 ? 1 : double(p.res);
    for (const auto& [who, kbps] : p.upBy) total[who] += kbps * weight;
  }
  std::vector<std::pair<std::string, double>> order(total.begin(), total.end());
  // The map hands the labels over in name order and the stable sort keeps that order for equal
  // totals, so ties don't swap places between two answers.
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<ViewerUp> out;
  std::map<std::string, size_t> series;
  for (size_t i = 0; i < order.size(); ++i) {
    if (i < 6) {
      series[order[i].first] = i;
      out.push_back({order[i].first, {}});
    } else {
      if (i == 6) out.push_back({"", {}});
      series[order[i].first] = 6;
    }
  }
  for (auto& s : out) s.values.assign(points.size(), 0);
  // Each label here was also met while totalling, so the lookup in series finds an entry and
  // doesn't add a wrong one at 0.
  for (size_t k = 0; k < points.size(); ++k)
    for (const auto& [who, kbps] : points[k].upBy) out[series[who]].values[k] += kbps;
  // Rounded only after adding: three small viewers of 0.04 in the shared series show as 0.1, where
  // rounding each first would give 0.
  for (auto& s : out)
    for (double& v : s.values) v = round1(v);
  return out;
}

FinishedJobs statusFinished(App& app, int64_t from, int64_t to, int64_t offset, int64_t bucket) {
  FinishedJobs f;
  const int64_t range = to - from;
  int64_t c = boundedBucket(bucket, range);
  if (c == 0) {
    c = 86400;
    // The finest length whose whole-number quotient fits wins: for a day, 600 gives 144 and is too
    // many, 900 gives 96 and is taken. A range too long for the whole ladder keeps 86400.
    for (int64_t b : kDoneLadder)
      if (range / b <= kDoneMost) {
        c = b;
        break;
      }
  }
  f.bucket = c;
  // Moves the start back to a bucket boundary counted from offset. With c = 3600, offset 0 and
  // from = 1000000 it is 277 * 3600 = 997200, and the jobs between that start and from are counted
  // too, so the first bucket is whole.
  f.start = offset + c * ((from - offset) / c);
  // Rounded up, so a last bucket cut short by to still gets its place; a to before the start gives
  // 0 buckets.
  const int64_t n = std::max<int64_t>(0, (to - f.start + c - 1) / c);
  // The split lies on a bucket boundary, so no bucket is shared by two readers. With one bucket
  // the first half is empty and returns without a query.
  f.done.assign(size_t(n), {0, 0});
  // The finished jobs are counted into their buckets here, as the index of the state and the
  // time gives them (a grouping in SQL sorted them all first, four times the scan): each state
  // and each half of the range on a reader of its own, the counts summed.
  const int64_t half = f.start + c * (n / 2);
  // The order of the parts matters to the summing below: both halves of "done" come first, then
  // both halves of "failed".
  std::vector<std::future<std::vector<int64_t>>> parts;
  for (const char* state : {"done", "failed"})
    for (auto [lo, hi] : {std::pair{f.start, half}, std::pair{half, to}})
      parts.push_back(std::async(std::launch::async, base::carried([&app, state, lo, hi, start = f.start, c, n] {
        std::vector<int64_t> counts(size_t(n), 0);
        if (lo >= hi) return counts;
        for (db::Rows& r : db::rowsOf(*app.db, "SELECT finished_at FROM jobs WHERE state = ? AND finished_at >= ? AND finished_at < ?",
                                      state, lo, hi)) {
          const int64_t b = (r.int64(0) - start) / c;
          if (b >= 0 && b < n) ++counts[size_t(b)];
        }
        return counts;
      })));
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::vector<int64_t> counts = parts[i].get();
    for (size_t b = 0; b < counts.size(); ++b) (i < 2 ? f.done[b].first : f.done[b].second) += counts[b];
  }
  return f;
}

base::Result<base::Json> statusHistory(App& app, const HistoryAsk& ask, int64_t now) {
  if (!logOf(app)) return base::fail(http::errStatus(503, "starting"));
  const int64_t to = ask.to > 0 && ask.to <= now ? ask.to : now;
  int64_t from = ask.from;
  // With to = 1000000, a from of −3600 becomes 996400. Anything reaching further back than to
  // itself lands on 0, which the next line turns into the last hour.
  if (from < 0) from = to + std::max(from, -to);  // counted back from to; never below 0
  // A range under a minute is accepted only together with a bucket; otherwise it too becomes the
  // hour before to.
  if (from < 1 || from > to || (to - from < 60 && ask.bucket <= 0)) from = to - 3600;
  from = std::max(from, now - kOldest);
  // When to is older than the oldest history, from has just been moved past it; the upper bound
  // takes the larger of the two because std::clamp needs its bounds in order.
  const int64_t shown = std::clamp(ask.shown, from, std::max(from, to));
  const int64_t bucket = boundedBucket(ask.bucket, to - from);
  auto [points, used] = history(app, from, to, shown, now, bucket);

  base::Json out = base::Json::object();
  out["from"] = from;
  out["to"] = to;
  out["bucket"] = used;
  // Series of no point are null, except t, span and up_by.
  auto series = [&](auto get) {
    base::Json a = base::Json::array();
    for (const auto& p : points) a.push_back(get(p));
    return points.empty() ? base::Json() : a;
  };
  base::Json t = base::Json::array(), span = base::Json::array();
  for (const auto& p : points) {
    t.push_back(p.t);
    span.push_back(p.res);
  }
  out["t"] = std::move(t);
  out["span"] = std::move(span);
  out["cpu"] = series([](const StatusPoint& p) { return round1(p.cpu); });
  out["cpu_self"] = series([](const StatusPoint& p) { return round1(p.cpuSelf); });
  out["gpu"] = series([](const StatusPoint& p) { return round1(p.gpu); });
  out["up"] = series([](const StatusPoint& p) { return round1(p.up); });
  base::Json up = base::Json::array();
  for (auto& v : upByViewer(points)) up.push_back(v);
  out["up_by"] = std::move(up);
  out["mem"] = series([](const StatusPoint& p) { return p.mem; });
  out["mem_self"] = series([](const StatusPoint& p) { return p.memSelf; });
  out["viewers"] = series([](const StatusPoint& p) { return p.viewers; });
  out["live"] = series([](const StatusPoint& p) { return p.live; });
  out["jobs"] = series([](const StatusPoint& p) { return p.jobs; });
  // The shift is in minutes, at most a day either way. With tz = −120 the offset is −7200, and day
  // buckets begin at 22:00 UTC, which is midnight two hours east.
  const int64_t tz = std::clamp<int64_t>(ask.tz, -1440, 1440);
  auto done = statusFinished(app, from, to, tz * 60, std::max<int64_t>(ask.doneBucket, 0));
  base::Json pairs = base::Json::array();
  for (auto& [d, f] : done.done) pairs.push_back(base::Json::array({d, f}));
  out["done"] = std::move(pairs);
  out["done_bucket"] = done.bucket;
  out["done_from"] = done.start;
  return out;
}

base::Json statusJobs(App& app) {
  std::vector<Job> live = app.jobs ? liveJobs(*app.jobs) : std::vector<Job>{};
  // The job running longest comes first; jobs started in the same second keep the runner's order.
  std::stable_sort(live.begin(), live.end(), [](const Job& a, const Job& b) { return a.startedAt < b.startedAt; });
  MediaRefs refs;
  JobFacts facts = readJobFacts(app, live, refs);
  base::Json out = base::Json::array();
  for (const Job& j : live) {
    JobRow row;
    row.job = j;
    describeJob(app, row, facts);
    base::Json o{{"id", j.id}, {"kind", j.kind}, {"stage", j.stage}, {"progress", j.progress},
                 {"speed", j.speed}, {"started", j.startedAt}};
    if (!row.title.empty()) o["title"] = row.title;
    out.push_back(std::move(o));
  }
  return out;
}

base::Json dataPlace(App& app) {
  std::error_code ec;
  // A relative directory is resolved against the working directory; if that fails, the configured
  // text is shown as it is.
  auto abs = std::filesystem::absolute(app.cfg.dataDir, ec);
  std::error_code dc;
  const bool docker = std::filesystem::exists("/.dockerenv", dc);
  return base::Json{{"dir", ec ? app.cfg.dataDir : abs.string()}, {"docker", docker}};
}

base::Result<base::Json> statusNow(App& app) {
  auto log = logOf(app);
  if (!log) return base::fail(http::errStatus(503, "starting"));
  // The status log's figures, under its lock alone.
  std::vector<StatusPoint> recent;
  uint64_t memTotal = 0;
  {
    // Only the copying happens under mu, because the sampling loop needs the same lock; the slower
    // lookups and the JSON are done after it is released.
    std::lock_guard lk(log->mu);
    const size_t n = std::min<size_t>(log->raw.size(), 60);
    recent.assign(log->raw.end() - ptrdiff_t(n), log->raw.end());
    memTotal = log->memTotal;
  }
  const std::string gpu = log->meter ? log->meter->gpuName() : "";

  const std::string host = hostName();
  base::Json bandwidth = app.bw ? base::Json(app.bw->status()) : base::Json::object();
  auto active = sessionsWithin(app, true);

  base::Json playheads = base::Json::object();
  std::vector<int64_t> streams, ids;
  for (auto& s : active) {
    ids.push_back(s->id);
    // A session whose position isn't known gets no entry, so a reader can tell it from one
    // standing at 0.
    if (auto [known, at] = s->playhead(); known) playheads[std::to_string(s->id)] = round1(at);
    if (s->kind == "stream") streams.push_back(s->id);
  }
  auto& seams = adminSeams(app);
  StatusLive conv;
  if (seams.liveGlance) conv = seams.liveGlance(app, streams);

  base::Json served = base::Json::object(), sources = base::Json::object();
  for (auto& s : active) {
    if (s->kind != "stream") continue;
    const std::string id = std::to_string(s->id);
    // A running conversion decides first; of the remaining streams those that mediaDirect accepts
    // are "direct" and the rest "encoded". Only direct ones can get an entry in sources.
    if (conv.live.contains(s->id)) {
      served[id] = "live";
      continue;
    }
    served[id] = "encoded";
    if (!mediaDirect(app, s->media)) continue;
    served[id] = "direct";
    if (seams.directSource)
      if (auto side = seams.directSource(app, s->media)) sources[id] = std::move(*side);
  }

  base::Json recentJ = base::Json::array();
  for (const auto& p : recent) recentJ.push_back(p);

  base::Json out = base::Json::object();
  out["version"] = versionText();
  out["started"] = base::unixSeconds(log->started);
  out["now"] = base::unixSeconds(app.clock->now());
  out["host"] = base::Json{{"name", host},
                           {"os", "linux"},
                           {"arch", buildArch()},
                           {"cores", int64_t(std::thread::hardware_concurrency())},
                           {"mem_total", memTotal}};
  out["data"] = dataPlace(app);
  out["gpu"] = gpu;
  out["hardware"] = hasHardware(app);
  out["recent"] = std::move(recentJ);
  // Seconds between samples: it has to match the period of the loop "status" and the first tier's
  // resolution.
  out["every"] = 2;
  out["bandwidth"] = std::move(bandwidth);
  out["settings"] = base::Json(bandwidthSettings(app));
  out["served"] = std::move(served);
  out["sources"] = std::move(sources);
  out["playheads"] = std::move(playheads);
  base::Json asked;  // null while request profiling is off
  if (profilingOn(app)) {
    asked = base::Json::object();
    for (auto& [id, tracks] : askedOfSessions(app, ids)) asked[std::to_string(id)] = std::move(tracks);
  }
  out["requests"] = std::move(asked);
  out["live"] = base::Json{{"running", conv.running}, {"max", conv.max}, {"sound", conv.sound}, {"runs", conv.runs}};
  out["jobs"] = statusJobs(app);
  base::Json queues = base::Json::array();
  for (auto& q : queueCounts(app)) queues.push_back(q);
  out["queues"] = std::move(queues);
  out["incidents"] = incidentsWeek(app);
  base::Json update;
  if (auto k = newerRelease(app))
    update = base::Json{{"version", k->info.version}, {"date", k->info.date}, {"notes", k->info.notes}, {"at", k->at}};
  out["update"] = std::move(update);
  return out;
}

void apiStatus(App& app, http::Mux& mux) {
  App* a = &app;
  adminRoute(mux, "GET /api/admin/status", [a](http::Request&) { return statusNow(*a); });
  adminRoute(mux, "GET /api/admin/status/history", [a](http::Request& r) {
    // The values are given by position, so their order must follow HistoryAsk's. A missing
    // parameter is 0, which statusHistory reads as its default: up to now, the last hour, a bucket
    // chosen for the range.
    HistoryAsk ask{http::queryInt(r, "to", 0),     http::queryInt(r, "from", 0),  http::queryInt(r, "bucket", 0),
                   http::queryInt(r, "done_bucket", 0), http::queryInt(r, "shown", 0), http::queryInt(r, "tz", 0)};
    return statusHistory(*a, ask, base::unixSeconds(a->clock->now()));
  });
}

}  // namespace brindel::server
