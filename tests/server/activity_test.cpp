// The activity feed and its time estimates on a real database, with the App's clock faked and
// the runner's live runs registered by hand (the runner is not started: rows stay as written).
#include <gtest/gtest.h>

// The rows below are written with designated initializers that leave the rest at its default.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "base/jsonvalue.h"
#include "db/fixture.h"
#include "db/settings.h"
#include "db/read.h"
#include "http/mux.h"
#include "http/recorder.h"
#include "norm/profile.h"
#include "server/accounts/users.h"
#include "server/core/app.h"
#include "server/core/memo.h"
#include "server/jobs/activity.h"
#include "server/jobs/jobsadmin.h"
#include "server/jobs/rows.h"
#include "server/jobs/runner.h"
#include "server/jobs/detail/speed.h"
#include "server/library/titles.h"
#include "server/pipeline/encodeprofiles.h"
#include "support/tempapp.h"

using namespace brindel;
using namespace std::chrono_literals;

namespace activity_test {

// Sets up a throwaway App on a real database whose clock stands still until a test advances it, so
// expected times can be computed to the second. Tests write media, jobs and chunks straight into
// the tables through the helpers, then call the speed model, the queue simulation or the feed and
// compare the result. A running job needs two halves, its row and a live entry in the runner, and
// running() makes both. Several results are kept for some seconds of the faked clock, so a test
// that changes rows after a first read has to advance the clock before the change shows.
class Feed : public ::testing::Test {
 protected:
  brindel::testing::TempApp temp{"activity", {.clockAt = base::fromUnixSeconds(1800000000)}};
  // A reference into temp, which must therefore be declared first; the same holds for clock below.
  std::unique_ptr<server::App>& app = temp.app;
  base::FakeClock& clock = temp.clock;
  // Jobs that running() registered with the runner. Nothing else ends them here, so TearDown does.
  std::vector<int64_t> liveIDs;
  // Counts the media made so far, which gives each one its own fp and path.
  int files = 0;

  void SetUp() override { ASSERT_TRUE(app); }
  void TearDown() override {
    // gtest calls TearDown even when the assertion in SetUp failed, so app may be null here.
    if (app) {
      for (int64_t id : liveIDs) {
        // Live entries are settled and ended before temp closes, because no started runner will
        // finish them.
        app->jobs->settled(id);
        app->jobs->ended(id);
      }
    }
    temp.close();
  }

  db::DB& D() { return *app->db; }
  int64_t now() { return server::jobNow(*app); }
  template <class... A>
  int64_t exec(std::string_view sql, const A&... args) {
    // A failing statement fails the test without stopping it and yields id 0. The returned id
    // means something only after an INSERT; callers that delete or update ignore it.
    auto r = D().exec(sql, args...);
    EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().message());
    return r ? r->lastInsertId : 0;
  }

  // A media file of that length and picture.
  int64_t media(double duration, int64_t w, int64_t h, int64_t passesTotal = 2, int64_t passesDone = 0,
                std::string_view dynamic = "sdr") {
    // The source_files row goes in first, and the media row then carries the same fp. Tests that
    // add a probe result look this fp up again by media id.
    std::string fp = "fp" + std::to_string(++files);
    exec("INSERT INTO source_files (fp, size, first_seen) VALUES (?, 1, 0)", fp);
    return exec(
        "INSERT INTO media (fp, rel_path, kind_guess, duration, width, height, dynamic, passes_total, passes_done, "
        "created_at, updated_at) VALUES (?, ?, 'movie', ?, ?, ?, ?, ?, ?, 0, 0)",
        fp, "films/" + fp + ".mkv", duration, w, h, dynamic, passesTotal, passesDone);
  }

