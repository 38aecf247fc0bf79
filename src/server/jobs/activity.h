// The activity feed: what the media pipeline does now (its running jobs with their media, pass
// plan, encode ladder, chunks, machines and remaining time), what runs next (with when it
// should start and why it waits) and the latest finished encodes and quality checks.
//
// The feed is built at most every 5 s (memo key "activity feed"); one feed loads each media's
// reference once (the MediaRefs map passed to every builder). The time estimates are speed.h's.
// Every function may be called from any thread; none holds a lock of its own across a read.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.h"
#include "server/core/memo.h"
#include "server/jobs/feed.h"
#include "server/jobs/model.h"

namespace brindel::server {

class App;

// The kinds of the media pipeline, in the feed's order.
const std::vector<std::string>& pipelineKinds();

// One pass as the feed shows it.
struct PassPlan {
  int64_t pass = 0;   // 1-based
  int64_t total = 0;  // passes of the profile
  std::string state;  // the state of its normalize job, "done" or "planned"; may be empty
  std::vector<std::string> video;
  std::vector<std::string> audio;
  bool extras = false;
  bool original = false;
};
void to_json(nlohmann::ordered_json& j, const PassPlan& p);

// The chunks of one job.
struct ChunkState {
  int64_t total = 0;
  int64_t done = 0;
  int64_t running = 0;
  std::vector<std::string> workers;  // the distinct machines running its chunks now
  // Not sent: the progress summed over the running chunks and their speeds summed.
  double runningProgress = 0;
  double runningSpeed = 0;
};
void to_json(nlohmann::ordered_json& j, const ChunkState& c);

// One entry of the feed: the job's members at the top level, then what the feed adds.
struct Activity {
  Job job;
  std::optional<MediaRef> media;
  std::optional<PassPlan> plan;
  std::vector<PassPlan> ladder;
  std::vector<std::string> where;
  std::optional<ChunkState> chunks;
  std::string waits;
  int64_t until = 0;
  double eta = 0;
  double starts = 0;
  // Not sent: the progress as the job runner reports it (the shown one may be the chunks').
  double runProgress = 0;
};
void to_json(nlohmann::ordered_json& j, const Activity& a);

// The integer at the start of a job argument ("0", "1+"); none when it starts with none.
std::optional<int64_t> passIndex(std::string_view arg);

// The running pipeline jobs that this process runs (at most 50), with their live progress.
std::vector<Activity> activityNow(App& a, MediaRefs& refs);
// The next queued pipeline jobs (at most limit) and how many are queued.
std::pair<std::vector<Activity>, int64_t> activityNext(App& a, MediaRefs& refs, int64_t limit);
// The latest finished normalize and qa jobs, newest first (ties: higher id first).
std::vector<Activity> activityRecent(App& a, MediaRefs& refs, int64_t limit);
// Queued jobs of the kinds: first those due at now, then those waiting; each round by
// priority, then id.
std::vector<Job> queuedInOrder(App& a, const std::vector<std::string>& kinds, int64_t now, int64_t limit);

// Loads the references of the media of the jobs whose ref is a media id.
void prefetchRefs(App& a, const std::vector<Job>& jobs, MediaRefs& refs);
// The media's encoding profile, resolved once per reference; none when it does not resolve.
const norm::Profile* refProfile(App& a, MediaRef& ref);
// The pass a normalize job of that argument makes for the media; none when there is none.
std::optional<PassPlan> passPlan(App& a, MediaRef* ref, std::string_view arg);
// Every pass of the media with its state.
std::vector<PassPlan> ladderOf(App& a, MediaRef* ref);
// The chunks of a job; none when it has none.
std::optional<ChunkState> chunkState(App& a, int64_t jobId);

// The feed object, built by makeActivityFeed at most every 5 s.
nlohmann::ordered_json activityFeed(App& a);
nlohmann::ordered_json makeActivityFeed(App& a);

// A media reference as the process cache keeps it, with when it was made.
struct CachedRef {
  MediaRef ref;
  base::SysTime made;
};
// The App's state of the feed (App::activity): the process cache of media references.
struct ActivityState {
  Capped<int64_t, CachedRef> refs{4096};
  // The metadata languages, most wanted first, in which the feed picks the titles' pictures
  // (installMeta sets it; unset: no language is preferred).
  std::function<std::vector<std::string>(App&)> metaLangs;
  // The poster of each title in the languages (installTitleFiles sets it); a title without
  // one is absent. Unset: no title has one.
  std::function<std::map<int64_t, int64_t>(App&, const std::vector<int64_t>& titles,
                                           const std::vector<std::string>& langs)>
      posters;
};
// Makes the feed's state and sets the job listing's estimate seam to activeWithEstimates.
void installActivity(App& a);

}  // namespace brindel::server
