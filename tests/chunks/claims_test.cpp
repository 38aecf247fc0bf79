// Claiming chunks, stale chunks of silent workers, failures, taking chunks back, file names of
// uploads, source links and the chunk wake-up, on a real database with a fake clock.
#include <set>

#include "base/jsonvalue.h"
#include "db/settings.h"
#include "http/api.h"
#include "server/jobs/chunks.h"
#include "server/jobs/claims.h"
#include "server/jobs/runner.h"
#include "chunks/fixture.h"

namespace chunks_test {

// Each test writes media, job, chunk and worker rows straight into the database in the state it
// needs, calls a server function and reads the rows back. A claim that should succeed needs
// addMedia first, then addJob, whose id goes into addChunk. Times are offsets from the fake
// clock's now(), so a limit can be approached to the second. Chunk ownership is the thread through
// most tests: a claim sets state and worker, and later reports count only while both still match.
// The SafeRel and Wakeup tests need no application and stand alone.
class Claims : public ChunkApp {
 protected:
  // The two signatures differ in bit depth as well as encoder, and capsWith keeps the depths in
  // separate maps, so a machine can be given the means for one and not the other.
  wproto::Signature x264, x265ten;

  void SetUp() override {
    ChunkApp::SetUp();
    x264.encoders = {{"h264/8", "libx264"}};
    x265ten.encoders = {{"hevc/10", "libx265"}};
  }

  // The three rows share one fp, "fp1" for id 1, which links the media to its stored probe. An
  // ASSERT that fails here leaves only this helper, not the test that called it.
  void addMedia(int64_t id, const std::string& probe = R"({"format":{"duration":"250"},"streams":[]})") {
    std::string fp = fmt::format("fp{}", id);
    exec(fmt::format("INSERT INTO source_files (fp, size, first_seen) VALUES ('{}', 1, 0)", fp));
    ASSERT_TRUE(D().exec("INSERT INTO media (id, fp, duration, analysis, created_at, updated_at) VALUES (?, ?, 250, ?, 0, 0)",
                         id, fp, R"({"scan":"progressive","fps":"25","disp_w":320,"disp_h":240,"dynamic":"sdr"})"));
    ASSERT_TRUE(D().exec("INSERT INTO source_probes (fp, zprobe) VALUES (?, zprobe(?))", fp, probe));
  }

