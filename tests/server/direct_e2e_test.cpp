// A file deliverable as it is, from a watched folder to the player, over the real server:
// the scan finds it, its probe, preparation and side work make it playable, and its
// playlists and pieces are served through the token routes; ffmpeg as an HLS client reads
// the whole presentation. Then the seek-thumbnail route and a second start's catch-up.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/jsonvalue.h"
#include "e2e.h"
#include "ff/cmd.h"
#include "ff/fixtures.h"
#include "ff/probe.h"
#include "server/direct/redo.h"
#include "server/direct/detail/route.h"
#include "server/direct/serve.h"
#include "server/library/stores.h"
#include "server/playback/plan.h"
#include "support/catalog_seed.h"
#include "support/eventually.h"

namespace direct_e2e_test {
namespace {

using namespace brindel;
namespace fs = std::filesystem;
using brindel::testing::mk;
using namespace std::chrono_literals;

const std::vector<std::string> kAdmin = {"X-Test-User: admin", "X-Brindel: 1"};

using brindel::testsupport::eventually;

class DirectE2E : public brindel::testing::ServerE2E {
 protected:
  // The environment, the folders and the film are in place before the base SetUp runs, so the
  // server finds them from its start.
  void SetUp() override {
    ::setenv("BRINDEL_STABLE_SECONDS", "1", 1);
    lib = work.file("lib");
    store = work.file("store");
    fs::create_directories(lib);
    fs::create_directories(store);
    // Made beside the folder, then moved in whole.
    const std::string made = work.file("Film.2020.mkv");
    // Twenty seconds at 25 frames a second, with a keyframe at least every 50 frames or 2 s. The
    // pieces requested below run from 0 to 4.
    fftest::ffmpegOrDie({"-f", "lavfi", "-i", "testsrc2=size=720x404:rate=25:duration=20", "-f", "lavfi", "-i",
                         "sine=frequency=440:duration=20", "-map", "0", "-map", "1", "-c:v", "libx264", "-preset",
                         "ultrafast", "-g", "50", "-c:a", "aac", "-ac", "2", made});
    // A rename within one file system happens in one step, so a scan sees the whole film or none
    // of it.
    fs::rename(made, lib + "/Film.2020.mkv");
    ServerE2E::SetUp();
  }
  void TearDown() override {
    // The base stops first, so that the variable is still set for whatever is running until then.
    ServerE2E::TearDown();
    ::unsetenv("BRINDEL_STABLE_SECONDS");
  }
  // Written to bear being run again for a restart: the user is inserted only if not there yet, and
  // the flag keeps the store from being added twice.
  void beforeStart() override {
    exec("INSERT OR IGNORE INTO users(id, username, name, role, created_at) VALUES (1, 'viewer', 'Viewer', 'user', 0)");
    if (!stored) {
      auto st = server::addStore(*app_, store, 0);
      ASSERT_TRUE(st) << st.error().message();
      stored = true;
    }
  }
  // Returns the id of the inserted row. A failing statement marks the test as failed and gives 0,
  // but does not stop it.
  template <class... A>
  int64_t exec(std::string_view sql, const A&... a) {
    auto r = app_->db->exec(sql, a...);
    EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().message());
    return r ? r->lastInsertId : 0;
  }
  // Reads one integer, so it serves for ids and versions as well as counts. It starts from -1, a
  // value that no COUNT gives.
  int64_t count(const std::string& sql) {
    int64_t n = -1;
    (void)app_->db->queryRow(sql).scan(n);
    return n;
  }
  http::testkit::Reply get(const std::string& path, std::vector<std::string> headers = {}) {
    return call(mk("GET", path, std::move(headers), std::nullopt, 60000));
  }

