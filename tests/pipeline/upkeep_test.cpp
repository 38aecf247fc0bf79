// The upkeep of encoded media: superseded renditions dropped once nobody plays them, and the
// inbox clean-up that deletes a source only once every pass is committed, measured and given
// its subtitles without a track left behind.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/clock.h"
#include "base/error.h"
#include "norm/profile.h"
#include "pipeline/fixture.h"
#include "server/core/app.h"
#include "server/jobs/model.h"
#include "server/jobs/reconcile.h"
#include "server/library/sources.h"
#include "server/library/stores.h"
#include "server/pipeline/commit.h"
#include "server/pipeline/media.h"
#include "server/pipeline/encodeprofiles.h"
#include "server/pipeline/superseded.h"
#include "server/pipeline/detail/trash.h"
#include "server/playback/plays.h"
#include "server/playback/stems.h"

namespace upkeeptest {

using namespace brindel;
namespace fs = std::filesystem;
using pipetest::Pipeline;

// ---- Which renditions a later pass supersedes ---------------------------------------------------

server::StemRow video(int64_t id, int pass, int h, std::string codec, std::string profile = "default@1",
                      std::string origin = "source", std::string dynamic = "sdr") {
  // The defaults describe an ordinary source rendition in SDR, so a case spells out further
  // arguments only where it departs from them.
  server::StemRow s;
  s.id = id;
  s.kind = "video";
  s.pass = pass;
  s.H = h;
  s.codec = std::move(codec);
  s.profile = std::move(profile);
  s.origin = std::move(origin);
  s.dynamic = std::move(dynamic);
  return s;
}

// The function works on the rows alone and returns the ids that can go, so neither a database nor
// files are needed here.
TEST(Superseded, OnlyALaterSourceRenditionOfTheSameKindSupersedes) {
  struct Case {
    const char* name;
    std::vector<server::StemRow> stems;
    std::set<int64_t> want;
  };
  // In the first case the codec strings differ after the dot but share avc1, which makes them one
  // family. In the last, row 3 of pass 2 supersedes both earlier rows, so ids 1 and 2 are returned
  // together. A difference in height, range, family or profile label is enough to keep both rows.
  const std::vector<Case> cases = {
      {"a later pass of the same height, range and family",
       {video(1, 0, 1080, "avc1.640028"), video(2, 1, 1080, "avc1.64002a")},
       {1}},
      {"the same pass", {video(1, 1, 1080, "avc1.640028"), video(2, 1, 1080, "avc1.640028")}, {}},
      {"H.264 and HEVC", {video(1, 0, 1080, "avc1.640028"), video(2, 1, 1080, "hvc1.1.6.L120")}, {}},
      {"hev1 and hvc1 are one family", {video(1, 0, 2160, "hev1.2.4.L150"), video(2, 1, 2160, "hvc1.2.4.L150")}, {1}},
      {"another profile", {video(1, 0, 1080, "avc1.640028"), video(2, 1, 1080, "avc1.640028", "films@1")}, {}},
      {"another height", {video(1, 0, 720, "avc1.640028"), video(2, 1, 1080, "avc1.640028")}, {}},
      {"another range",
       {video(1, 0, 2160, "hvc1.2.4.L150", "default@1", "source", "pq"), video(2, 1, 2160, "hvc1.2.4.L150")},
       {}},
      {"an external rendition never supersedes",
       {video(1, 0, 1080, "avc1.640028"), video(2, 1, 1080, "avc1.640028", "default@1", "external")},
       {}},
      {"an offline rendition is never superseded",
       {video(1, 0, 1080, "avc1.640028", "default@1", "offline"), video(2, 1, 1080, "avc1.640028")},
       {}},
      {"three passes: both earlier ones",
       {video(1, 0, 1080, "av01.0.08M.08"), video(2, 1, 1080, "av01.0.08M.08"), video(3, 2, 1080, "av01.0.08M.08")},
       {1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(server::superseded(c.stems), c.want);
  }
}

// ---- Dropping them ------------------------------------------------------------------------------

class Upkeep : public Pipeline {
 protected:
  void SetUp() override {
    Pipeline::SetUp();
    // Sessions and sweeps compare times with the app's clock. With the fake one a test can let
    // hours pass without waiting.
    app->clock = &clock;
    film("f.mkv");
    mediaId = imported("f.mkv");
    exec("DELETE FROM jobs");
    fp = value<std::string>("SELECT fp FROM media WHERE id = ?", mediaId);
  }
  // A stem row with a file of its own in the store.
  int64_t stem(const std::string& kind, int pass, int height, const std::string& codec,
               const std::string& profile = "default@1", const std::string& origin = "source") {
    // The counter at the end keeps two stems of the same kind and pass from sharing a file, so
    // dropping one cannot remove the file of the other.
    const std::string rel = "media/" + fp + "/" + kind + "_" + std::to_string(pass) + "_" + std::to_string(++files) + ".mp4";
    fs::create_directories(fs::path(storeDir + "/" + rel).parent_path());
    fftest::writeFile(storeDir + "/" + rel, "stem");
    // The size of 4 matches the four bytes written just above.
    return exec("INSERT INTO stems(media_id, kind, pass, store_id, path, size, codec, height, dynamic, profile, origin, "
                "created_at) VALUES (?, ?, ?, ?, ?, 4, ?, ?, 'sdr', ?, ?, 0)",
                mediaId, kind, pass, storeId, rel, codec, height, profile, origin);
  }
  // False means that the row is gone. While the row is there its file has to exist too, so each
  // check that a stem was kept also checks that its file was not deleted alone.
  bool held(int64_t stemId) {
    std::string rel;
    if (!app->db->queryRow("SELECT path FROM stems WHERE id = ?", stemId).scan(rel)) return false;
    EXPECT_TRUE(fs::exists(storeDir + "/" + rel)) << "a row without its file";
    return true;
  }
  std::string pathOf(int64_t stemId) { return value<std::string>("SELECT path FROM stems WHERE id = ?", stemId); }

  // The clock starts at the real time in whole seconds, so moments taken from the system and
  // moments taken from this clock lie close together until a test advances it.
  base::FakeClock clock{base::fromUnixSeconds(base::nowUnix())};
  int64_t mediaId = 0;
  std::string fp;
  int files = 0;
};

TEST_F(Upkeep, ASupersededRenditionWaitsForTheLastPlaybackOfItsMedia) {
  const int64_t old = stem("video", 0, 1080, "avc1.640028");
  const int64_t now = stem("video", 1, 1080, "avc1.640028");
  // This rendition also belongs to pass 0, but no later pass has its height and family. It has to
  // survive the drop that removes the other pass-0 video.
  const int64_t hevc = stem("video", 0, 2160, "hvc1.2.4.L150");
  // The path is read now because it cannot be looked up once the row has been deleted.
  const std::string oldFile = storeDir + "/" + pathOf(old);

  auto s = server::newSession(*app, 1, mediaId, "stream", {});
  // The session's age is measured against the fake clock, so its last sign of life is set from the
  // same clock.
  s->lastSeen = base::unixSeconds(clock.now());
  // With a live playback the call deletes nothing and notes the media as pending. The later sweep
  // works from that note.
  server::dropSuperseded(*app, mediaId);
  EXPECT_TRUE(held(old)) << "a live playback keeps it";
  EXPECT_EQ(server::pendingSuperseded(*app), std::vector<int64_t>{mediaId});

  // Still live, but not seen for six hours: nobody reads it any more.
  clock.advance(std::chrono::hours(6) + std::chrono::seconds(1));
  server::dropPendingSuperseded(*app);
  EXPECT_FALSE(held(old));
  EXPECT_FALSE(fs::exists(oldFile));
  EXPECT_TRUE(held(now));
  EXPECT_TRUE(held(hevc));
  EXPECT_TRUE(server::pendingSuperseded(*app).empty());
}

TEST_F(Upkeep, AnEndedPlaybackFreesTheMediaAtTheNextSweep) {
  const int64_t old = stem("video", 0, 720, "avc1.64001f");
  stem("video", 1, 720, "avc1.64001f");
  auto s = server::newSession(*app, 1, mediaId, "stream", {});
  s->lastSeen = base::unixSeconds(clock.now());
  // This call is needed even though it deletes nothing: it puts the media on the pending list that
  // the sweep goes through.
  server::dropSuperseded(*app, mediaId);
  ASSERT_TRUE(held(old));
  // The clock does not move in this test, so the end of the session is what frees the media, not
  // its age.
  server::endSession(*app, s->id);
  server::dropPendingSuperseded(*app);
  EXPECT_FALSE(held(old));
}

TEST_F(Upkeep, TheRunnersStartDropsWhatEarlierRunsLeft) {
  const int64_t old = stem("video", 0, 1080, "avc1.640028");
  const int64_t keptCodec = stem("video", 0, 720, "avc1.64001f");
  stem("video", 1, 1080, "avc1.640028");
  stem("video", 1, 720, "hvc1.1.6.L93");  // same height, another family: both stay
  const int64_t ext = stem("video", 0, 1080, "avc1.640028", "default@1", "external");
  // No earlier call has marked the media as pending, so the superseded rendition has to be found
  // from the stored rows. That is the situation after a restart, when what was kept in memory is
  // gone.
  server::dropAllSuperseded(*app);
  EXPECT_FALSE(held(old));
  EXPECT_TRUE(held(keptCodec));
  EXPECT_TRUE(held(ext));
}

TEST_F(Upkeep, TheSecondPassOfATwoPassProfileDropsTheFirstPassRendition) {
  // The fixture's pass result is a 180p H.264 video under the default profile's label.
  auto p = server::loadProfile(*app, "default");
  ASSERT_TRUE(p);
  // The label must be that of the profile being committed. Under any other label the new video
  // would not supersede this one and both would stay.
  const int64_t first = stem("video", 0, 180, "avc1.64000d", server::profileLabel(*p));
  const int64_t audio = stem("audio", 0, 0, "mp4a.40.2", server::profileLabel(*p));
  exec("UPDATE media SET duration = 2 WHERE id = ?", mediaId);
  auto m = server::loadMedia(*app, mediaId);
  auto store = server::getStore(*app, storeId);
  ASSERT_TRUE(m && store);
  const std::string work = storeDir + "/.brindel-tmp/job-1";
  fs::create_directories(work);
  // Passes count from 0, so the argument 1 commits the second pass. The call adds the new rows and
  // then drops what they supersede, without a separate call from the test.
  auto c = server::commitPass(*app, *m, *p, 1, *store, pipetest::passResult(work), std::nullopt);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_FALSE(held(first));
  // The audio of pass 0 has the same label but no later rendition to replace it, so it stays
  // playable.
  EXPECT_TRUE(held(audio));
  EXPECT_EQ(value("SELECT COUNT(*) FROM stems WHERE media_id = ? AND kind = 'video' AND pass = 1", mediaId), 1);
}

// ---- The invariants of media --------------------------------------------------------------------

TEST_F(Upkeep, TheSweepCountsStoredPassesAndQueuesLostEncodesOnce) {
  // The sweep leaves recently changed media alone. Two minutes in the past is old enough for it to
  // treat the media as at rest.
  const int64_t settled = base::unixSeconds(clock.now()) - 120;
  // Its pass-0 video is stored, but the pass was never counted.
  stem("video", 0, 180, "avc1.64000d");
  stem("video", 1, 720, "avc1.64001f");
  // The count is set to 0 of 3 while videos of passes 0 and 1 are stored. The sweep should
  // therefore raise it to 2 and leave pass 2 open.
  exec("UPDATE media SET passes_done = 0, passes_total = 3, analysis = '{}', updated_at = ? WHERE id = ?", settled,
       mediaId);
  // Another media never analysed, with no job; a third whose last normalize failed.
  film("g.mkv");
  const int64_t lost = imported("g.mkv");
  film("h.mkv");
  const int64_t failed = imported("h.mkv");
  exec("DELETE FROM jobs WHERE ref IN (?, ?)", lost, failed);
  exec("UPDATE media SET updated_at = ? WHERE id IN (?, ?)", settled, lost, failed);
  // With an analysis in place this media does not count as one whose probe was lost, so the sweep
  // deals with its failed encode instead.
  exec("UPDATE media SET analysis = '{}' WHERE id = ?", failed);
  exec("INSERT INTO jobs(kind, ref, arg, state, error, finished_at, created_at) VALUES ('normalize', ?, '0', 'failed', "
       "'encoder crashed', 0, 0)",
       failed);
  // Changed a moment ago: left to the code that is about to queue its job.
  film("i.mkv");
  // The update time is left as the import set it, which is what sets this media apart from the
  // lost one.
  const int64_t fresh = imported("i.mkv");
  exec("DELETE FROM jobs WHERE ref = ?", fresh);

  server::reconcile(*app);
  EXPECT_EQ(value("SELECT passes_done FROM media WHERE id = ?", mediaId), 2) << "from its stems";
  EXPECT_EQ(queued(lost), std::vector<std::string>{"probe  10"});
  // The message comes from the failed job, so the media shows why its encode stopped even though
  // nothing had written it there at the time.
  EXPECT_EQ(value<std::string>("SELECT norm_error FROM media WHERE id = ?", failed), "encoder crashed");
  EXPECT_TRUE(queued(fresh).empty());

  // Repaired once: the same case found again is left alone.
  exec("DELETE FROM jobs WHERE ref = ?", lost);
  // The sweep remembers which cases it has repaired. Without that, a media that keeps losing its
  // job would get a new probe at each run.
  server::reconcile(*app);
  EXPECT_TRUE(queued(lost).empty());
}

// ---- The inbox clean-up -------------------------------------------------------------------------

class Trash : public Upkeep {
 protected:
  // The inbox holds a copy of the film from the watched folder, listed under the same fp. One
  // media thus has two source paths, and the clean-up may touch just the one in the inbox.
  void SetUp() override {
    Upkeep::SetUp();
    inbox = tmp.file("inbox");
    fs::create_directories(inbox + "/Film (2020)");
    inboxId = exec("INSERT INTO sources(path, mode, direct, created_at) VALUES (?, 'inbox', 0, 0)", inbox);
    inboxFile = inbox + "/Film (2020)/f.mkv";
    fs::copy_file(source + "/f.mkv", inboxFile);
    exec("INSERT INTO source_paths(source_id, path, fp, size, mtime, seen_at) VALUES (?, ?, ?, 1, 0, 0)", inboxId,
         inboxFile, fp);
    // Three of three passes is the state in which nothing holds the clean-up back. A test that
    // expects the source to stay breaks one condition from here.
    exec("UPDATE media SET passes_done = 3, passes_total = 3 WHERE id = ?", mediaId);
  }
  std::string inbox, inboxFile;
  int64_t inboxId = 0;
};

TEST_F(Trash, TheSourceStaysUntilEveryPassIsCommittedMeasuredAndSubtitled) {
  const int64_t now = base::unixSeconds(clock.now());
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string reason;  // of the wait; empty: done without a wait
    int64_t wait = 0;
  };
  // There are two ways to keep the source. Where the reason is empty the job ends successfully
  // without deleting anything. Where a job still has to finish, it asks to be run again: a qa job
  // due in 600 seconds gives a wait of 600, one due in 10 is raised to the minimum of 60.
  const std::vector<Case> cases = {
      {"two of three passes", [&] { exec("UPDATE media SET passes_done = 2 WHERE id = ?", mediaId); }, "", 0},
      {"no pass at all", [&] { exec("UPDATE media SET passes_done = 0, passes_total = 0 WHERE id = ?", mediaId); }, "",
       0},
      {"played as it is", [&] { exec("UPDATE media SET delivery = 'direct' WHERE id = ?", mediaId); }, "", 0},
      {"its subtitles are being added",
       [&] { exec("INSERT INTO jobs(kind, ref, arg, state, created_at) VALUES ('subs', ?, '', 'running', 0)", mediaId); },
       "the subtitle files next to it are not added yet", 60},
      {"a quality check due in ten minutes",
       [&] {
         exec("INSERT INTO jobs(kind, ref, arg, not_before, created_at) VALUES ('qa', ?, '', ?, 0)", mediaId, now + 600);
       },
       "its encodes are not measured yet", 600},
      {"a quality check due in ten seconds waits a minute",
       [&] {
         exec("INSERT INTO jobs(kind, ref, arg, not_before, created_at) VALUES ('qa', ?, '', ?, 0)", mediaId, now + 10);
       },
       "its encodes are not measured yet", 60},
      {"an audio track that failed", [&] { exec("UPDATE media SET track_errors = '{\"2\":[\"x\"]}' WHERE id = ?", mediaId); },
       "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM jobs");
    // All conditions are put back before each case, so the one that arrange breaks is the only
    // thing in the way of the deletion.
    exec("UPDATE media SET passes_done = 3, passes_total = 3, delivery = 'encoded', track_errors = NULL WHERE id = ?",
         mediaId);
    c.arrange();
    auto r = run("trash", mediaId);
    if (c.reason.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      auto later = server::laterOf(r.error());
      ASSERT_TRUE(later) << r.error().message();
      EXPECT_EQ(later->first, c.reason);
      EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(later->second).count(), c.wait);
    }
    // Whichever way the job ended, the file must still be there and the media must not be marked
    // as cleaned up.
    EXPECT_TRUE(fs::exists(inboxFile));
    EXPECT_EQ(value("SELECT inbox_done FROM media WHERE id = ?", mediaId), 0);
  }
}

TEST_F(Trash, OnlyTheInboxCopyAndTheSubtitlesBesideItGo) {
  // One subtitle file lies in a subfolder of the film's folder and the other in a separate folder
  // of the same inbox. Both are recorded for the same fp, so their place on disk is the one thing
  // that decides which of them goes.
  const std::string beside = inbox + "/Film (2020)/Subs/f.en.srt";
  const std::string elsewhere = inbox + "/Other/f.fr.srt";
  for (const auto& s : {beside, elsewhere}) {
    fs::create_directories(fs::path(s).parent_path());
    fftest::writeFile(s, "1\n00:00:00,000 --> 00:00:01,000\nHi\n");
    exec("INSERT INTO external_subs(fp, path, lang, origin, added_at) VALUES (?, ?, 'en', 'file', 0)", fp, s);
  }
  // The same content in the watched folder stays where it is.
  exec("INSERT OR IGNORE INTO source_paths(source_id, path, fp, size, mtime, seen_at) VALUES (?, ?, ?, 1, 0, 0)",
       sourceId, source + "/f.mkv", fp);

  auto r = run("trash", mediaId);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(fs::exists(inboxFile));
  EXPECT_FALSE(fs::exists(beside));
  // Deleting the film and its subtitle leaves Subs and then the film's folder empty, so both are
  // removed. The climb stops at the inbox itself.
  EXPECT_FALSE(fs::exists(inbox + "/Film (2020)")) << "the emptied folders go";
  EXPECT_TRUE(fs::exists(elsewhere)) << "a subtitle file in another folder stays";
  EXPECT_TRUE(fs::exists(inbox)) << "the inbox folder itself stays";
  EXPECT_TRUE(fs::exists(source + "/f.mkv"));
  // The inbox path has left the list and the watched one remains, so the media still has a source.
  EXPECT_EQ(value("SELECT COUNT(*) FROM source_paths WHERE fp = ?", fp), 1);
  EXPECT_EQ(value("SELECT inbox_done FROM media WHERE id = ?", mediaId), 1);

  // Run again (a retry after a failure): nothing is listed any more, and that is no error.
  auto again = run("trash", mediaId);
  EXPECT_TRUE(again) << again.error().message();
}

TEST_F(Trash, TheFullHashIsRecorded) {
  auto r = run("hash", mediaId);
  ASSERT_TRUE(r) << r.error().message();
  // The expected value is computed straight from the watched file. The inbox copy has the same
  // bytes, so the result is the same whichever of the two paths the job reads.
  auto sum = server::fullHash(source + "/f.mkv");
  ASSERT_TRUE(sum);
  EXPECT_EQ(value<std::string>("SELECT full_hash FROM source_files WHERE fp = ?", fp), *sum);
  EXPECT_EQ(sum->size(), 64u);
}

}  // namespace upkeeptest