  // The defaults give a queued chunk of media 1 that nobody holds, with NULL times. Tests name
  // only the fields that matter to them, and designated initializers must follow the order
  // declared here. A null sig means x264.
  struct Chunk {
    int64_t job = 0, media = 1, idx = 0;
    std::string state = "queued";
    const wproto::Signature* sig = nullptr;
    std::optional<std::string> worker;
    int64_t attempts = 0;
    std::optional<int64_t> heartbeat, moved;
    double progress = 0;
  };
  int64_t addChunk(const Chunk& c) {
    wproto::Task t;
    t.jobID = c.job;
    t.mediaID = c.media;
    t.index = c.idx;
    // Chunks are 120 seconds long and adjoin: index 0 covers 0 to 120, index 1 covers 120 to 240.
    t.range = {double(c.idx) * 120, double(c.idx + 1) * 120};
    t.signature = c.sig ? *c.sig : x264;
    // The signature column and the spec are both marshalled from the same task, so they agree. The
    // spec is built before the insert yields an id, so it can't hold the chunk's own id.
    auto r = D().exec(
        "INSERT INTO chunks (job_id, media_id, pass, idx, start, \"end\", state, worker, signature, spec, dir, attempts, "
        "progress, heartbeat, moved_at, created_at) VALUES (?, ?, 0, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0)",
        c.job, c.media, c.idx, t.range.start, t.range.end, c.state, c.worker, wproto::marshal(t.signature),
        wproto::marshal(t), (dir / fmt::format("chunk-{}-{:04d}", c.job, c.idx)).string(), c.attempts, c.progress,
        c.heartbeat, c.moved);
    // A fatal ASSERT can't be used in a function that returns a value, so a failed insert is
    // recorded here and 0 is returned.
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->lastInsertId : 0;
  }
  struct RowOf {
    std::string state;
    std::optional<std::string> worker, error;
    int64_t attempts = 0;
    double progress = 0;
    std::optional<int64_t> heartbeat, moved;
  };
  // The optional fields keep NULL apart from an empty string or zero, which lets a test check that
  // a worker was really cleared.
  RowOf row(int64_t id) {
    RowOf r;
    auto s = D().queryRow("SELECT state, worker, error, attempts, progress, heartbeat, moved_at FROM chunks WHERE id = ?", id)
                 .scan(r.state, r.worker, r.error, r.attempts, r.progress, r.heartbeat, r.moved);
    EXPECT_TRUE(s) << s.error().message();
    return r;
  }
  // Separates the two ways of getting no task: an error fails the test here, while an empty result
  // is passed on and means there was nothing to claim.
  std::optional<wproto::Task> claim(std::string_view worker, const norm::Capabilities& caps,
                                    std::optional<int64_t> job = std::nullopt) {
    auto t = server::claimChunk(*app, worker, &caps, job);
    EXPECT_TRUE(t) << t.error().message();
    return t ? *t : std::nullopt;
  }
};

TEST_F(Claims, ClaimsInJobAndIndexOrderOnlyWhatTheMachineCanEncode) {
  addMedia(1);
  addMedia(2);
  // The cancelled job is enqueued first, so its chunk would be the first handed out if the job's
  // state were ignored. The other two show that chunks of running and of queued jobs can both be
  // claimed.
  int64_t cancelled = addJob(1, "cancelled"), first = addJob(1), second = addJob(2, "queued");
  addChunk({.job = cancelled, .media = 1, .idx = 0});
  int64_t hevc = addChunk({.job = first, .media = 1, .idx = 0, .sig = &x265ten});
  int64_t done = addChunk({.job = first, .media = 1, .idx = 1, .state = "done"});
  int64_t f2 = addChunk({.job = first, .media = 1, .idx = 2});
  // Index 1 is inserted before index 0 on purpose, so that the order of insertion can't pass for
  // the order of index.
  int64_t s1 = addChunk({.job = second, .media = 2, .idx = 1});
  int64_t s0 = addChunk({.job = second, .media = 2, .idx = 0});
  (void)done;
  // Set to false here and to true further down, which shows that each claim reads the setting
  // afresh rather than taking it from the stored spec.
  ASSERT_TRUE(db::setSetting(D(), "hw_decode", base::Json(false)));

  const auto h264only = capsWith({"libx264"}), tenBit = capsWith({}, {"libx265"});
  // Called directly because the claim() helper passes a pointer to real capabilities and so can't
  // express their absence.
  EXPECT_FALSE(server::claimChunk(*app, "local", nullptr, std::nullopt).value()) << "no capabilities, no chunk";
  // The first job does have a 10-bit chunk waiting, so this comes back empty only because the
  // search is limited to the second job.
  EXPECT_FALSE(claim("7", tenBit, second)) << "the job given has no 10-bit chunk";

  auto t = claim("7", h264only);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->chunkID, f2) << "the cancelled job's chunk and the 10-bit one are passed over";
  EXPECT_EQ(t->index, 2);
  EXPECT_FALSE(t->hwDecode);
  auto r = row(f2);
  EXPECT_EQ(r.state, "running");
  EXPECT_EQ(r.worker, "7");
  EXPECT_EQ(r.attempts, 1);
  // Both times start at the claim, so the limits on silence and on lack of progress are counted
  // from this moment and not from an earlier holder's values.
  EXPECT_EQ(r.heartbeat, now());
  EXPECT_EQ(r.moved, now());
  // The stored spec has no probe: the claim fills it from the media's source, with its analysis.
  ASSERT_TRUE(t->probe.is_object());
  EXPECT_EQ(t->probe["format"]["duration"], "250");
  ASSERT_TRUE(t->analysis);
  EXPECT_EQ(t->analysis->fps, "25");

  EXPECT_EQ(claim("local", h264only)->chunkID, s0) << "then the next job, index 0 first";
  ASSERT_TRUE(db::setSetting(D(), "hw_decode", base::Json(true)));
  auto last = claim("local", h264only);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->chunkID, s1);
  EXPECT_TRUE(last->hwDecode);
  EXPECT_FALSE(claim("local", h264only)) << "nothing left that it can encode";
  // Being passed over by the 8-bit machines left this chunk queued, so the first machine able to
  // encode it still gets it.
  EXPECT_EQ(claim("8", tenBit)->chunkID, hevc);
}