  fftest::TempDir work;
  std::string lib, store;
  bool stored = false;
};

TEST_F(DirectE2E, AFileFromAWatchedFolderPlaysAsItIs) {
  auto added = call(mk("POST", "/api/admin/sources", kAdmin, base::dumpJSON({{"path", lib}, {"mode", "direct"}})));
  ASSERT_EQ(added.status, 200) << added.body;
  ASSERT_TRUE(eventually([&] { return count("SELECT COUNT(*) FROM media WHERE delivery = 'direct'") == 1; }, 60s));
  const int64_t media = count("SELECT id FROM media");
  // Every job of the two kinds must be done. A failed one also differs from 'done', so it lets the
  // wait run out, and the message then tells how many failed.
  ASSERT_TRUE(eventually(
      [&] {
        return count("SELECT passes_done FROM media") == 1 &&
               count("SELECT COUNT(*) FROM stems WHERE kind = 'trick'") == 1 &&
               count("SELECT COUNT(*) FROM jobs WHERE kind IN ('direct', 'directextras') AND state != 'done'") == 0;
      },
      240s))
      << "jobs: " << count("SELECT COUNT(*) FROM jobs WHERE state = 'failed'") << " failed";
  EXPECT_EQ(count("SELECT version FROM media_direct"), 3);
  EXPECT_EQ(count("SELECT passes_total FROM media"), 1);

  // Admission, with the warm-up of the first pieces; viewers play files placed in a title.
  cattest::Seed(*app_->db).filmOf(media, "Test", false);
  // Looks straight into the running server's cache and queue, to see work that no answer reports.
  // It is used only before the restart further down.
  auto& st = server::directOfApp(*app_);
  auto a = get("/api/play/file/" + std::to_string(media), {"X-Test-User: viewer"});
  ASSERT_EQ(a.status, 200) << a.body;
  auto j = base::parseJSON(a.body).value();
  // The token stands in the path of every playlist and piece requested from here on; those
  // requests carry no user header.
  const std::string tok = j["token"];
  ASSERT_FALSE(tok.empty());
  // Media id and stream id, -1 being the video itself. The inits use this key as it is; pieces put
  // "direct/" before it and the segment number after, as in "direct/1/-1/0" for media 1.
  const std::string key = std::to_string(media) + "/-1";
  // Polled because the warm-up may still be running when the play request has been answered.
  EXPECT_TRUE(eventually([&] { return st.inits.load(key).has_value(); }, 60s)) << "the init made at admission";
  EXPECT_TRUE(eventually([&] { return st.pieces->liveHas("direct/" + key + "/0"); }, 60s))
      << "and the segment of the start";

  auto m = get(j["master"].get<std::string>());
  ASSERT_EQ(m.status, 200);
  EXPECT_NE(m.body.find("/hls/" + tok + "/v/-1.m3u8"), std::string::npos) << m.body;
  EXPECT_NE(m.body.find("/hls/" + tok + "/v/-100.m3u8"), std::string::npos) << m.body;

  auto v = get("/hls/" + tok + "/v/-1.m3u8");
  ASSERT_EQ(v.status, 200);
  EXPECT_NE(v.body.find("#EXT-X-MAP:URI=\"/s/" + tok + "/-1/init.mp4\""), std::string::npos) << v.body;
  EXPECT_EQ(v.header("cache-control"), "private, max-age=3600");
  EXPECT_EQ(get("/hls/" + tok + "/v/-4000.m3u8").status, 200) << "the light form is listed";
  // Stream ids that the file does not have, segment numbers past the end, and a name that is no
  // number. Segment 5 is the nearest miss, since 4 is the last.
  for (const std::string& bad : {"/hls/" + tok + "/v/-102.m3u8", "/hls/" + tok + "/v/-1999.m3u8",
                                 "/s/" + tok + "/-1/999", "/s/" + tok + "/-1/5", "/s/" + tok + "/-102/0",
                                 "/s/" + tok + "/-1/x"}) {
    auto r = get(bad);
    EXPECT_EQ(r.status, 404) << bad;
    if (bad.starts_with("/s/")) { EXPECT_EQ(r.body, "404 page not found") << bad; }
  }

  auto init = get("/s/" + tok + "/-1/init");
  ASSERT_EQ(init.status, 200);
  EXPECT_EQ(init.header("content-type"), "video/mp4");
  EXPECT_EQ(init.header("cache-control"), "") << "an init answer sets no header but its type";
  auto audioInit = get("/s/" + tok + "/-100/init");
  EXPECT_EQ(audioInit.header("content-type"), "audio/mp4");
  // Both ends of a byte range count, so 0-99 is 100 bytes.
  auto part = get("/s/" + tok + "/-1/1", {"Range: bytes=0-99"});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body.size(), 100u);
  EXPECT_EQ(part.header("cache-control"), "no-store");
  EXPECT_TRUE(eventually([&] { return st.pieces->liveHas("direct/" + key + "/2"); }, 60s))
      << "the next segment is made while one is sent";
  // Taken after segment 2 has appeared, so the work started by the request for segment 1 is
  // already counted and cannot blur the comparison.
  const size_t posted = st.side.posted();
  EXPECT_EQ(get("/s/" + tok + "/-1/4").status, 200);
  EXPECT_EQ(st.side.posted(), posted) << "the last segment makes nothing ahead";

