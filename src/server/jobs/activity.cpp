// The activity feed: its entries, their pass plans, ladders and chunks, and the feed object.
#include "server/jobs/activity.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <set>

#include "base/jsonvalue.h"
#include "db/read.h"
#include "db/tx.h"
#include "norm/profile.h"
#include "server/core/app.h"
#include "server/jobs/jobsadmin.h"
#include "server/jobs/rows.h"
#include "server/jobs/runner.h"
#include "server/jobs/detail/speed.h"
#include "server/pipeline/profiles.h"
#include "server/playback/labels.h"

namespace brindel::server {

namespace jobs_activity {

constexpr int64_t kRunningRead = 50;
constexpr int64_t kNext = 25;
constexpr int64_t kRecent = 8;
const base::Duration kFeedKept = std::chrono::seconds(5);

// "('probe', 'identify', …)"
const std::string& pipelineSQL() {
  static const std::string s = [] {
    std::string out = "(";
    for (const std::string& k : pipelineKinds()) out += (out.size() > 1 ? ", '" : "'") + k + "'";
    return out + ")";
  }();
  return s;
}

std::optional<MediaRef> refIn(const MediaRefs& refs, int64_t id) {
  auto it = refs.find(id);
  if (it == refs.end()) return std::nullopt;
  return it->second;
}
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
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// An entry about a job with its media (the reference when loaded, none when it is gone).
Activity entryOf(const Job& j, MediaRefs& refs) {
  Activity e;
  e.job = j;
  e.runProgress = j.Progress;
  if (mediaJobKind(j.Kind)) e.Media = refIn(refs, j.Ref);
  return e;
}

}  // namespace jobs_activity

const std::vector<std::string>& pipelineKinds() {
  static const std::vector<std::string> k = {"probe", "identify", "normalize", "direct", "directextras",
                                             "directthumbs", "levels", "qa", "trash", "offline"};
  return k;
}

void to_json(nlohmann::ordered_json& j, const PassPlan& p) {
  j = nlohmann::ordered_json::object();
  j["pass"] = p.Pass;
  j["total"] = p.Total;
  if (!p.State.empty()) j["state"] = p.State;
  j["video"] = p.Video;
  j["audio"] = p.Audio;
  j["extras"] = p.Extras;
  j["original"] = p.Original;
}

void to_json(nlohmann::ordered_json& j, const ChunkState& c) {
  j = nlohmann::ordered_json::object();
  j["total"] = c.Total;
  j["done"] = c.Done;
  j["running"] = c.Running;
  j["workers"] = c.Workers;
}

void to_json(nlohmann::ordered_json& j, const Activity& a) {
  to_json(j, a.job);
  if (a.Media) j["media"] = *a.Media;
  if (a.Plan) j["plan"] = *a.Plan;
  if (!a.Ladder.empty()) j["ladder"] = a.Ladder;
  if (!a.Where.empty()) j["where"] = a.Where;
  if (a.Chunks) j["chunks"] = *a.Chunks;
  if (!a.Waits.empty()) j["waits"] = a.Waits;
  if (a.Until != 0) j["until"] = a.Until;
  if (a.Eta != 0) j["eta"] = a.Eta;
  if (a.Starts != 0) j["starts"] = a.Starts;
}

std::optional<int64_t> passIndex(std::string_view arg) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(arg.data(), arg.data() + arg.size(), v);
  if (ec != std::errc() || p == arg.data()) return std::nullopt;
  return v;
}

void prefetchRefs(App& a, const std::vector<Job>& jobs, MediaRefs& refs) {
  std::vector<int64_t> ids;
  for (const Job& j : jobs)
    if (mediaJobKind(j.Kind)) ids.push_back(j.Ref);
  mediaRefsOf(a, ids, refs);
}

const norm::Profile* refProfile(App& a, MediaRef& ref) {
  if (!ref.profile) ref.profile = std::make_shared<refProfileSlot>();
  refProfileSlot& slot = *ref.profile;
  {
    std::lock_guard lk(slot.mu);
    if (slot.resolved) return slot.profile.get();
  }
  // Resolved without the slot's lock: two feeds at once may both read, the first one kept.
  std::shared_ptr<const norm::Profile> p;
  if (auto r = resolveProfile(a, ref.ID, ref.KindGuess); r) p = std::make_shared<const norm::Profile>(std::move(*r));
  std::lock_guard lk(slot.mu);
  if (!slot.resolved) {
    slot.resolved = true;
    slot.profile = std::move(p);
  }
  return slot.profile.get();
}