  // The defaults describe a due, queued encode of priority 100, so a test names just what differs.
  // Designated initializers must follow the order of these fields.
  struct Row {
    std::string kind = "normalize";
    std::string state = "queued";
    int64_t ref = 0;
    std::string arg;
    int64_t priority = 100;
    int64_t started = 0;   // 0: NULL
    int64_t finished = 0;  // 0: NULL
    double duration = 0;
    // Unix seconds before which the job is held back; 0 means it is due at once.
    int64_t notBefore = 0;
    std::string error;
    std::string worker;
  };
  // Writes only the row. A job made here with state "running" is not known to the runner, which is
  // how tests stand in for a run of another process.
  int64_t job(const Row& r) {
    return exec(
        "INSERT INTO jobs (kind, state, ref, arg, priority, started_at, finished_at, duration, not_before, error, "
        "worker, created_at) VALUES (?, ?, ?, ?, ?, NULLIF(?, 0), NULLIF(?, 0), ?, ?, NULLIF(?, ''), NULLIF(?, ''), ?)",
        r.kind, r.state, r.ref, r.arg, r.priority, r.started, r.finished, r.duration, r.notBefore, r.error, r.worker,
        now() - 5000);
  }
  // A running row that this process runs, with its live progress and speed clock.
  int64_t running(Row r, double progress, int64_t runAt = 0, double runFrom = 0, std::string stage = "") {
    r.state = "running";
    // Runs that give no start share one, 100 s ago, so their order in the feed falls to the id.
    if (!r.started) r.started = now() - 100;
    if (r.worker.empty()) r.worker = "local";
    int64_t id = job(r);
    // The live entry repeats the row's id, kind, ref and argument, and adds what the row written
    // above does not hold: progress, stage and the speed clock.
    auto live = std::make_shared<server::Job>();
    live->id = id;
    live->kind = r.kind;
    live->ref = r.ref;
    live->arg = r.arg;
    live->state = "running";
    live->progress = progress;
    live->stage = std::move(stage);
    // The speed clock: runAt is when timing began (0 for none) and runFrom the progress at that
    // moment.
    live->runAt = runAt;
    live->runFrom = runFrom;
    // This registration makes the run count as this process's own. The cancel function is empty
    // because no work stands behind it.
    app->jobs->began(live, base::CancelFunc(), clock.now());
    liveIDs.push_back(id);
    return id;
  }
  void chunk(int64_t jobId, int64_t media, int idx, std::string_view state, std::string_view worker, double progress,
             double speed) {
    // Chunks are 120 s long and lie end to end: idx 2 covers 240 to 360 s. An empty worker is
    // stored as NULL, for a chunk that names no machine.
    exec(
        "INSERT INTO chunks (job_id, media_id, pass, idx, start, \"end\", state, worker, signature, spec, dir, progress, "
        "speed, created_at) VALUES (?, ?, 0, ?, ?, ?, ?, NULLIF(?, ''), '{}', '{}', 'd', ?, ?, ?)",
        jobId, media, idx, idx * 120.0, idx * 120.0 + 120, state, worker, progress, speed, now());
  }
  // The encoding profile "default" becomes a ladder of 1080p, 720p and 240p in H.264: pass 1
  // makes the 240p rendition with the sound, pass 2 the 1080p and 720p ones.
  void threeRungs() {
    norm::Profile p = server::defaultProfile();
    p.ladder = {{1080, 8000}, {720, 4500}, {240, 300}};
    p.codecs = {"h264"};
    // With this setting the plan in the active list is expected to report "original" as false.
    p.keep = "never";
    auto saved = server::saveProfile(*app, p);
    ASSERT_TRUE(saved) << saved.error().message();
  }
  // Takes away the stored profiles, so the simulation tests do not depend on a configured ladder;
  // a probe then foresees three passes.
  void noProfiles() { exec("DELETE FROM profiles"); }
  // Builds the feed anew on each call, unlike server::activityFeed, which keeps its answer for
  // five seconds.
  base::Json feed() { return server::makeActivityFeed(*app); }
};

const server::Activity* byID(const std::vector<server::Activity>& l, int64_t id) {
  for (const auto& e : l)
    if (e.job.id == id) return &e;
  return nullptr;
}

// Keeps the order of the list, so comparing the result checks the sorting as well as the members.
std::vector<int64_t> ids(const base::Json& list) {
  std::vector<int64_t> out;
  for (const auto& e : list) out.push_back(e["id"].get<int64_t>());
  return out;
}

// Keeps the object's own order of keys, which the feed test compares too.
std::vector<std::string> keys(const base::Json& obj) {
  std::vector<std::string> out;
  for (const auto& [k, v] : obj.items()) out.push_back(k);
  return out;
}

// ---- The speed model ----------------------------------------------------------------------