TEST_F(Claims, TwoMachinesNeverGetTheSameChunk) {
  addMedia(1);
  int64_t job = addJob(1);
  for (int i = 0; i < 40; ++i) addChunk({.job = job, .idx = i});
  const auto caps = capsWith({"libx264"});
  // Guards only the set of results. The claims run outside it, so the four threads really compete
  // in the database.
  std::mutex mu;
  std::multiset<int64_t> got;
  std::vector<std::thread> ts;
  for (int w = 0; w < 4; ++w)
    ts.emplace_back([&, w] {
      for (;;) {
        auto t = server::claimChunk(*app, std::to_string(w), &caps, std::nullopt);
        // A failed ASSERT returns from the lambda, ending this thread alone; the others go on
        // until the queue is empty.
        ASSERT_TRUE(t) << t.error().message();
        if (!*t) return;
        std::lock_guard lk(mu);
        got.insert((*t)->chunkID);
      }
    });
  for (auto& t : ts) t.join();
  // The multiset keeps duplicates, so the two sizes check different things. One chunk handed out
  // twice would give 41 entries but 40 distinct ids; one never handed out would give 39 of each.
  EXPECT_EQ(got.size(), 40u);
  EXPECT_EQ(std::set<int64_t>(got.begin(), got.end()).size(), 40u);
}

TEST_F(Claims, ClaimForAWorker) {
  addMedia(1);
  int64_t job = addJob(1);
  const auto caps = capsWith({"libx264"});
  // The administrator's slots stay NULL and the worker reports 2, so the reported number applies
  // at first.
  int64_t w = addWorker("attic", caps, "idle", 0, std::nullopt, 2);
  const std::string name = std::to_string(w);
  // Of the two running chunks only this one, at 0.4, counts against the slots. The next has
  // progress 1, so its encoding is over and one of the two slots is still free.
  addChunk({.job = job, .idx = 0, .state = "running", .worker = name, .progress = 0.4});
  int64_t uploading = addChunk({.job = job, .idx = 1, .state = "running", .worker = name, .progress = 1});
  int64_t next = addChunk({.job = job, .idx = 2});
  addChunk({.job = job, .idx = 3});
  (void)uploading;

  // A slot is free and chunks are queued, so it is the draining state alone that withholds a task
  // and brings the slots down to 0.
  auto drain = server::claimFor(*app, w, &caps, "draining");
  ASSERT_TRUE(drain);
  EXPECT_TRUE(drain->drain);
  EXPECT_EQ(drain->slots, 0);
  EXPECT_FALSE(drain->task);

  auto c = server::claimFor(*app, w, &caps, "idle");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->slots, 2) << "the slots it reported";
  ASSERT_TRUE(c->task) << "a chunk that only uploads takes no slot";
  EXPECT_EQ(c->task->chunkID, next);
  // The chunk's id appears in the link's path and again inside the token, together with the
  // worker's id, so a token can be checked against both.
  const std::string prefix = fmt::format("/api/worker/source/{}?t=", next);
  ASSERT_TRUE(c->task->source.starts_with(prefix)) << c->task->source;
  auto tok = server::parseSourceToken(*app, c->task->source.substr(prefix.size()));
  ASSERT_TRUE(tok);
  EXPECT_EQ(*tok, std::make_pair(w, next));

  // The chunk just claimed has progress 0 and joins the one at 0.4: two encoding, two slots, no
  // task, though index 3 is still queued.
  c = server::claimFor(*app, w, &caps, "idle");
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->task) << "two chunks encoding fill its two slots";
  EXPECT_EQ(c->slots, 2);
  // With 3 in the slots column, two chunks encoding leave room for index 3, even though the worker
  // still reports 2.
  exec(fmt::format("UPDATE workers SET slots = 3 WHERE id = {}", w));
  EXPECT_TRUE(server::claimFor(*app, w, &caps, "idle")->task) << "the administrator's number wins";
  EXPECT_EQ(server::workerSlots(*app, 999), 1) << "an unknown worker";
}