std::optional<PassPlan> passPlan(App& a, MediaRef* ref, std::string_view arg) {
  using namespace jobs_activity;
  auto idx = passIndex(arg);
  if (!ref || !idx || *idx < 0) return std::nullopt;
  const norm::Profile* prof = refProfile(a, *ref);
  if (!prof) return std::nullopt;
  auto passes = norm::Passes(*prof);
  if (*idx >= static_cast<int64_t>(passes.size())) return std::nullopt;
  const norm::Pass& pass = passes[static_cast<size_t>(*idx)];
  PassPlan out;
  out.Pass = *idx + 1;
  out.Total = static_cast<int64_t>(passes.size());
  out.Extras = pass.Extras;
  out.Original = pass.Original;
  bool hdrSource = !ref->Dynamic.empty() && ref->Dynamic != "sdr";
  for (const norm::Rung& r : pass.Video) {
    if (ref->Height != 0 && ref->Height < r.Height && r.Height > 240) continue;
    std::string label = r.Label();
    if (r.Bits == 10) label += " 10-bit";
    if (r.HDR && hdrSource) label += " HDR";
    out.Video.push_back(std::move(label));
  }
  for (const norm::AudioRung& r : pass.Audio) {
    if (r.MinSource > 0 && ref->Channels != 0 && ref->Channels < r.MinSource) continue;
    out.Audio.push_back(audioCodecName(r.Codec) + " " + channelLayout(static_cast<int>(r.Channels)));
  }
  return out;
}

std::vector<PassPlan> ladderOf(App& a, MediaRef* ref) {
  std::vector<PassPlan> out;
  if (!ref) return out;
  std::map<std::string, std::string> states;  // argument → state, "running" winning
  for (db::Rows& r : db::rowsOf(*a.DB,
                                "SELECT arg, state FROM jobs WHERE kind = 'normalize' AND ref = ? AND "
                                "state IN ('queued', 'running') ORDER BY id",
                                ref->ID)) {
    std::string arg, state;
    if (!r.scan(arg, state)) continue;
    auto [it, fresh] = states.try_emplace(arg, state);
    if (!fresh && it->second != jobstate::Running) it->second = state;
  }
  const norm::Profile* prof = refProfile(a, *ref);
  if (!prof) return out;
  int64_t total = static_cast<int64_t>(norm::Passes(*prof).size());
  for (int64_t i = 0; i < total; ++i) {
    std::string arg = std::to_string(i);
    auto plan = passPlan(a, ref, arg);
    if (!plan) break;
    if (auto it = states.find(arg); it != states.end())
      plan->State = it->second;
    else
      plan->State = i < ref->PassesDone ? "done" : "planned";
    out.push_back(std::move(*plan));
  }
  return out;
}

std::optional<ChunkState> chunkState(App& a, int64_t jobId) {
  ChunkState c;
  std::set<std::string> seen;
  for (db::Rows& r : db::rowsOf(*a.DB,
                                "SELECT state, COALESCE(worker, ''), progress, speed FROM chunks WHERE job_id = ? "
                                "ORDER BY idx",
                                jobId)) {
    std::string state, worker;
    double progress = 0, speed = 0;
    if (!r.scan(state, worker, progress, speed)) continue;
    ++c.Total;
    if (state == "done") ++c.Done;
    if (state != "running") continue;
    ++c.Running;
    c.runningProgress += progress;
    c.runningSpeed += speed;
    if (seen.insert(worker).second) c.Workers.push_back(workerLabel(a, worker));
  }
  if (c.Total == 0) return std::nullopt;
  return c;
}