  // ffmpeg as an HLS client, with its default options, reads the whole master; the video it
  // copies lasts the source's 20 s.
  const std::string url = base_ + j["master"].get<std::string>();
  std::vector<std::string> args = {"-hide_banner", "-nostdin", "-v", "error"};
  const std::string out = work.file("copy.mp4");
  std::vector<std::string> all = args;
  // Mapping 0 takes in every stream the master offers, with the output thrown away: this run is
  // about reading without an error.
  all.insert(all.end(), {"-i", url, "-map", "0", "-c", "copy", "-f", "null", "-"});
  ff::Cmd cmd(base::background(), fftest::realFFmpeg(), all);
  auto res = cmd.combinedOutput();
  EXPECT_TRUE(res.status) << res.text;
  // The second run keeps only the video, in a file whose length can be measured.
  args.insert(args.end(), {"-i", url, "-map", "0:v", "-c", "copy", "-y", out});
  ff::Cmd copy(base::background(), fftest::realFFmpeg(), args);
  auto copied = copy.combinedOutput();
  ASSERT_TRUE(copied.status) << copied.text;
  auto probed = ff::probeFile(base::background(), out);
  ASSERT_TRUE(probed);
  // The tolerance is just over one frame of 0.04 s, so a lost or doubled segment would show.
  EXPECT_NEAR(probed->probe.duration(), 20.0, 0.05);

  // No warm-up when the cap lets the player switch between two videos.
  server::PlayPlan two;
  two.direct = true;
  server::StemRow own, rung;
  own.id = -1;
  own.peak = 1000000;
  rung.id = -1000;
  rung.peak = 500000;
  // Two videos in the plan leave the choice to the player, so it is not known which one to make
  // ready, and the queue's counter must not move.
  two.videos = {rung, own};
  const size_t before = st.side.posted();
  server::directWarm(*app_, media, two, 0, 0);
  EXPECT_EQ(st.side.posted(), before);

  // Seek thumbnails asked for now: one job at 1, however often.
  for (int i = 0; i < 2; i++) {
    auto t = call(mk("POST", "/api/admin/media/" + std::to_string(media) + "/thumbs", kAdmin));
    EXPECT_EQ(t.status, 200) << t.body;
    EXPECT_EQ(t.body, "{\"ok\":true}\n");
  }
  // The runner may already have taken the job, so none queued is allowed here, but never two. The
  // next check, over all states, proves that a job was made at all.
  EXPECT_LE(count("SELECT COUNT(*) FROM jobs WHERE kind = 'directthumbs' AND state = 'queued'"), 1);
  EXPECT_GE(count("SELECT COUNT(*) FROM jobs WHERE kind = 'directthumbs'"), 1);

  // A second start queues no catch-up job.
  const std::string catchUps =
      "SELECT COUNT(*) FROM jobs WHERE kind IN ('direct', 'directextras', 'directthumbs', 'levels')";
  // Waits until these kinds are at rest; a job still running could add others and change the count
  // taken next.
  ASSERT_TRUE(eventually([&] { return count(catchUps + " AND state IN ('queued', 'running')") == 0; }, 120s));
  const int64_t jobs = count(catchUps);
  restart();
  // Called directly after the restart, so the comparison does not depend on how far the start's
  // own catch-up has come.
  server::redoDirect(*app_);
  EXPECT_EQ(count(catchUps), jobs);
}

TEST_F(DirectE2E, ThumbsHurriesThePreparationOfAFileWithoutAPack) {
  exec("INSERT INTO source_files(fp, size, first_seen) VALUES ('f00f', 1, 0)");
  // Only database rows: there is no film on the disk and no thumbnail pack, so the request has to
  // fall back on the preparation that is already queued.
  const int64_t m = exec(
      "INSERT INTO media(fp, rel_path, delivery, created_at, updated_at) VALUES ('f00f', 'x.mkv', 'direct', 0, 0)");
  // Not due for an hour, so that the runner leaves it queued.
  exec("INSERT INTO jobs(kind, ref, arg, state, priority, not_before, created_at) VALUES ('directextras', ?, '', "
       "'queued', 800, strftime('%s','now') + 3600, 0)",
       m);
  auto t = call(mk("POST", "/api/admin/media/" + std::to_string(m) + "/thumbs", kAdmin));
  EXPECT_EQ(t.status, 200) << t.body;
  // The waiting job's priority goes from 800 to 0, and no separate thumbnail job is added beside
  // it.
  EXPECT_EQ(count("SELECT priority FROM jobs WHERE kind = 'directextras'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM jobs WHERE kind = 'directthumbs'"), 0);
  // The viewer sends the same X-Brindel header as the admin, so the refusal comes from the user
  // and not from the form of the request.
  EXPECT_EQ(call(mk("POST", "/api/admin/media/1/thumbs", {"X-Test-User: viewer", "X-Brindel: 1"})).status, 403);
}

}  // namespace
}  // namespace direct_e2e_test
