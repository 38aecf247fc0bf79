// Retiring a store: the plan, the job that moves every media into the other stores and then
// deletes the store, a retirement cancelled half-way, the waits that spend no attempt, a copy
// that fails, and the stop hook.
#include <gtest/gtest.h>

#include "base/jsonvalue.h"
#include "db/fixture.h"
#include "http/api.h"
#include "server/jobs/model.h"
#include "server/jobs/queue.h"
#include "server/library/detail/adopt.h"
#include "server/library/retire.h"
#include "server/stores_fixture.h"

using namespace brindel;
using namespace storetest;

namespace {

// Runs the job that empties a store by calling it directly on the test's thread, then checks the
// outcome in the database, on disk and in the event queue. The helpers build the state it starts
// from: rows with matching files, and a queued job to hand over. The job moves nothing unless the
// store's retiring column is set, so the tests that expect a move set it by hand first. No job
// runner takes part, so an error comes straight back to the test, and the stop hook has to be
// called explicitly.
class Retire : public Stores {
 protected:
  // A media with its files in the store: each name → content (the stem's size is the
  // content's, or `size` when given).
  int64_t mediaIn(int64_t storeId, int n, const std::vector<std::string>& names, int64_t size = 0) {
    // The path relative to the store serves as the file's content too, so the default size in the
    // row is the true one. A given size changes the row alone: a media of 200 GiB still takes a
    // few bytes on disk. The kind comes from the word "audio" in the name, so "a.mp4" is recorded
    // as video.
    std::string fp = fpOf(n);
    exec("INSERT INTO source_files(fp, size, first_seen) VALUES (?, 1, 0)", fp);
    int64_t m = exec("INSERT INTO media(fp, rel_path, created_at, updated_at) VALUES (?, ?, 0, 0)", fp, "film" + fp + ".mkv");
    std::string root;
    EXPECT_TRUE(app.db->queryRow("SELECT path FROM stores WHERE id = ?", storeId).scan(root));
    for (const auto& name : names) {
      std::string rel = "media/" + fp + "/" + name;
      write(fs::path(root) / rel, rel);
      stemRow(m, storeId, rel, size ? size : int64_t(rel.size()), name.find("audio") != std::string::npos ? "audio" : "video");
    }
    return m;
  }
  // The job is really queued, so its id belongs to a row, but the struct is filled by hand with
  // what these tests need. If queuing fails, the expectation is recorded and the id is 0.
  server::Job evacuateJob(int64_t storeId) {
    auto id = server::enqueue(app, "evacuate", storeId, "", 50);
    EXPECT_TRUE(id);
    server::Job j;
    j.id = id.value_or(0);
    j.kind = "evacuate";
    j.ref = storeId;
    return j;
  }
  base::Result<void> run(int64_t storeId) {
    server::Job j = evacuateJob(storeId);
    return server::jobEvacuate(app, base::background(), j);
  }
  // The stores holding the media's stems.
  std::set<int64_t> storesOf(int64_t mediaId) {
    // A media caught between two stores would give two ids here, so comparing with a set of one
    // also proves that no stem was left behind.
    auto ids = db::queryCol<int64_t>(*app.db, "SELECT DISTINCT store_id FROM stems WHERE media_id = ?", mediaId);
    return {ids.begin(), ids.end()};
  }
};

TEST_F(Retire, ThePlanGivesEachMediaToTheFirstStoreWithMoreRoom) {
  int64_t r = store("old", 100 * kGiB, 1);
  // The expected room is 5 GiB less than the free space given: 8 leaves 3, and 105 leaves 100.
  int64_t a = store("a", 8 * kGiB, 2);    // room 3 GiB
  int64_t b = store("b", 105 * kGiB, 3);  // room 100 GiB
  store("off", 500 * kGiB, 4, 0, false);
  mediaIn(r, 1, {"v.mp4", "a.mp4"}, kGiB);  // 2 GiB: to a, which keeps 1 GiB
  mediaIn(r, 2, {"v.mp4"}, kGiB);           // 1 GiB: not more than a's 1 GiB left, to b
  mediaIn(r, 3, {"v.mp4"}, 200 * kGiB);     // fits nowhere
  // Of these two work folders the plan counts one encode: job-7 matches the running row added
  // below, while job-8x matches no job.
  write(dir.path / "old/.brindel-tmp/job-7/x", "");
  write(dir.path / "old/.brindel-tmp/job-8x/x", "");
  exec("INSERT INTO jobs(id, kind, ref, state, created_at) VALUES (7, 'normalize', 1, 'running', 0)");

  auto plan = server::planRetire(app, r);
  ASSERT_TRUE(plan) << plan.error().message();
  base::Json j = *plan;
  // The store's own description is left out. Comparing the rest as one text also catches a field
  // too many or too few. "missing" is the whole 200 GiB of the media that fits nowhere, not the
  // 101 GiB by which it exceeds the 99 left in b.
  j.erase("store");
  EXPECT_EQ(base::dumpJSON(j), base::dumpJSON(base::Json{
                                   {"media", 3},
                                   {"files", 4},
                                   {"bytes", 203 * kGiB},
                                   {"targets", base::Json::array({{{"id", a}, {"path", (dir.path / "a").string()},
                                                                   {"bytes", 2 * kGiB}, {"room_after", kGiB}},
                                                                  {{"id", b}, {"path", (dir.path / "b").string()},
                                                                   {"bytes", kGiB}, {"room_after", 99 * kGiB}}})},
                                   {"missing", 200 * kGiB},
                                   {"encodes", 1},
                               }));
  auto none = server::planRetire(app, 99);
  ASSERT_FALSE(none);
  EXPECT_EQ(http::asApiError(none.error())->status, 404);

  // An empty store plans nothing, with no target.
  int64_t empty = store("empty", 100 * kGiB, 5);
  auto e = server::planRetire(app, empty);
  ASSERT_TRUE(e);
  EXPECT_EQ(base::Json(*e)["targets"], base::Json::array());
  EXPECT_EQ(e->bytes, 0);
}

TEST_F(Retire, EveryMediaMovesAndTheStoreGoes) {
  int64_t r = store("old", 100 * kGiB, 1);
  int64_t a = store("new", 100 * kGiB, 2);
  int64_t m1 = mediaIn(r, 1, {"v.mp4", "a.mp4"});
  int64_t m2 = mediaIn(r, 2, {"v.mp4", ".p1-1700000000/v2.mp4"});  // a pass folder too
  // This file has no row in stems, so it arrives only if the job moves the media's folder and not
  // just the files the database knows.
  write(dir.path / "old/media" / fpOf(1) / "source.json", R"({"source": "x"})");
  server::writeMark(app, (dir.path / "old").string(), "");
  // No job 3 exists, so this leftover must not hold the retirement back; it has to be removed with
  // the rest.
  write(dir.path / "old/.brindel-tmp/job-3/part", "x");
  exec("UPDATE stores SET retiring = 1 WHERE id = ?", r);
  // Subscribed before the run, so that the events the job publishes are waiting in the queue
  // afterwards.
  auto q = app.events->subscribe();
  dbtest::LogCapture log;

  auto done = run(r);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(storesOf(m1), std::set<int64_t>{a});
  EXPECT_EQ(storesOf(m2), std::set<int64_t>{a});
  // The paths in stems are relative to the store, so the same path must now exist under the new
  // root.
  for (const auto& rel : db::queryCol<std::string>(*app.db, "SELECT path FROM stems"))
    EXPECT_TRUE(fs::exists(dir.path / "new" / rel)) << rel;
  EXPECT_TRUE(fs::exists(dir.path / "new/media" / fpOf(1) / "source.json"));
  EXPECT_EQ(integer("SELECT COUNT(*) FROM stores WHERE id = ?", r), 0);
  // The store's root folder itself stays; what the job put or found inside it goes.
  EXPECT_TRUE(fs::exists(dir.path / "old"));
  EXPECT_TRUE(fs::is_empty(dir.path / "old")) << "mark, work folder and media folders gone";
  EXPECT_EQ(log.matching("retired: its files moved to the other stores").size(), 1u);
  std::vector<std::string> events;
  while (auto ev = q->next(std::chrono::steady_clock::now())) events.push_back(**ev);
  EXPECT_NE(std::find(events.begin(), events.end(), R"({"type":"stores","data":{"id":1,"state":"retired"}})"),
            events.end());
  auto online = server::storesOnline(app);
  EXPECT_TRUE(server::playsFrom(app, m1, online));
  EXPECT_TRUE(server::playsFrom(app, m2, online));
}

TEST_F(Retire, CancelledHalfWayEveryMediaPlaysFromOneStore) {
  int64_t r = store("old", 100 * kGiB, 1);
  int64_t a = store("new", 100 * kGiB, 2);
  int64_t m1 = mediaIn(r, 1, {"v.mp4", ".p1-1/a.mp4", ".p2-2/v.mp4"});
  int64_t m2 = mediaIn(r, 2, {"v.mp4", ".p1-1/a.mp4"});
  exec("UPDATE stores SET retiring = 1 WHERE id = ?", r);
  // The administrator cancels while the first media is being moved: when its target's room
  // is read again before the copy (the target's second read, after the job's first listing).
  auto reads = std::make_shared<int>(0);
  // The counter is shared because the function object may be copied, and the copies must count
  // together. Reads of the old store's space don't advance it, since the path is compared first. A
  // change in how often the job reads the target's space would move the moment of the
  // cancellation.
  server::storesOf(app).seams.diskFree = [this, r, reads](const std::string& p) -> base::Result<platform::DiskSpace> {
    if (p == (dir.path / "new").string() && ++*reads == 2)
      (void)app.db->exec("UPDATE stores SET retiring = 0 WHERE id = ?", r);
    return platform::DiskSpace{uint64_t(100 * kGiB), uint64_t(1000 * kGiB)};
  };

  auto done = run(r);
  // A cancelled retirement ends as a success, not as an error to be tried again.
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(storesOf(m1), std::set<int64_t>{a}) << "the media being moved completes, all of it";
  EXPECT_EQ(storesOf(m2), std::set<int64_t>{r}) << "the next one stays where it was";
  EXPECT_EQ(integer("SELECT COUNT(*) FROM stores WHERE id = ?", r), 1);
  auto online = server::storesOnline(app);
  EXPECT_TRUE(server::playsFrom(app, m1, online));
  EXPECT_TRUE(server::playsFrom(app, m2, online));
}

TEST_F(Retire, WaitsThatSpendNoAttempt) {
  struct Case {
    const char* name;
    std::function<void(int64_t store)> setup;
    std::string reason;  // "" for success
    int seconds;
  } cases[] = {
      {"not retiring", [](int64_t) {}, "", 0},
      {"offline",
       [this](int64_t s) {
         exec("UPDATE stores SET retiring = 1 WHERE id = ?", s);
         // Without its media folder and with no mark written, the store counts as offline although
         // its root still exists.
         fs::remove_all(dir.path / "old/media");
       },
       "the store is offline: its files will move when it comes back", 900},
      {"no room",
       [this](int64_t s) {
         exec("UPDATE stores SET retiring = 1 WHERE id = ?", s);
         // The message counts in decimal units: 500 GiB is 536,870,912,000 bytes, shown as 537 GB.
         mediaIn(s, 1, {"v.mp4"}, 500 * kGiB);
       },
       "no store has enough free space (537 GB required)", 900},
      {"an encode writes there",
       [this](int64_t s) {
         exec("UPDATE stores SET retiring = 1 WHERE id = ?", s);
         exec("INSERT INTO jobs(id, kind, ref, state, created_at) VALUES (41, 'normalize', 1, 'running', 0)");
         // The store holds no stems here, so nothing needs moving; the wait is what keeps the
         // store from being deleted under the running job.
         write(dir.path / "old/.brindel-tmp/job-41/part.mp4", "x");
       },
       "waiting for the encodes writing to this store", 60},
  };
  for (const auto& c : cases) {
    // Each case starts again with the same folder names. Rows in media and source_files are not
    // cleared, so a second case that adds a media needs another number than 1.
    exec("DELETE FROM stems");
    exec("DELETE FROM jobs");
    exec("DELETE FROM stores");
    fs::remove_all(dir.path / "old");
    // The path is used again by the next store, so a space reading remembered from the previous
    // case has to go.
    server::forgetSpace(app, (dir.path / "old").string());
    int64_t r = store("old", 100 * kGiB, 1);
    store("other", 100 * kGiB, 2);
    c.setup(r);
    auto res = run(r);
    if (c.reason.empty()) {
      EXPECT_TRUE(res) << c.name;
      EXPECT_EQ(integer("SELECT COUNT(*) FROM stores WHERE id = ?", r), 1) << c.name;
      continue;
    }
    ASSERT_FALSE(res) << c.name;
    auto later = server::laterOf(res.error());
    // A plain error would fail here: the job must return one that carries a reason and a delay.
    // The assertion ends the whole test, so the cases after a failing one don't run.
    ASSERT_TRUE(later) << c.name << ": " << res.error().message();
    EXPECT_EQ(later->first, c.reason) << c.name;
    EXPECT_EQ(later->second, std::chrono::seconds(c.seconds)) << c.name;
  }
}

TEST_F(Retire, AFailedCopyLeavesTheMediaWhereItWasAndTheHookRecordsIt) {
  int64_t r = store("old", 100 * kGiB, 1);
  int64_t a = store("new", 100 * kGiB, 2);
  // With a regular file in place of the folder, nothing can be created beneath it, whatever rights
  // the account has, so the copy fails even for root.
  fs::remove_all(dir.path / "new/media");
  write(dir.path / "new/media", "a file where the folder should be");
  server::writeMark(app, (dir.path / "new").string(), "");  // online by its mark
  int64_t m = mediaIn(r, 1, {"v.mp4"});
  exec("UPDATE stores SET retiring = 1 WHERE id = ?", r);
  auto res = run(r);
  ASSERT_FALSE(res);
  // Only the beginning is compared, because the rest is the cause of the failure, whose wording
  // isn't fixed here.
  EXPECT_TRUE(res.error().message().starts_with("copy media/" + fpOf(1) + "/v.mp4: ")) << res.error().message();
  EXPECT_EQ(storesOf(m), std::set<int64_t>{r});
  EXPECT_TRUE(fs::exists(dir.path / "old/media" / fpOf(1) / "v.mp4"));

  // Subscribed after the run, so the first event read below is the hook's own.
  auto q = app.events->subscribe();
  server::Job job;
  job.kind = "evacuate";
  job.ref = r;
  auto hook = app.jobs->stopHook("evacuate");
  ASSERT_TRUE(hook);
  // The hook gets the very error the job returned, and its message must reach both the column and
  // the listing unchanged.
  hook(app, job, res.error());
  std::string err;
  ASSERT_TRUE(app.db->queryRow("SELECT retire_error FROM stores WHERE id = ?", r).scan(err));
  EXPECT_EQ(err, res.error().message());
  EXPECT_EQ(listed(r).retireError, err);
  auto ev = q->next(std::chrono::steady_clock::now());
  ASSERT_TRUE(ev);
  EXPECT_EQ(**ev, R"({"type":"stores","data":{"id":1,"state":"failed"}})");
  (void)a;
}

}  // namespace