std::vector<Activity> activityNow(App& a, MediaRefs& refs) {
  using namespace jobs_activity;
  std::vector<Activity> out;
  if (!a.jobs) return out;
  std::map<int64_t, Job> live;
  for (Job& j : liveJobs(*a.jobs)) live.emplace(j.ID, std::move(j));
  std::vector<Job> ours;
  for (Job& j : jobsWhere(a, "state = 'running' AND kind IN " + pipelineSQL() + " ORDER BY started_at, id", kRunningRead))
    if (live.contains(j.ID)) ours.push_back(std::move(j));
  prefetchRefs(a, ours, refs);
  for (Job& j : ours) {
    const Job& l = live[j.ID];
    j.Progress = l.Progress;
    j.Stage = l.Stage;
    j.Speed = l.Speed;
    j.RunAt = l.RunAt;
    j.RunFrom = l.RunFrom;
    Activity e = entryOf(j, refs);
    e.Where = {workerLabel(a, j.Worker)};
    if (j.Kind == "normalize") {
      MediaRef* ref = refAt(refs, j.Ref);
      e.Plan = passPlan(a, ref, j.Arg);
      e.Ladder = ladderOf(a, ref);
      e.Chunks = chunkState(a, j.ID);
      if (e.Chunks) {
        const ChunkState& c = *e.Chunks;
        e.job.Progress = (static_cast<double>(c.Done) + c.runningProgress) / static_cast<double>(c.Total);
        e.job.Speed = c.runningSpeed;
        if (e.job.Stage.empty() || e.job.Stage.starts_with("chunks")) e.job.Stage = "video";
        if (!c.Workers.empty()) e.Where = c.Workers;
      }
    }
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<Job> queuedInOrder(App& a, const std::vector<std::string>& kinds, int64_t now, int64_t limit) {
  std::vector<Job> out;
  auto byPriority = [](const Job& x, const Job& y) {
    if (x.Priority != y.Priority) return x.Priority < y.Priority;
    return x.ID < y.ID;
  };
  for (const char* due : {"not_before <= ?", "not_before > ?"}) {
    int64_t missing = limit - static_cast<int64_t>(out.size());
    if (missing <= 0) break;
    std::vector<Job> round;
    for (const std::string& kind : kinds) {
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

std::pair<std::vector<Activity>, int64_t> activityNext(App& a, MediaRefs& refs, int64_t limit) {
  using namespace jobs_activity;
  int64_t now = jobNow(a);
  int64_t queued = 0;
  (void)a.DB->QueryRow("SELECT COUNT(*) FROM jobs WHERE state = 'queued' AND kind IN " + pipelineSQL()).scan(queued);
  std::vector<Job> jobs = queuedInOrder(a, pipelineKinds(), now, limit);
  std::vector<int64_t> ids;
  for (const Job& j : jobs) ids.push_back(j.ID);
  std::map<int64_t, int64_t> waiting;  // job → its not_before, for those that wait
  for (db::Rows& r : db::rowsOf(*a.DB,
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
    if (j.Kind == "normalize") e.Plan = passPlan(a, refAt(refs, j.Ref), j.Arg);
    if (auto it = waiting.find(j.ID); it != waiting.end()) {
      e.Waits = j.Error.empty() ? "retry later" : j.Error;
      e.Until = it->second;
    }
    out.push_back(std::move(e));
  }
  return {std::move(out), queued};
}

std::vector<Activity> activityRecent(App& a, MediaRefs& refs, int64_t limit) {
  using namespace jobs_activity;
  std::vector<Job> jobs;
  for (const char* kind : {"normalize", "qa"}) {
    auto part = jobsWhere(a,
                          "kind = ? AND state IN ('done', 'failed') AND finished_at IS NOT NULL "
                          "ORDER BY finished_at DESC, id DESC",
                          limit, {std::string(kind)});
    jobs.insert(jobs.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
  }
  std::sort(jobs.begin(), jobs.end(), [](const Job& x, const Job& y) {
    if (x.FinishedAt != y.FinishedAt) return x.FinishedAt > y.FinishedAt;
    return x.ID > y.ID;
  });
  if (static_cast<int64_t>(jobs.size()) > limit) jobs.resize(static_cast<size_t>(std::max<int64_t>(limit, 0)));
  prefetchRefs(a, jobs, refs);
  std::vector<Activity> out;
  for (const Job& j : jobs) {
    Activity e = entryOf(j, refs);
    if (j.Kind == "normalize") {
      e.Plan = passPlan(a, refAt(refs, j.Ref), j.Arg);
      if (j.State == jobstate::Done && j.StartedAt > 0 && j.FinishedAt > j.StartedAt && e.Media && e.Media->Duration > 0)
        e.job.Speed = e.Media->Duration / static_cast<double>(j.FinishedAt - j.StartedAt);
    }
    out.push_back(std::move(e));
  }
  return out;
}

nlohmann::ordered_json makeActivityFeed(App& a) {
  using namespace jobs_activity;
  MediaRefs refs;
  activeEstimate est = activeWithEstimates(a, refs);
  prepareEstimate prep = prepareETA(a);
  auto [next, queued] = activityNext(a, refs, kNext);
  for (Activity& e : next)
    if (auto it = est.queue.starts.find(e.job.ID); it != est.queue.starts.end()) e.Starts = std::max(it->second, 1.0);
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
  j["eta_playable"] = std::max(est.queue.playable, prep.playable);
  j["eta_done"] = std::max(est.queue.done, prep.done);
  return j;
}

nlohmann::ordered_json activityFeed(App& a) {
  return *keptFor<nlohmann::ordered_json>(a, "activity feed", jobs_activity::kFeedKept,
                                          [&a] { return makeActivityFeed(a); });
}

void installActivity(App& a) {
  a.activity = std::make_shared<activityState>();
  jobAdminSeams(a).activeWithEstimates = [](App& app, MediaRefs& refs) {
    activeEstimate est = activeWithEstimates(app, refs);
    jobEstimates out;
    for (const Activity& e : est.active)
      if (e.Eta > 0) out.eta[e.job.ID] = e.Eta;
    // A start estimate is shown as at least 1 s, as the feed shows it.
    for (const auto& [id, s] : est.queue.starts) out.starts[id] = std::max(s, 1.0);
    return out;
  };
}

}  // namespace brindel::server
