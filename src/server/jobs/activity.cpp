// The activity feed: its entries, their pass plans, ladders and chunks, and the feed object.
#include "server/jobs/activity.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <set>

#include "base/jsonfields.h"
#include "db/read.h"
#include "db/tx.h"
#include "norm/profile.h"
#include "server/core/app.h"
#include "server/core/formats.h"
#include "server/jobs/rows.h"
#include "server/jobs/runner.h"
#include "server/jobs/detail/speed.h"
#include "server/core/encodings.h"

namespace brindel::server {

namespace jobs_activity {

// Turns rows of the jobs and chunks tables into the entries of one JSON feed: running jobs, the
// next queued ones and the latest finished ones. Builders first pick their jobs, then load the
// media references of those jobs in one batch, and only then make entries, because an entry looks
// its media up in the shared reference map and does not load it. Normalize jobs also get a pass
// plan worked out from the media's encoding profile. The same map goes through the whole build, so
// a profile resolved for one list serves the others.
constexpr int64_t kRunningRead = 50;
constexpr int64_t kNext = 25;
constexpr int64_t kRecent = 8;
const base::Duration kFeedKept = std::chrono::seconds(5);

// "('probe', 'identify', …)"
const std::string& pipelineSQL() {
  // Built on the first call and kept. The size test tells the first kind from the rest: only the
  // opening bracket is there before it. The kinds go in as plain quoted literals, so a kind must
  // not contain a quote.
  static const std::string s = [] {
    std::string out = "(";
    for (const std::string& k : pipelineKinds()) out += (out.size() > 1 ? ", '" : "'") + k + "'";
    return out + ")";
  }();
  return s;
}

// Returns a copy, and gives none both for an id that was not loaded and for one loaded as gone.
std::optional<MediaRef> refIn(const MediaRefs& refs, int64_t id) {
  auto it = refs.find(id);
  if (it == refs.end()) return std::nullopt;
  return it->second;
}
// Points into the map instead of copying, so the profile slot that refProfile hangs on the
// reference is still there for the next call about the same media.
MediaRef* refAt(MediaRefs& refs, int64_t id) {
  auto it = refs.find(id);
  return it != refs.end() && it->second ? &*it->second : nullptr;
}

// "AAC", "Opus", "E-AC-3", "AC-3", "FLAC", else the codec in capitals.
std::string audioCodecName(std::string_view codec) {
  if (codec == "aac") return "AAC";
  if (codec == "opus") return "Opus";
  if (codec == "eac3") return "E-AC-3";
  if (codec == "ac3") return "AC-3";
  if (codec == "flac") return "FLAC";
  std::string out(codec);
  // toupper takes an int and is undefined for negative values, hence the cast through unsigned
  // char.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// An entry about a job with its media (the reference when loaded, none when it is gone).
Activity entryOf(const Job& j, MediaRefs& refs) {
  Activity e;
  e.job = j;
  e.runProgress = j.progress;
  // A job's ref is a media id only for the media kinds; for another kind the same number could
  // match an unrelated media.
  if (mediaJobKind(j.kind)) e.media = refIn(refs, j.ref);
  return e;
}

}  // namespace jobs_activity

const std::vector<std::string>& pipelineKinds() {
  static const std::vector<std::string> k = {"probe", "identify", "normalize", "direct", "directextras",
                                             "directthumbs", "levels", "qa", "trash", "offline"};
  return k;
}

namespace {
constexpr base::Fields kPassPlan{
    base::field("pass", &PassPlan::pass),
    base::field("total", &PassPlan::total),
    base::omitEmpty("state", &PassPlan::state),
    base::field("video", &PassPlan::video),
    base::field("audio", &PassPlan::audio),
    base::field("extras", &PassPlan::extras),
    base::field("original", &PassPlan::original)};
}  // namespace

void to_json(nlohmann::ordered_json& j, const PassPlan& p) { kPassPlan.write(j, p); }

namespace {
constexpr base::Fields kChunkState{
    base::field("total", &ChunkState::total),
    base::field("done", &ChunkState::done),
    base::field("running", &ChunkState::running),
    base::field("workers", &ChunkState::workers)};
}  // namespace

void to_json(nlohmann::ordered_json& j, const ChunkState& c) { kChunkState.write(j, c); }

// Members at their empty or zero value are left out, so a reader must take a missing until, eta or
// starts as not known or not applicable.
void to_json(nlohmann::ordered_json& j, const Activity& a) {
  to_json(j, a.job);
  if (a.media) j["media"] = *a.media;
  if (a.plan) j["plan"] = *a.plan;
  if (!a.ladder.empty()) j["ladder"] = a.ladder;
  if (!a.where.empty()) j["where"] = a.where;
  if (a.chunks) j["chunks"] = *a.chunks;
  if (!a.waits.empty()) j["waits"] = a.waits;
  if (a.until != 0) j["until"] = a.until;
  if (a.eta != 0) j["eta"] = a.eta;
  if (a.starts != 0) j["starts"] = a.starts;
}

// Stops at the first character that is not a digit and ignores the rest, so "1+" gives 1. A minus
// sign is accepted, which is why passPlan checks for negatives itself; a number too large for 64
// bits gives none.
std::optional<int64_t> passIndex(std::string_view arg) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(arg.data(), arg.data() + arg.size(), v);
  if (ec != std::errc() || p == arg.data()) return std::nullopt;
  return v;
}

void prefetchRefs(App& a, const std::vector<Job>& jobs, MediaRefs& refs) {
  std::vector<int64_t> ids;
  for (const Job& j : jobs)
    if (mediaJobKind(j.kind)) ids.push_back(j.ref);
  mediaRefsOf(a, ids, refs);
}

// The slot is shared by the copies made of a reference once it has one, so its content is guarded
// by the slot's own mutex. The returned pointer belongs to the slot: it stays valid while some
// reference still holds that slot, since a resolved profile is not replaced.
const norm::Profile* refProfile(App& a, MediaRef& ref) {
  if (!ref.profile) ref.profile = std::make_shared<RefProfileSlot>();
  RefProfileSlot& slot = *ref.profile;
  {
    std::lock_guard lk(slot.mu);
    if (slot.resolved) return slot.profile.get();
  }
  // Resolved without the slot's lock: two feeds at once may both read, the first one kept.
  std::shared_ptr<const norm::Profile> p;
  if (auto r = resolveProfile(a, ref.id, ref.kindGuess); r) p = std::make_shared<const norm::Profile>(std::move(*r));
  std::lock_guard lk(slot.mu);
  // Checked again because another thread may have finished between the two locks; its profile may
  // already be in use through a raw pointer and must stay. A failed resolve is stored too, as a
  // null profile, so it is not tried again for this slot.
  if (!slot.resolved) {
    slot.resolved = true;
    slot.profile = std::move(p);
  }
  return slot.profile.get();
}

// The argument counts from 0 and the shown pass from 1: with three passes, "0" gives pass 1 of 3
// and "3" gives none. The state stays empty here; ladderOf fills it in.
std::optional<PassPlan> passPlan(App& a, MediaRef* ref, std::string_view arg) {
  using namespace jobs_activity;
  auto idx = passIndex(arg);
  if (!ref || !idx || *idx < 0) return std::nullopt;
  const norm::Profile* prof = refProfile(a, *ref);
  if (!prof) return std::nullopt;
  auto passes = norm::passes(*prof);
  if (*idx >= static_cast<int64_t>(passes.size())) return std::nullopt;
  const norm::Pass& pass = passes[static_cast<size_t>(*idx)];
  PassPlan out;
  out.pass = *idx + 1;
  out.total = static_cast<int64_t>(passes.size());
  out.extras = pass.extras;
  out.original = pass.original;
  // A source whose dynamic range is unknown counts as not HDR, so its labels do not promise HDR.
  bool hdrSource = !ref->dynamic.empty() && ref->dynamic != "sdr";
  for (const norm::Rung& r : pass.video) {
    // Rungs taller than the source are left out, but those of 240 lines or less stay, so a tiny
    // source still has a rendition. A source of 720 drops a 1080 rung and keeps 720 and 480; a
    // source of 200 keeps 240. Height 0 means unknown and drops nothing.
    if (ref->height != 0 && ref->height < r.height && r.height > 240) continue;
    std::string label = r.label();
    if (r.bits == 10) label += " 10-bit";
    if (r.hdr && hdrSource) label += " HDR";
    out.video.push_back(std::move(label));
  }
  for (const norm::AudioRung& r : pass.audio) {
    // A rung can ask for a minimum of source channels: one that needs 6 is left out for a stereo
    // source. An unknown count, 0, keeps it.
    if (r.minSource > 0 && ref->channels != 0 && ref->channels < r.minSource) continue;
    out.audio.push_back(audioCodecName(r.codec) + " " + channelLayout(static_cast<int>(r.channels)));
  }
  return out;
}

// Reads the media's open normalize jobs once, then walks the passes of the profile and gives each
// a state. Without a reference or a profile the ladder is empty.
std::vector<PassPlan> ladderOf(App& a, MediaRef* ref) {
  std::vector<PassPlan> out;
  if (!ref) return out;
  std::map<std::string, std::string> states;  // argument → state, "running" winning
  for (db::Rows& r : db::rowsOf(*a.db,
                                "SELECT arg, state FROM jobs WHERE kind = 'normalize' AND ref = ? AND "
                                "state IN ('queued', 'running') ORDER BY id",
                                ref->id)) {
    std::string arg, state;
    if (!r.scan(arg, state)) continue;
    auto [it, fresh] = states.try_emplace(arg, state);
    // Several jobs can share an argument. A later row replaces an earlier one unless that one is
    // running, so queued then running and running then queued both end as running.
    if (!fresh && it->second != jobstate::kRunning) it->second = state;
  }
  const norm::Profile* prof = refProfile(a, *ref);
  if (!prof) return out;
  int64_t total = static_cast<int64_t>(norm::passes(*prof).size());
  for (int64_t i = 0; i < total; ++i) {
    std::string arg = std::to_string(i);
    auto plan = passPlan(a, ref, arg);
    if (!plan) break;
    // An open job wins over the count of finished passes, so a pass being made again shows as
    // queued or running. Without one the count decides: with 2 passes done, indexes 0 and 1 are
    // done and index 2 is planned.
    if (auto it = states.find(arg); it != states.end())
      plan->state = it->second;
    else
      plan->state = i < ref->passesDone ? "done" : "planned";
    out.push_back(std::move(*plan));
  }
  return out;
}

// Counts the chunks in one walk over the job's rows and sums progress and speed over the running
// ones only; activityNow turns these sums into the job's progress.
std::optional<ChunkState> chunkState(App& a, int64_t jobId) {
  ChunkState c;
  std::set<std::string> seen;
  for (db::Rows& r : db::rowsOf(*a.db,
                                "SELECT state, COALESCE(worker, ''), progress, speed FROM chunks WHERE job_id = ? "
                                "ORDER BY idx",
                                jobId)) {
    std::string state, worker;
    double progress = 0, speed = 0;
    if (!r.scan(state, worker, progress, speed)) continue;
    ++c.total;
    if (state == "done") ++c.done;
    if (state != "running") continue;
    ++c.running;
    c.runningProgress += progress;
    c.runningSpeed += speed;
    // Machines are told apart by their stored worker value, not by label, and listed in the order
    // of their first running chunk.
    if (seen.insert(worker).second) c.workers.push_back(workerLabel(a, worker));
  }
  // None for a job without chunks makes activityNow keep the runner's own numbers, and keeps its
  // division by the total away from zero.
  if (c.total == 0) return std::nullopt;
  return c;
}

std::vector<Activity> activityNow(App& a, MediaRefs& refs) {
  using namespace jobs_activity;
  std::vector<Activity> out;
  if (!a.jobs) return out;
  std::map<int64_t, Job> live;
  for (Job& j : liveJobs(*a.jobs)) live.emplace(j.id, std::move(j));
  std::vector<Job> ours;
  // The limit applies to the rows read, before those this process does not run are dropped, so
  // fewer entries may remain.
  for (Job& j : jobsWhere(a, "state = 'running' AND kind IN " + pipelineSQL() + " ORDER BY started_at, id", kRunningRead))
    if (live.contains(j.id)) ours.push_back(std::move(j));
  prefetchRefs(a, ours, refs);
  for (Job& j : ours) {
    // The lookup cannot insert an empty job, since only ids found in the live map were kept. The
    // runner's values then replace those read from the row.
    const Job& l = live[j.id];
    j.progress = l.progress;
    j.stage = l.stage;
    j.speed = l.speed;
    j.runAt = l.runAt;
    j.runFrom = l.runFrom;
    Activity e = entryOf(j, refs);
    e.where = {workerLabel(a, j.worker)};
    if (j.kind == "normalize") {
      MediaRef* ref = refAt(refs, j.ref);
      e.plan = passPlan(a, ref, j.arg);
      e.ladder = ladderOf(a, ref);
      e.chunks = chunkState(a, j.id);
      if (e.chunks) {
        const ChunkState& c = *e.chunks;
        // Finished chunks count as 1 and running ones by their fraction: with 10 chunks, 4 done
        // and two running at 0.5 and 0.25, the progress is 4.75 / 10 = 0.475. The chunks weigh the
        // same whatever their length.
        e.job.progress = (static_cast<double>(c.done) + c.runningProgress) / static_cast<double>(c.total);
        // Chunks run side by side, so the job's speed is the sum of theirs.
        e.job.speed = c.runningSpeed;
        if (e.job.stage.empty() || e.job.stage.starts_with("chunks")) e.job.stage = "video";
        // Between chunks no machine may be running one; the job's own worker then stays as the
        // place.
        if (!c.workers.empty()) e.where = c.workers;
      }
    }
    out.push_back(std::move(e));
  }
  return out;
}

// Fills the list in two rounds, due jobs first, so a waiting job never comes before a due one,
// whatever its priority. The second round asks only for what is missing: with a limit of 25 and 10
// due jobs, it takes at most 15.
std::vector<Job> queuedInOrder(App& a, const std::vector<std::string>& kinds, int64_t now, int64_t limit) {
  std::vector<Job> out;
  auto byPriority = [](const Job& x, const Job& y) {
    if (x.priority != y.priority) return x.priority < y.priority;
    return x.id < y.id;
  };
  for (const char* due : {"not_before <= ?", "not_before > ?"}) {
    int64_t missing = limit - static_cast<int64_t>(out.size());
    if (missing <= 0) break;
    std::vector<Job> round;
    for (const std::string& kind : kinds) {
      // Each kind is read up to the full missing number, because one kind alone may hold all the
      // best places; sorting and cutting the merged round then gives the true first ones.
      auto part = jobsWhere(a, fmt::format("state = 'queued' AND kind = ? AND {} ORDER BY priority, id", due), missing,
                            {kind, now});
      round.insert(round.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
    }
    std::sort(round.begin(), round.end(), byPriority);
    if (static_cast<int64_t>(round.size()) > missing) round.resize(static_cast<size_t>(missing));
    out.insert(out.end(), std::make_move_iterator(round.begin()), std::make_move_iterator(round.end()));
  }
  return out;
}

// The count covers the whole queue, not just the entries returned. One value of now serves both
// the ordering and the waiting test, so a job cannot be sorted as due and shown as waiting because
// time moved on.
std::pair<std::vector<Activity>, int64_t> activityNext(App& a, MediaRefs& refs, int64_t limit) {
  using namespace jobs_activity;
  int64_t now = jobNow(a);
  int64_t queued = 0;
  (void)a.db->queryRow("SELECT COUNT(*) FROM jobs WHERE state = 'queued' AND kind IN " + pipelineSQL()).scan(queued);
  std::vector<Job> jobs = queuedInOrder(a, pipelineKinds(), now, limit);
  std::vector<int64_t> ids;
  for (const Job& j : jobs) ids.push_back(j.id);
  std::map<int64_t, int64_t> waiting;  // job → its not_before, for those that wait
  // The ids travel as one JSON array in a single parameter, so the statement stays the same for
  // any number of jobs.
  for (db::Rows& r : db::rowsOf(*a.db,
                                "SELECT id, not_before FROM jobs WHERE id IN (SELECT value FROM json_each(?)) AND "
                                "not_before > ?",
                                db::jsonString(ids), now)) {
    int64_t id = 0, nb = 0;
    if (r.scan(id, nb)) waiting[id] = nb;
  }
  prefetchRefs(a, jobs, refs);
  std::vector<Activity> out;
  for (const Job& j : jobs) {
    Activity e = entryOf(j, refs);
    if (j.kind == "normalize") e.plan = passPlan(a, refAt(refs, j.ref), j.arg);
    // Only a job whose not_before is still ahead gets a reason and a time. The error kept on its
    // row serves as the reason, with a general text when there is none.
    if (auto it = waiting.find(j.id); it != waiting.end()) {
      e.waits = j.error.empty() ? "retry later" : j.error;
      e.until = it->second;
    }
    out.push_back(std::move(e));
  }
  return {std::move(out), queued};
}

std::vector<Activity> activityRecent(App& a, MediaRefs& refs, int64_t limit) {
  using namespace jobs_activity;
  std::vector<Job> jobs;
  // Each kind is read up to the limit and the two lists are merged: with a limit of 8, up to 16
  // rows are sorted and the newest 8 kept, even if all are of one kind.
  for (const char* kind : {"normalize", "qa"}) {
    auto part = jobsWhere(a,
                          "kind = ? AND state IN ('done', 'failed') AND finished_at IS NOT NULL "
                          "ORDER BY finished_at DESC, id DESC",
                          limit, {std::string(kind)});
    jobs.insert(jobs.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
  }
  std::sort(jobs.begin(), jobs.end(), [](const Job& x, const Job& y) {
    if (x.finishedAt != y.finishedAt) return x.finishedAt > y.finishedAt;
    return x.id > y.id;
  });
  // The clamp keeps a negative limit from becoming a huge size in the unsigned cast.
  if (static_cast<int64_t>(jobs.size()) > limit) jobs.resize(static_cast<size_t>(std::max<int64_t>(limit, 0)));
  prefetchRefs(a, jobs, refs);
  std::vector<Activity> out;
  for (const Job& j : jobs) {
    Activity e = entryOf(j, refs);
    if (j.kind == "normalize") {
      e.plan = passPlan(a, refAt(refs, j.ref), j.arg);
      // A finished encode shows its average speed over the whole run: media of 5400 s made in 1800
      // s gives 3. The tests keep the division away from a zero or negative time; other jobs keep
      // the speed of their row.
      if (j.state == jobstate::kDone && j.startedAt > 0 && j.finishedAt > j.startedAt && e.media && e.media->duration > 0)
        e.job.speed = e.media->duration / static_cast<double>(j.finishedAt - j.startedAt);
    }
    out.push_back(std::move(e));
  }
  return out;
}

nlohmann::ordered_json makeActivityFeed(App& a) {
  using namespace jobs_activity;
  MediaRefs refs;
  // Runs first and fills the reference map, which the two lists below then reuse.
  ActiveEstimate est = activeWithEstimates(a, refs);
  PrepareEstimate prep = prepareETA(a);
  auto [next, queued] = activityNext(a, refs, kNext);
  // A start estimate below 1 is raised to 1, because to_json leaves out a start of 0 and a job
  // about to start would look like one without an estimate.
  for (Activity& e : next)
    if (auto it = est.queue.starts.find(e.job.id); it != est.queue.starts.end()) e.starts = std::max(it->second, 1.0);
  auto recent = activityRecent(a, refs, kRecent);

  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["active"] = nlohmann::ordered_json::array();
  for (const Activity& e : est.active) j["active"].push_back(e);
  j["next"] = nlohmann::ordered_json::array();
  for (const Activity& e : next) j["next"].push_back(e);
  j["queued"] = queued;
  j["recent"] = nlohmann::ordered_json::array();
  for (const Activity& e : recent) j["recent"].push_back(e);
  j["time"] = jobNow(a);
  // The queue and the preparation are estimated separately; the later of the two ends counts, for
  // playable and for done alike.
  j["eta_playable"] = std::max(est.queue.playable, prep.playable);
  j["eta_done"] = std::max(est.queue.done, prep.done);
  return j;
}

nlohmann::ordered_json activityFeed(App& a) {
  return *keptFor<nlohmann::ordered_json>(a, "activity feed", jobs_activity::kFeedKept,
                                          [&a] { return makeActivityFeed(a); });
}

}  // namespace brindel::server