TEST_F(Feed, TheSpeedModelLearnsFromFinishedJobs) {
  // A finished job: kind, state, pass argument, video seconds, wall seconds, picture, age.
  struct Done {
    std::string kind = "normalize";
    std::string state = "done";
    // The pass counted from 0, as text. A trailing + as in "1+" still teaches the speed of pass 1.
    std::string arg = "0";
    double duration = 0;
    int64_t wall = 0;
    int64_t w = 0, h = 0;
    int64_t age = 1000;  // seconds before now that it finished
  };
  struct Tcase {
    std::string name;
    std::vector<Done> jobs;
    std::map<int64_t, double> speeds;
    std::map<std::string, double> kinds;
  };
  // Each of these encodes 1000 s at one megapixel in 100 s, which is 10 megapixel-seconds per
  // second.
  std::vector<Done> thirtyFast(30, Done{"normalize", "done", "0", 1000, 100, 1000, 1000, 10});
  auto withSlowOldest = thirtyFast;
  // Inserted last but finished earliest, so it has the highest id and is still the one to drop:
  // the limit of 30 goes by finish time. If it counted, the speed would fall to 31000 / 103000,
  // about 0.3.
  withSlowOldest.push_back({"normalize", "done", "0", 1000, 100000, 1000, 1000, 5000});
  // Speed is video seconds times megapixels over wall seconds: 3600 × 2.0736 / 1800 = 4.1472.
  // Within a pass the sums are divided, not the speeds averaged: (100 × 1 + 300 × 2) / (10 + 30) =
  // 17.5. A 320 × 240 picture would be 0.0768 megapixels and is raised to 0.1. For the short
  // kinds, probe averages 10 and 30 to 20, a qa run of 0 s still counts, and the failed identify
  // and the hash leave no entry.
  const std::vector<Tcase> cases = {
      {"no history", {}, {}, {}},
      {"a 1080p hour in half an hour", {{.duration = 3600, .wall = 1800, .w = 1920, .h = 1080}}, {{0, 4.1472}}, {}},
      {"an unknown picture counts 2.07 megapixels", {{.duration = 1000, .wall = 1000}}, {{0, 2.07}}, {}},
      {"a tiny picture counts 0.1", {{.duration = 1000, .wall = 1000, .w = 320, .h = 240}}, {{0, 0.1}}, {}},
      {"passes apart, summed within a pass",
       {{.arg = "0", .duration = 100, .wall = 10, .w = 1000, .h = 1000},
        {.arg = "0", .duration = 300, .wall = 30, .w = 2000, .h = 1000},
        {.arg = "1+", .duration = 100, .wall = 100, .w = 1000, .h = 1000}},
       {{0, (100.0 + 600.0) / 40.0}, {1, 1.0}},
       {}},
      {"the 31st encode of a pass does not count", withSlowOldest, {{0, 10.0}}, {}},
      {"failures, unknown lengths and instant ends teach nothing",
       {{.state = "failed", .duration = 100, .wall = 10},
        {.duration = 0, .wall = 10},
        {.duration = 100, .wall = 0}},
       {},
       {}},
      {"short kinds average their run times",
       {{.kind = "probe", .wall = 10}, {.kind = "probe", .wall = 30}, {.kind = "qa", .wall = 0},
        {.kind = "identify", .state = "failed", .wall = 99}, {.kind = "hash", .wall = 50}},
       {},
       {{"probe", 20}, {"qa", 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the jobs are cleared between cases; the media rows stay, and jobs of later cases refer
    // to new ones.
    exec("DELETE FROM jobs");
    for (const Done& d : c.jobs) {
      // The picture size is stored with the media alone, so the model has to reach it through the
      // job's ref.
      int64_t m = media(d.duration, d.w, d.h);
      Row r{.kind = d.kind, .state = d.state, .ref = m, .arg = d.arg};
      r.finished = now() - d.age;
      // The start is derived from the finish, so a wall time of 0 gives a job that ends the second
      // it starts.
      r.started = r.finished - d.wall;
      r.duration = d.duration;
      job(r);
    }
    server::SpeedModel m = server::learnSpeeds(*app);
    // The size is checked first because the loop below looks only at the expected passes and would
    // miss an extra one.
    ASSERT_EQ(m.passSpeeds.size(), c.speeds.size());
    for (const auto& [pass, speed] : c.speeds) EXPECT_NEAR(m.passSpeeds[pass], speed, 1e-9) << "pass " << pass;
    EXPECT_EQ(m.kindSeconds, c.kinds);
  }
}

TEST_F(Feed, EstimatesFallBackToDefaultsAndTheLibrarysAverages) {
  server::SpeedModel m = server::learnSpeeds(*app);
  // Without history: 7200 × 2.0736 ÷ 3.1 ≈ 4816.
  EXPECT_NEAR(m.estimate("normalize", 0, 7200, 1920 * 1080), 4816.10, 0.01);
  // Each pass has its own default speed: 3.1 for pass 0, 0.83 for pass 1 and 10 for pass 4. The
  // same film takes about 17988 s in pass 1 and 1493 s in pass 4.
  EXPECT_NEAR(m.estimate("normalize", 1, 7200, 1920 * 1080), 7200 * 2.0736 / 0.83, 1e-6);
  EXPECT_NEAR(m.estimate("normalize", 4, 7200, 1920 * 1080), 7200 * 2.0736 / 10, 1e-6);
  // Length and picture are both unknown, so 5400 s and 2.07 megapixels stand in: about 3606 s.
  EXPECT_NEAR(m.estimate("normalize", 0, 0, 0), 5400 * 2.07 / 3.1, 1e-6);
  // Short kinds take a flat time, here 5 s, whatever the length of the media.
  EXPECT_EQ(m.estimate("probe", 0, 7200, 0), 5);
  // A learned average replaces the flat default.
  m.kindSeconds["probe"] = 12;
  EXPECT_EQ(m.estimate("probe", 0, 0, 0), 12);

  // The library's averages stand in for what a job does not know (kept 60 s).
  media(3000, 1280, 720);
  media(5000, 1920, 1080);
  media(0, 4000, 4000);  // no duration: not counted
  // The call at the top of the test already fixed the averages of an empty library; they must pass
  // their 60 s before the new media count.
  clock.advance(61s);
  m = server::learnSpeeds(*app);
  // (3000 + 5000) / 2. Counting the media without a duration would give 2667.
  EXPECT_EQ(m.avgDuration, 4000);
  // (0.9216 + 2.0736) / 2 = 1.4976 megapixels. The 4000 × 4000 media is left out here too, for
  // want of a duration.
  EXPECT_NEAR(m.pictureFactor, (1280.0 * 720 + 1920.0 * 1080) / 2 / 1e6, 1e-9);
  EXPECT_NEAR(m.estimate("normalize", 0, 0, 0), 4000 * m.pictureFactor / 3.1, 1e-6);
}

TEST_F(Feed, RemainingTimeComesFromTheSpeedClockOnceItHasRunLongEnough) {
  server::SpeedModel m;
  struct Tcase {
    std::string name;
    double progress;
    int64_t clockAgo;  // 0: no clock
    double from;
    double want;
  };
  // The model's time for the whole encode, about 4816 s; cases that cannot use the clock expect
  // the unfinished share of it.
  const double model = 7200 * 2.0736 / 3.1;
  // The clock case gains 0.5 - 0.1 = 0.4 in 100 s, or 0.004 a second, so the remaining 0.5 takes
  // 125 s. Gaining just 0.01, or timing just 10 s, is too little to extrapolate from, and the
  // model answers instead: 0.89 or 0.5 of its full time.
  const std::vector<Tcase> cases = {
      {"clock: 0.4 gained in 100 s", 0.5, 100, 0.1, 125},
      {"less than 0.02 gained", 0.11, 100, 0.1, model * 0.89},
      {"less than 20 s timed", 0.5, 10, 0.1, model * 0.5},
      {"no clock", 0.25, 0, 0, model * 0.75},
      {"done", 1, 100, 0.1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server::Job j;
    j.kind = "normalize";
    j.arg = "0";
    j.runAt = c.clockAgo ? now() - c.clockAgo : 0;
    j.runFrom = c.from;
    // Progress is passed beside the job, whose own progress field stays at its default here.
    EXPECT_NEAR(m.remaining(now(), j, c.progress, 7200, 1920 * 1080), c.want, 1e-6);
  }
}

// ---- The simulation of the encode slots ---------------------------------------------------

TEST_F(Feed, QueuedEncodesStartOnTheFirstFreeSlot) {
  noProfiles();
  server::SpeedModel m;
  // At one megapixel an encode of pass 0 takes its duration / 3.1: about 322.6, 645.2 and 967.7 s
  // for the three media.
  auto est = [&](int64_t pass, double d) { return m.estimate("normalize", pass, d, 1000 * 1000); };
  // These media have a single pass in total, so no later passes are foreseen and the queue is done
  // when the last one becomes playable.
  int64_t a = media(1000, 1000, 1000, 1);
  int64_t b = media(2000, 1000, 1000, 1);
  int64_t c = media(3000, 1000, 1000, 1);
  // Equal priorities leave the order to the id.
  int64_t ja = job({.ref = a, .arg = "0", .priority = 100});
  int64_t jb = job({.ref = b, .arg = "0", .priority = 100});
  int64_t jc = job({.ref = c, .arg = "0", .priority = 100});

  // encode_slots absent, or 0: one slot.
  for (int slots : {-1, 0}) {
    SCOPED_TRACE(slots);
    // The round with -1 writes nothing, which tests the absent setting.
    if (slots >= 0) {
      ASSERT_TRUE(db::setSetting(D(), "encode_slots", slots));
    }
    auto q = server::estimateQueue(*app, m, {});
    // Starts are compared exactly, so the expected sums must be added in the order the simulation
    // adds them. One slot gives 0, about 322.6 and about 967.7.
    EXPECT_EQ(q.starts, (std::map<int64_t, double>{{ja, 0}, {jb, est(0, 1000)}, {jc, est(0, 1000) + est(0, 2000)}}));
    EXPECT_NEAR(q.playable, est(0, 1000) + est(0, 2000) + est(0, 3000), 1e-6);
    EXPECT_NEAR(q.done, q.playable, 1e-6);
  }
  // Two slots: the first two start at once, the third where the shorter one ends.
  ASSERT_TRUE(db::setSetting(D(), "encode_slots", 2));
  auto q = server::estimateQueue(*app, m, {});
  EXPECT_EQ(q.starts, (std::map<int64_t, double>{{ja, 0}, {jb, 0}, {jc, est(0, 1000)}}));
  // The third encode runs from about 322.6 to 1290.3 s, past the end of the second at 645.2.
  EXPECT_NEAR(q.done, est(0, 1000) + est(0, 3000), 1e-6);
  // More slots than encodes: each starts at once (and a huge number costs no memory).
  for (int64_t many : {int64_t{3}, int64_t{1} << 40}) {
    ASSERT_TRUE(db::setSetting(D(), "encode_slots", many));
    auto all = server::estimateQueue(*app, m, {});
    EXPECT_EQ(all.starts, (std::map<int64_t, double>{{ja, 0}, {jb, 0}, {jc, 0}})) << many;
    // With a slot for each encode, the longest alone decides the end.
    EXPECT_NEAR(all.done, est(0, 3000), 1e-6) << many;
  }
}

TEST_F(Feed, TheSimulationOrdersDueHeldBackAndForeseenWork) {
  noProfiles();
  server::SpeedModel m;
  auto est = [&](int64_t pass, double d, int64_t px) { return m.estimate("normalize", pass, d, px); };
  const int64_t px = 1920 * 1080;
  // A media encoding its first pass of three, and another whose second pass waits.
  int64_t run = media(3600, 1920, 1080, 3);
  int64_t other = media(1800, 1920, 1080, 2, 1);
  // Built by hand in place of an entry from the active list, holding what the simulation needs:
  // the job, its progress and the media's length and picture.
  server::Activity e;
  e.job.id = running({.ref = run, .arg = "0"}, 0.5);
  e.job.kind = "normalize";
  e.job.arg = "0";
  e.runProgress = 0.5;
  e.media = server::MediaRef{};
  e.media->duration = 3600;
  e.media->width = 1920;
  e.media->height = 1080;
  // Due at 200, then held back at 200 until tomorrow, then due at 300.
  int64_t held = job({.ref = other, .arg = "1", .priority = 200, .notBefore = now() + 86400});
  int64_t due200 = job({.ref = other, .arg = "1", .priority = 200});
  int64_t due300 = job({.ref = other, .arg = "1", .priority = 300});

  auto q = server::estimateQueue(*app, m, {e});
  // The single slot is busy for half of the running encode, about 1204 s, before anything queued
  // can start.
  const double left = est(0, 3600, px) * 0.5;
  // At 200: the due job, the held one, then the running media's foreseen pass 1; at 300 the
  // due job, then the foreseen pass 2.
  const double t1 = left + est(1, 1800, px);
  const double t2 = t1 + est(1, 1800, px);
  const double t3 = t2 + est(1, 3600, px);
  // Foreseen passes take up the slot but have no job id, so they show only through the later start
  // of due300.
  EXPECT_EQ(q.starts, (std::map<int64_t, double>{{due200, left}, {held, t1}, {due300, t3}}));
  // The other media has its first pass behind it, so its waiting jobs do not move this time.
  EXPECT_NEAR(q.playable, left, 1e-6);  // only the running first pass
  EXPECT_NEAR(q.done, t3 + est(1, 1800, px) + est(2, 3600, px), 1e-6);

  // A probe in the queue foresees the model's passes (3 without a film profile) of an
  // average film, with no start of its own.
  int64_t probe = job({.kind = "probe", .ref = other});
  auto withProbe = server::estimateQueue(*app, m, {e});
  EXPECT_FALSE(withProbe.starts.contains(probe));
  EXPECT_NEAR(withProbe.done - q.done, est(0, 0, 0) + est(1, 0, 0) + est(2, 0, 0), 1e-6);
  EXPECT_GT(withProbe.playable, q.playable);  // its first pass makes a media playable
  EXPECT_EQ(server::learnSpeeds(*app).passes, 3);
}

TEST_F(Feed, PreparationLanesEstimateFromDefaultsOrLearnedSpeeds) {
  int64_t a = media(3000, 0, 0);
  int64_t b = media(6000, 0, 0);
  // This row marks b as playable without preparation, so its direct job does not add to the
  // playable time.
  exec("INSERT INTO media_direct (media_id) VALUES (?)", b);
  job({.kind = "direct", .ref = a});
  job({.kind = "direct", .ref = b});                                   // ready as it is: not playable-blocking
  // The wait of 100 s is longer than the 61 s the clock advances below, so this job stays out of
  // both estimates.
  job({.kind = "direct", .ref = a, .notBefore = now() + 100});         // not due
  job({.kind = "directextras", .ref = a});                             // 3000 / 60
  job({.kind = "directthumbs", .ref = b});                             // 6000 / 120, same lane
  job({.kind = "levels", .ref = a});                                   // 3000 / 60 / 2
  // With the 25 s of the job above, this adds 5400 / 60 / 2 = 45 s. The levels lane comes to 70 s
  // and stays below the extras lane.
  job({.kind = "levels", .ref = 999});                                 // unknown media: 5400 s
  auto p = server::prepareETA(*app);
  // Only a's due direct job counts, at the default 300 s of media a second: 10 s.
  EXPECT_NEAR(p.playable, 3000.0 / 300, 1e-9);
  // 50 + 50 = 100 s. Lanes run side by side, so the longest one counts, not their sum.
  EXPECT_NEAR(p.done, 3000.0 / 60 + 6000.0 / 120, 1e-9);  // the extras lane is the longest

  // A finished direct job teaches its speed: 6000 s of media in 4 s.
  job({.kind = "direct", .state = "done", .ref = b, .started = now() - 10, .finished = now() - 6});
  // Moves past the time for which the first estimate is kept; otherwise the newly finished job
  // would not show.
  clock.advance(61s);
  p = server::prepareETA(*app);
  // 6000 s in 4 s is 1500 a second, so a's 3000 s now take 2 s.
  EXPECT_NEAR(p.playable, 3000.0 / 1500, 1e-9);
}

// ---- The feed -----------------------------------------------------------------------------

TEST_F(Feed, ActiveListsOnlyThisProcesssRunsWithTheirPlanLadderAndEta) {
  threeRungs();
  int64_t m = media(7200, 1280, 720, 2);
  // The speed clock gained 0.4 in 100 s, which gives the eta of 125 s checked below.
  int64_t mine = running({.ref = m, .arg = "0"}, 0.5, now() - 100, 0.1, "video");
  // Running according to its row, with the worker "local", but not registered with the runner: it
  // must be missing from the active list.
  int64_t elsewhere = job({.state = "running", .ref = m, .arg = "1", .started = now() - 50, .worker = "local"});
  int64_t probe = running({.kind = "probe", .ref = m}, 0.2);
  int64_t other = running({.kind = "hash", .ref = m}, 0.2);  // not a pipeline kind

  base::Json f = feed();
  EXPECT_EQ(keys(f), (std::vector<std::string>{"active", "next", "queued", "recent", "time", "eta_playable", "eta_done"}));
  // Both runs started at the same second, so the id decides. The hash run is registered as well
  // but filtered out by its kind.
  EXPECT_EQ(ids(f["active"]), (std::vector<int64_t>{mine, probe}));  // by start, then id
  (void)elsewhere;
  (void)other;
  const base::Json& e = f["active"][0];
  EXPECT_EQ(e["progress"], 0.5);
  EXPECT_EQ(e["stage"], "video");
  // The worker "local" is shown under the name "built-in".
  EXPECT_EQ(e["where"], base::Json::array({"built-in"}));
  EXPECT_EQ(e["eta"], 125);
  EXPECT_EQ(keys(e["media"]), (std::vector<std::string>{"id", "label", "file", "path", "duration", "width", "height",
                                                        "dynamic", "channels", "passes_done", "passes_total"}));
  EXPECT_EQ(e["media"]["width"], 1280);
  // The job argument "0" is shown as pass 1, since plans count passes from 1.
  EXPECT_EQ(e["plan"], base::Json::parse(R"({"pass":1,"total":2,"video":["240p H.264"],
      "audio":["AAC 2.0","AAC 5.1","AAC 2.0"],"extras":true,"original":false})"));
  // Pass 2 of the 720-line media plans only the 720p rendition; the other run of pass 2 is
  // not this process's, yet its queued-or-running state shows.
  ASSERT_EQ(e["ladder"].size(), 2u);
  EXPECT_EQ(e["ladder"][0]["state"], "running");
  // The ladder goes by the job rows, not by the runner's live entries.
  EXPECT_EQ(e["ladder"][1]["state"], "running");
  EXPECT_EQ(e["ladder"][1]["video"], base::Json::array({"720p H.264"}));
  // A fifth of the probe is done, so 0.8 of the default 5 s is left: 4 s.
  EXPECT_EQ(f["active"][1]["eta"], 5 * 0.8);  // the short kinds' default
  EXPECT_FALSE(f["active"][1].contains("plan"));
  // Only a lower bound: the running encode alone needs 125 s, and the queue adds further work.
  EXPECT_GE(f["eta_done"].get<double>(), 125);
  EXPECT_EQ(f["time"], now());
}

TEST_F(Feed, TheLadderGivesEachPassTheStateOfItsJob) {
  threeRungs();
  struct Tcase {
    std::string name;
    std::vector<std::pair<std::string, std::string>> jobs;  // arg, state (in id order)
    int64_t passesDone;
    std::vector<std::string> want;
  };
  // The wanted list holds pass 1 and then pass 2. A pending job sets the state of its pass;
  // without one, passes below passesDone are "done" and the others "planned".
  const std::vector<Tcase> cases = {
      {"nothing pending", {}, 1, {"done", "planned"}},
      {"pass 2 by argument 1", {{"1", "queued"}}, 1, {"done", "queued"}},
      {"running wins over a later queued twin", {{"1", "running"}, {"1", "queued"}}, 0, {"planned", "running"}},
      {"and over an earlier one", {{"1", "queued"}, {"1", "running"}}, 0, {"planned", "running"}},
      {"an argument with + is not its pass", {{"1+", "queued"}}, 0, {"planned", "planned"}},
      {"finished jobs do not count", {{"0", "failed"}}, 0, {"planned", "planned"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new media for each case keeps the jobs of earlier cases out of its ladder.
    int64_t m = media(600, 1920, 1080, 2, c.passesDone);
    for (const auto& [arg, state] : c.jobs) job({.state = state, .ref = m, .arg = arg});
    server::MediaRefs refs;
    server::mediaRefsOf(*app, {m}, refs);
    std::vector<std::string> got;
    for (const auto& p : server::ladderOf(*app, &*refs[m])) got.push_back(p.state);
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(Feed, PlansListTheRenditionsTheSourceCanFeed) {
  threeRungs();
  struct Tcase {
    std::string name;
    int64_t height;
    std::string arg;
    std::vector<std::string> video;
  };
  // Argument "0" is the pass with 240p, "1" the one with 1080p and 720p. A rung taller than the
  // source is dropped, except 240p, which stays even for 144 lines.
  const std::vector<Tcase> cases = {
      {"a 720-line source skips 1080p", 720, "1", {"720p H.264"}},
      {"an unknown height plans every rung", 0, "1", {"1080p H.264", "720p H.264"}},
      {"240 lines are always planned", 144, "0", {"240p H.264"}},
      {"a lower source plans nothing taller", 144, "1", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The width follows from 16:9: 720 lines give 1280, and an unknown height of 0 gives width 0.
    int64_t m = media(600, c.height * 16 / 9, c.height);
    server::MediaRefs refs;
    server::mediaRefsOf(*app, {m}, refs);
    auto plan = server::passPlan(*app, &*refs[m], c.arg);
    // A pass with nothing to make still has a plan, with an empty video list; that differs from
    // the missing plan checked further down.
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->video, c.video);
  }
  int64_t m = media(600, 1920, 1080);
  server::MediaRefs refs;
  server::mediaRefsOf(*app, {m}, refs);
  // No plan for an argument that is empty, not a number, negative or past the end: two passes
  // allow only "0" and "1".
  for (std::string arg : {"", "x", "-1", "2"}) EXPECT_FALSE(server::passPlan(*app, &*refs[m], arg)) << arg;
  EXPECT_FALSE(server::passPlan(*app, nullptr, "0"));
}

TEST_F(Feed, ChunkedEncodesShowTheChunksProgressSpeedAndMachines) {
  threeRungs();
  int64_t m = media(480, 1920, 1080);
  // The chunk below stores this row's id as text in its worker column, and the feed turns it back
  // into the name.
  int64_t w = exec("INSERT INTO workers (name, token, created_at) VALUES ('attic', 'hash of attic', 0)");
  // The progress of 0.1 and the stage "chunks 1/4" are set to differ from what the chunks say, so
  // the checks show which source wins.
  int64_t id = running({.ref = m, .arg = "0"}, 0.1, 0, 0, "chunks 1/4");
  chunk(id, m, 0, "done", "", 1, 0);
  chunk(id, m, 1, "running", "local", 0.5, 2);
  chunk(id, m, 2, "running", std::to_string(w), 0.25, 3);
  chunk(id, m, 3, "queued", "", 0, 0);
  base::Json e = feed()["active"][0];
  EXPECT_EQ(e["chunks"], base::Json::parse(R"({"total":4,"done":1,"running":2,"workers":["built-in","attic"]})"));
  // The mean over all four chunks, with the queued one as 0: 1.75 / 4 = 0.4375, in place of the
  // live 0.1.
  EXPECT_EQ(e["progress"], (1 + 0.5 + 0.25) / 4);
  // The speeds of the two running chunks add up, 2 + 3, as they work at the same time.
  EXPECT_EQ(e["speed"], 5);
  EXPECT_EQ(e["stage"], "video");
  EXPECT_EQ(e["where"], base::Json::array({"built-in", "attic"}));
}

TEST_F(Feed, NextListsDueJobsFirstWithWhyOthersWaitAndWhenEncodesStart) {
  threeRungs();
  int64_t m = media(600, 1920, 1080);
  // Created first but with the larger priority number, so it must come after j7 and j8: lower
  // numbers go first, and the id decides only between equals.
  int64_t j9 = job({.kind = "probe", .ref = m, .priority = 150});
  int64_t j7 = job({.ref = m, .arg = "0", .priority = 100});
  int64_t j8 = job({.kind = "qa", .ref = m, .priority = 100});
  int64_t held = job({.ref = m, .arg = "1", .priority = 300, .notBefore = now() + 600});
  int64_t failing =
      job({.kind = "identify", .ref = m, .priority = 10, .notBefore = now() + 60, .error = "TMDB is unreachable"});
  job({.kind = "hash", .ref = m, .priority = 1});  // not a pipeline kind

  base::Json f = feed();
  // Being due outranks priority: the failing job has priority 10 and still stands behind the due
  // job of priority 150.
  EXPECT_EQ(ids(f["next"]), (std::vector<int64_t>{j7, j8, j9, failing, held}));
  EXPECT_EQ(f["queued"], 5);
  const base::Json& first = f["next"][0];
  EXPECT_EQ(first["starts"], 1);  // starts at once: shown as 1 s
  EXPECT_EQ(first["plan"]["pass"], 1);
  EXPECT_FALSE(first.contains("waits"));
  EXPECT_FALSE(f["next"][1].contains("starts"));  // not an encode
  // A stored error becomes the reason for waiting; a held job without one shows "retry later".
  EXPECT_EQ(f["next"][3]["waits"], "TMDB is unreachable");
  EXPECT_EQ(f["next"][3]["until"], now() + 60);
  EXPECT_EQ(f["next"][4]["waits"], "retry later");
  EXPECT_EQ(f["next"][4]["until"], now() + 600);
  EXPECT_GT(f["next"][4]["starts"].get<double>(), 1);  // after the encode and the probe's passes

  // The limit cuts the due round before the waiting one.
  server::MediaRefs refs;
  auto [two, queued] = server::activityNext(*app, refs, 2);
  // The limit shortens the list but not the count of queued jobs.
  EXPECT_EQ(queued, 5);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].job.id, j7);
  EXPECT_EQ(two[1].job.id, j8);
}

TEST_F(Feed, RecentListsNewestFinishedEncodesAndChecksWithTheirSpeed) {
  threeRungs();
  int64_t m = media(3600, 1920, 1080);
  const int64_t t = now() - 100;
  int64_t older = job({.state = "done", .ref = m, .arg = "0", .started = t - 2000, .finished = t - 1800});
  // Finishes at the same second as the next job, which has the higher id and must therefore be
  // listed first.
  int64_t sameA = job({.kind = "qa", .state = "failed", .ref = m, .started = t - 10, .finished = t});
  int64_t sameB = job({.state = "done", .ref = m, .arg = "1", .started = t - 1800, .finished = t});
  // This job and the probe after it finished latest, so they would head the list if cancelled jobs
  // or probes were let in.
  job({.state = "cancelled", .ref = m, .arg = "0", .started = t - 5, .finished = t + 50});
  job({.kind = "probe", .state = "done", .ref = m, .started = t - 5, .finished = t + 50});
  // Refers to a media id that was not created, and has no start time.
  int64_t gone = job({.state = "failed", .ref = 4242, .arg = "0", .finished = t - 3000});

  base::Json recent = feed()["recent"];
  EXPECT_EQ(ids(recent), (std::vector<int64_t>{sameB, sameA, older, gone}));
  EXPECT_EQ(recent[0]["speed"], 2);  // 3600 s of video in 1800 s
  // 3600 s of video in 200 s. The rows leave their duration at 0, so the length comes from the
  // media.
  EXPECT_EQ(recent[2]["speed"], 18);
  EXPECT_FALSE(recent[1].contains("speed"));
  EXPECT_FALSE(recent[1].contains("plan"));
  EXPECT_EQ(recent[0]["plan"]["pass"], 2);
  // A media that no longer exists: neither media nor plan.
  EXPECT_FALSE(recent[3].contains("media"));
  EXPECT_FALSE(recent[3].contains("plan"));

  // Ten more finished encodes overfill the list, which stops at eight.
  for (int i = 0; i < 10; ++i) job({.state = "done", .ref = m, .arg = "0", .started = t - 9, .finished = t + 10 + i});
  EXPECT_EQ(feed()["recent"].size(), 8u);
}

TEST_F(Feed, ReferencesNameThePlacedWorkItsRootAndTheSourcesChannels) {
  auto exec2 = [&](std::string_view sql, auto... args) { return exec(sql, args...); };
  int64_t series =
      exec2("INSERT INTO works (kind, original_title, created_at, updated_at) VALUES ('series', 'Dark', 0, 0)");
  auto cut = server::newCut(D(), series, "tmdb", true, "");
  ASSERT_TRUE(cut) << cut.error().message();
  int64_t season = exec2(
      "INSERT INTO works (kind, parent_id, cut_id, season, created_at, updated_at) VALUES ('season', ?, ?, 1, 0, 0)",
      series, cut->cut);
  auto episode = [&](int n) {
    return exec2(
        "INSERT INTO works (kind, parent_id, cut_id, season, episode, created_at, updated_at) "
        "VALUES ('episode', ?, ?, 1, ?, 0, 0)",
        season, cut->cut, n);
  };
  // Episode 2 is created first and gets the lower id, so a label chosen by id instead of episode
  // number would fail below.
  int64_t e2 = episode(2), e1 = episode(1);
  int64_t m = media(1300, 1920, 1080);
  for (int64_t e : {e2, e1}) {
    auto slot = server::ensureSlot(D(), cut->version, e);
    ASSERT_TRUE(slot);
    // One media placed in both episodes, again with episode 2 first, so the order of placements
    // does not favour episode 1 either.
    exec("INSERT INTO placements (media_id, slot_id, copy) VALUES (?, ?, ?)", m, *slot, m);
  }
  // The poster belongs to the series, not to an episode, so it is found only by going up to the
  // root work.
  int64_t poster = exec(
      "INSERT INTO artwork (owner, owner_id, kind, src, state, created_at) VALUES ('work', ?, 'poster', 'x', 'ready', 0)",
      series);
  // The reference should report 6 channels, the most of the two audio streams and not the first.
  exec("INSERT INTO source_probes (fp, zprobe) VALUES ((SELECT fp FROM media WHERE id = ?), zprobe(?))", m,
       R"({"streams":[{"codec_type":"video","channels":0},{"codec_type":"audio","channels":2},
           {"codec_type":"audio","channels":6},{"codec_type":"subtitle"}]})");
  int64_t broken = media(10, 0, 0);
  exec("INSERT INTO source_probes (fp, zprobe) VALUES ((SELECT fp FROM media WHERE id = ?), zprobe('not json'))",
       broken);
  int64_t bare = media(10, 0, 0);

  server::MediaRefs refs;
  // The list holds an id without a media row, 777, and m twice. The unknown id must give an empty
  // reference, not an error.
  server::mediaRefsOf(*app, {m, broken, bare, 777, m}, refs);
  ASSERT_TRUE(refs[m]);
  const server::MediaRef& r = *refs[m];
  EXPECT_EQ(r.label, server::workTitlesOf(*app, {e1})[e1]);
  // Also shows that the two episodes have different titles; otherwise the check above would prove
  // nothing.
  EXPECT_NE(r.label, server::workTitlesOf(*app, {e2})[e2]);
  EXPECT_EQ(r.rootID, series);
  EXPECT_EQ(r.poster, poster);
  EXPECT_EQ(r.channels, 6);
  // A probe result that cannot be parsed costs only the channel count; the reference itself is
  // still made.
  EXPECT_EQ(refs[broken]->channels, 0);
  EXPECT_EQ(refs[bare]->label, refs[bare]->file);  // no placement: the file's name, no root or poster
  EXPECT_EQ(refs[bare]->rootID, 0);
  EXPECT_FALSE(refs[777]);

  // Within 10 s a new map is filled from the process cache: a change of the row does not show.
  exec("UPDATE media SET passes_done = 2 WHERE id = ?", m);
  server::MediaRefs again;
  server::mediaRefsOf(*app, {m}, again);
  EXPECT_EQ(again[m]->passesDone, 0);
  // One second past the 10 s for which the process cache answers.
  clock.advance(11s);
  server::MediaRefs later;
  server::mediaRefsOf(*app, {m}, later);
  EXPECT_EQ(later[m]->passesDone, 2);
  EXPECT_EQ(later[m]->rootID, series);  // the slow parts from the memo cache
}

TEST_F(Feed, TheFeedIsKeptFiveSecondsAndTheJobListShowsItsEstimates) {
  threeRungs();
  int64_t m = media(600, 1920, 1080);
  int64_t first = job({.ref = m, .arg = "0"});
  EXPECT_EQ(ids(server::activityFeed(*app)["next"]), (std::vector<int64_t>{first}));
  int64_t second = job({.kind = "probe", .ref = m});
  // The probe is already in the table but stays hidden while the kept feed is served.
  EXPECT_EQ(ids(server::activityFeed(*app)["next"]), (std::vector<int64_t>{first}));
  clock.advance(6s);
  EXPECT_EQ(ids(server::activityFeed(*app)["next"]), (std::vector<int64_t>{first, second}));

  http::Mux mux;
  server::apiJobs(*app, mux);
  auto r = http::Request::make("GET", "/api/admin/jobs", "");
  auto u = std::make_shared<server::User>();
  u->id = 1;
  u->role = "admin";
  // The handler is called without a login, so the request gets its admin user directly.
  server::setRequestUser(r, {u, u, false});
  http::Recorder w;
  mux.serve(w, r);
  w.finish();
  auto list = base::parseJSON(w.body);
  ASSERT_TRUE(list) << w.body;
  // Rows are keyed by id, so the checks do not depend on the order of the job list.
  std::map<int64_t, base::Json> rows;
  for (const auto& row : (*list)["items"]) rows[row["id"].get<int64_t>()] = row;
  // The encode can start at once, which is shown as 1, as in the feed. The probe is not an encode
  // and has no start.
  EXPECT_EQ(rows[first]["starts"], 1);
  EXPECT_FALSE(rows[second].contains("starts"));
}

}  // namespace activity_test

#pragma GCC diagnostic pop