TEST_F(Claims, SourceTokens) {
  std::string t = server::sourceToken(*app, 3, 17);
  EXPECT_EQ(server::parseSourceToken(*app, t), std::make_pair(int64_t(3), int64_t(17)));
  std::string other = t;
  // The token starts with the worker's id, so changing its first character alters whom it names
  // while the signature stays as it was.
  other[0] = '4';  // another worker under the same signature
  EXPECT_FALSE(server::parseSourceToken(*app, other));
  EXPECT_FALSE(server::parseSourceToken(*app, t.substr(0, t.size() - 1)));
  EXPECT_FALSE(server::parseSourceToken(*app, ""));
  EXPECT_FALSE(server::parseSourceToken(*app, "3.17"));
  // The expiry is inclusive: exactly 12 hours after issue the token is accepted, one second later
  // it is not.
  clock.advance(std::chrono::hours(12));
  EXPECT_TRUE(server::parseSourceToken(*app, t)) << "valid until its expiry";
  clock.advance(std::chrono::seconds(1));
  EXPECT_FALSE(server::parseSourceToken(*app, t));
}

TEST_F(Claims, SilentWorkersLoseTheirChunks) {
  int64_t job = addJob(1);
  int64_t quiet = addWorker("quiet", capsWith({"libx264"}));
  int64_t stuck = addWorker("stuck", capsWith({"libx264"}));
  const std::string q = std::to_string(quiet), s = std::to_string(stuck);
  const int64_t t = now();
  // The heartbeats of 91 and 89 seconds lie on either side of the limit for silence, and the moved
  // times of 601 and 599 on either side of the ten minutes allowed without progress. The chunk
  // named fresh is just inside both, so it must stay running.
  int64_t silent91 = addChunk({.job = job, .idx = 0, .state = "running", .worker = q, .attempts = 1, .heartbeat = t - 91, .moved = t - 91});
  // Just as silent as the chunk before, but on its third attempt, so it ends as failed instead of
  // going back to the queue.
  int64_t third = addChunk({.job = job, .idx = 1, .state = "running", .worker = q, .attempts = 3, .heartbeat = t - 200});
  int64_t still = addChunk({.job = job, .idx = 2, .state = "running", .worker = s, .attempts = 2, .heartbeat = t - 5, .moved = t - 601});
  int64_t fresh = addChunk({.job = job, .idx = 3, .state = "running", .worker = s, .attempts = 1, .heartbeat = t - 89, .moved = t - 599});
  int64_t local = addChunk({.job = job, .idx = 4, .state = "running", .worker = "local", .attempts = 1, .heartbeat = t - 9000});
  // No row in workers has the id 99. The chunk must be freed all the same, or it would stay with a
  // holder that can't return.
  int64_t gone = addChunk({.job = job, .idx = 5, .state = "running", .worker = "99", .attempts = 1, .heartbeat = t - 100});
  exec(fmt::format("UPDATE chunks SET error = 'earlier failure' WHERE id = {}", silent91));

  // The signal has to be taken before the call, since a fire reaches only the waiters that already
  // hold one.
  auto sig = server::chunkWake(*app).wait();
  server::requeueStale(*app);
  EXPECT_TRUE(sig->fired());

  auto r = row(silent91);
  EXPECT_EQ(r.state, "queued");
  EXPECT_FALSE(r.worker);
  EXPECT_EQ(r.error, "earlier failure") << "a chunk back in the queue keeps its error";
  r = row(third);
  EXPECT_EQ(r.state, "failed");
  EXPECT_EQ(r.error, "worker unreachable (3 attempts)");
  EXPECT_EQ(row(still).state, "queued") << "heartbeats without progress for 10 minutes";
  EXPECT_EQ(row(fresh).state, "running");
  EXPECT_EQ(row(local).state, "running") << "this machine's chunks are never taken back here";
  EXPECT_EQ(row(gone).state, "queued");

  EXPECT_EQ(linesWith("Worker quiet stopped responding: its chunks go back to the queue").size(), 1u)
      << "one line per worker and kind of silence";
  EXPECT_EQ(linesWith("Worker stuck made no progress for " + console::duration(std::chrono::minutes(10)) +
                      ": its chunks go back to the queue")
                .size(),
            1u);
  EXPECT_EQ(linesWith("Worker  stopped responding").size(), 1u) << "a worker that no longer exists has no name";
  EXPECT_EQ(linesWith("Worker quiet")[0].system, "encode");

  // The first pass settled every stale chunk and the clock hasn't moved, so this one finds nothing
  // to change.
  auto quietSig = server::chunkWake(*app).wait();
  server::requeueStale(*app);
  EXPECT_FALSE(quietSig->fired()) << "nothing stale: no wake-up";
}

TEST_F(Claims, FailuresAreRetriedTwiceAndWithdrawnChunksRefused) {
  addMedia(1);
  int64_t job = addJob(1);
  // Index 1 appears in the console as "Chunk 2", because the message counts from one.
  int64_t c = addChunk({.job = job, .idx = 1, .state = "running", .worker = "5", .attempts = 1});
  auto sig = server::chunkWake(*app).wait();
  ASSERT_TRUE(server::failChunk(*app, c, "5", base::Error("ffmpeg: exit status 1\nmore lines")));
  EXPECT_TRUE(sig->fired());
  auto r = row(c);
  EXPECT_EQ(r.state, "queued");
  EXPECT_FALSE(r.worker);
  // The row keeps the whole text of the error, including the lines after the first.
  EXPECT_EQ(r.error, "ffmpeg: exit status 1\nmore lines");
  auto lines = linesWith("Chunk 2 of ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].msg.find("failed, it will be retried: ffmpeg: exit status 1"), std::string::npos) << lines[0].msg;
  EXPECT_EQ(lines[0].level, "warn");

  // The failure above cleared the worker, so a second report from the same one no longer comes
  // from the holder. It gets a 409 and leaves the chunk to whoever claims it next.
  auto again = server::failChunk(*app, c, "5", base::Error("late"));
  ASSERT_FALSE(again);
  auto api = http::asApiError(again.error());
  ASSERT_TRUE(api);
  EXPECT_EQ(api->status, 409);
  EXPECT_EQ(api->msg, "chunk withdrawn");

  // Puts the chunk on its third attempt without going through two more claims. Attempts are
  // counted when claiming, so a failure at 1 is retried and a failure at 3 is final.
  exec(fmt::format("UPDATE chunks SET state = 'running', worker = '5', attempts = 3 WHERE id = {}", c));
  ASSERT_TRUE(server::failChunk(*app, c, "5", base::Error("out of memory")));
  EXPECT_EQ(row(c).state, "failed");
  EXPECT_EQ(linesWith("failed, after 3 attempts: out of memory").size(), 1u);
}

TEST_F(Claims, ChunksTakenBackAndTheRunnersStart) {
  int64_t job = addJob(1);
  int64_t l0 = addChunk({.job = job, .idx = 0, .state = "running", .worker = "local", .attempts = 1});
  int64_t remote = addChunk({.job = job, .idx = 1, .state = "running", .worker = "4", .attempts = 1});
  int64_t w4done = addChunk({.job = job, .idx = 2, .state = "done", .worker = "4", .attempts = 1});
  // Only what worker 4 is still running goes back. Its finished chunk keeps its result, and the
  // chunk held by this machine is not touched.
  ASSERT_TRUE(server::takeChunksBack(*app, "4"));
  EXPECT_EQ(row(remote).state, "queued");
  EXPECT_FALSE(row(remote).worker);
  EXPECT_EQ(row(w4done).state, "done");
  EXPECT_EQ(row(l0).state, "running");

  // Chunks of jobs that ended: a failed encode keeps its done chunks for its retry.
  int64_t failedJob = addJob(2, "failed"), doneJob = addJob(3, "done");
  int64_t keptDone = addChunk({.job = failedJob, .media = 2, .idx = 0, .state = "done"});
  addChunk({.job = failedJob, .media = 2, .idx = 1});
  addChunk({.job = doneJob, .media = 3, .idx = 0, .state = "done"});

  // The runner's start gives back what this machine held when the last process ended. The job
  // is due only in a far future: a slot that claimed it at once would fail it (its media does not
  // exist) and drop its chunks before they are read.
  exec(fmt::format("UPDATE jobs SET not_before = {} WHERE id = {}", int64_t{1} << 60, job));
  server::jobs::start(*app->jobs);
  auto r = row(l0);
  EXPECT_EQ(r.state, "queued");
  EXPECT_FALSE(r.worker);
  // Giving a chunk back neither resets nor raises the count; the next claim is what adds to it.
  EXPECT_EQ(r.attempts, 1);
  int64_t n = 0;
  // Three rows went in for the two ended jobs. The queued chunk of the failed job and the finished
  // chunk of the done job are removed, which leaves one.
  ASSERT_TRUE(D().queryRow("SELECT COUNT(*) FROM chunks WHERE job_id IN (?, ?)", failedJob, doneJob).scan(n));
  EXPECT_EQ(n, 1);
  EXPECT_EQ(row(keptDone).state, "done");
}

TEST_F(Claims, OnlyTheHolderChangesItsChunk) {
  int64_t job = addJob(1);
  int64_t c = addChunk({.job = job, .state = "running", .worker = "local"});
  // The text is a list of SET assignments with its parameters after it. A wrong holder is not an
  // error: the call succeeds and yields false, and the row stays as it was.
  EXPECT_FALSE(server::chunkOwned(D(), c, "3", "progress = ?", 0.5).value());
  EXPECT_TRUE(server::chunkOwned(D(), c, "local", "progress = ?, speed = ?", 0.5, 2.0).value());
  EXPECT_EQ(row(c).progress, 0.5);
  exec(fmt::format("UPDATE chunks SET state = 'queued', worker = NULL WHERE id = {}", c));
  EXPECT_FALSE(server::chunkOwned(D(), c, "local", "state = 'done', progress = 1").value()) << "taken back meanwhile";
  EXPECT_EQ(row(c).state, "queued");
}

// Names are cleaned as text first and judged afterwards. "a/../b" stays inside the folder and
// becomes "b", "a/../../b" climbs out of it, and "a/.." leaves nothing, so it is refused like an
// empty name. Absolute paths and drive letters are refused too.
TEST(SafeRel, CleansOrRefusesUploadNames) {
  struct Case {
    const char* name;
    const char* want;  // nullptr: refused
  } cases[] = {
      {"video.mp4", "video.mp4"},
      {"a/./b", "a/b"},
      {"a/../b", "b"},
      {"trick//000001.png", "trick/000001.png"},
      {"trick/", "trick"},
      {"", nullptr},
      {".", nullptr},
      {"a/..", nullptr},
      {"..", nullptr},
      {"../x", nullptr},
      {"a/../../b", nullptr},
      {"/etc/passwd", nullptr},
      {"C:x", nullptr},
      {"c:/x", nullptr},
  };
  for (const auto& c : cases) {
    auto r = server::safeRel(c.name);
    if (!c.want) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), "invalid file name");
    } else {
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(*r, c.want);
    }
  }
}

TEST(Wakeup, FiresEveryHolderOnceAndStartsAfresh) {
  server::Wakeup w;
  // A fire is not remembered for later: the signal handed out next must still be unfired, as the
  // check on a shows.
  w.fire();  // nobody waits: nothing to raise
  auto a = w.wait(), b = w.wait();
  EXPECT_EQ(a, b) << "waiters share the current signal";
  EXPECT_FALSE(a->fired());
  w.fire();
  EXPECT_TRUE(a->fired());
  auto c = w.wait();
  EXPECT_NE(c, a);
  EXPECT_FALSE(c->fired()) << "a wait after a fire gets a fresh signal";
}

}  // namespace chunks_test

namespace chunks_test {

TEST_F(Claims, ALocalChunksProgressIsWrittenAtMostEveryThreeSeconds) {
  int64_t job = addJob(1);
  // Both times start 50 seconds in the past, so that a write to either of them would show.
  int64_t c = addChunk({.job = job, .state = "running", .worker = "local", .heartbeat = now() - 50, .moved = now() - 50});
  auto report = server::localProgress(*app, c);
  const int64_t start = now();
  // The reports come at 0.0, 0.1 and so on up to 0.9 seconds. The first, 0.01, is written at once
  // and the other nine fall within three seconds of it. The loop leaves the clock at 1.0.
  for (int i = 1; i <= 10; ++i) {
    report(i / 100.0, 1.5);
    clock.advance(100ms);
  }
  auto r = row(c);
  EXPECT_DOUBLE_EQ(r.progress, 0.01) << "ten reports in a second: the first one written";
  EXPECT_EQ(r.heartbeat, start);
  EXPECT_EQ(r.moved, start - 50) << "moved_at is left alone for local chunks";
  // This brings the clock to exactly 3.0 seconds after the first write, which is enough for the
  // next report to be written.
  clock.advance(2s);
  report(0.5, 1.5);
  EXPECT_DOUBLE_EQ(row(c).progress, 0.5);
  exec(fmt::format("UPDATE chunks SET state = 'queued', worker = NULL WHERE id = {}", c));
  // Waits out the three seconds again, so that the lost ownership, and not the limit on writes, is
  // what stops the last report.
  clock.advance(3s);
  report(0.9, 1.5);
  EXPECT_DOUBLE_EQ(row(c).progress, 0.5) << "a chunk no longer held is not written";
}

}  // namespace chunks_test
