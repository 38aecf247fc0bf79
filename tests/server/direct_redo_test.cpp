// The start-up catch-up of files played as they are: which media it prepares again, which
// get their side work or pack, the one-time repairs under their markers (set only when
// their queueing succeeded) and that a second start queues nothing more.
#include <gtest/gtest.h>

#include <string>

#include "base/jsonvalue.h"
#include "db/cache.h"
#include "db/db.h"
#include "db/settings.h"
#include "logcapture.h"
#include "server/core/app.h"
#include "server/direct/redo.h"
#include "server/library/derived.h"
#include "server/playback/stems.h"
#include "support/tempapp.h"

namespace brindel::server {
namespace {

// Runs redoDirect against a temporary app whose database holds hand-written rows, then reads the
// queued jobs, settings and log lines it leaves. Each test first builds its media with media() and
// stem(), so that each one lacks a single thing, and calls redoDirect again on the same database
// to stand for a later start. No queued job is run here; where a test needs work to be finished,
// it changes the rows itself.
class DirectRedo : public ::testing::Test {
 protected:
  // A failed statement is reported with its SQL but doesn't stop the test; the 0 returned then is
  // no usable row id.
  template <class... A>
  int64_t exec(std::string_view sql, const A&... a) {
    auto r = t.app->db->exec(sql, a...);
    EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().message());
    return r ? r->lastInsertId : 0;
  }
  // Starts at -1, so a query that fails can't pass for an expected count of 0. It reads one
  // integer of any meaning, and the second start below uses it to fetch a stem's id.
  int64_t count(const std::string& sql) {
    int64_t n = -1;
    EXPECT_TRUE(t.app->db->queryRow(sql).scan(n)) << sql;
    return n;
  }
  // A media with its fingerprint n; prepared (a media_direct row of the version, with the
  // video summary) and its derived file kept when asked.
  int64_t media(int n, const std::string& delivery, int version = -1, bool derived = true,
                const std::string& video = R"({"source":"h264","codec":"avc1.64001f"})", const std::string& probe = "") {
    // 38 zeros and two digits make 40 characters as long as n stays within 0 to 89: media 2 gets
    // the zeros followed by "12", which the first test spells out again to restore that media's
    // file.
    const std::string fp = std::string(38, '0') + std::to_string(10 + n);
    exec("INSERT INTO source_files(fp, size, first_seen) VALUES (?, 1, 0)", fp);
    const int64_t id = exec(
        "INSERT INTO media(fp, rel_path, delivery, analysis, created_at, updated_at) VALUES (?, ?, ?, NULL, 0, 0)", fp,
        "m" + std::to_string(n) + ".mkv", delivery);
    // The default of -1 writes no row at all, which stands for a media never prepared; that
    // differs from a row with an old version.
    if (version >= 0) exec("INSERT INTO media_direct(media_id, version, video) VALUES (?, ?, ?)", id, version, video);
    // Independent of the version, so a row can exist without its file (media 2 below) and a file
    // without its row (media 4).
    if (derived) { EXPECT_TRUE(putDerived(*t.app, "direct", fp, "x")); }
    if (!probe.empty()) exec("INSERT INTO source_probes(fp, zprobe) VALUES (?, zprobe(?))", fp, probe);
    return id;
  }
  int64_t stem(int64_t media, const std::string& kind, const std::string& idx = "") {
    const int64_t id = exec(
        "INSERT INTO stems(media_id, kind, pass, store_id, path, size, created_at) VALUES (?, ?, 0, ?, 'x', 1, 0)", media,
        kind, storeId);
    if (!idx.empty()) { EXPECT_TRUE(setStemIdx(*t.app->db, id, idx)); }
    return id;
  }
  // The priority is part of the match: a job of the right kind queued at another priority counts
  // as 0.
  int64_t jobs(const std::string& kind, int64_t ref, int priority) {
    return count("SELECT COUNT(*) FROM jobs WHERE state = 'queued' AND kind = '" + kind + "' AND ref = " +
                 std::to_string(ref) + " AND priority = " + std::to_string(priority));
  }
  // False both when the setting is absent and when it holds another value.
  bool marked(const char* key, const std::string& value) {
    std::string have;
    return db::getSetting(*t.app->db, key, have) && have == value;
  }
  // Stems refer to a store, so its row must exist before stem() is called.
  void SetUp() override { storeId = exec("INSERT INTO stores(path, position, created_at) VALUES ('/nowhere', 0, 0)"); }

  testing::TempApp t{"direct-redo"};
  int64_t storeId = 0;
};

TEST_F(DirectRedo, WhatIsPreparedAgainAndWhatGetsItsSideWork) {
  libtest::LogCapture log;
  const std::string dtsProbe =
      R"({"streams":[{"index":0,"codec_type":"video","codec_name":"h264"},{"index":1,"codec_type":"audio","codec_name":"dts"}],"format":{}})";
  const int64_t old = media(1, "direct", 2);
  const int64_t lost = media(2, "direct", 3, false);
  const int64_t bare = media(3, "direct", 3);  // no stem at all
  const int64_t failed = media(4, "direct");
  exec("INSERT INTO jobs(kind, ref, arg, state, priority, error, created_at) VALUES ('direct', ?, '', 'failed', 100, "
       "'its video cannot be played as it is: no packet', 0)",
       failed);
  const int64_t oldPack = media(5, "encoded");
  stem(oldPack, "video");
  // The older form has an interval and a picture size; the packs given to media 6 and 7 have times
  // and a format instead, so those two need no new thumbnails.
  stem(oldPack, "trick", R"({"kind":"trickplay","interval":10,"w":320,"h":180,"count":1})");
  const int64_t homeSound = media(6, "direct", 3, true, R"({"source":"h264","codec":"avc1.64001f"})", dtsProbe);
  stem(homeSound, "trick", R"({"kind":"trickplay","count":1,"times":[0],"format":"webp"})");
  // What sets this media apart is the empty codec in its video summary; its version, file and pack
  // are all current.
  const int64_t convertedOnly = media(7, "direct", 3, true, R"({"source":"hevc","codec":""})");
  stem(convertedOnly, "trick", R"({"kind":"trickplay","count":1,"times":[0],"format":"webp"})");
  const int64_t noPack = media(8, "direct", 3);
  stem(noPack, "sub");
  // Queued at 100 beforehand, so finding it at 800 afterwards shows that an existing job's
  // priority was changed.
  exec("INSERT INTO jobs(kind, ref, arg, state, priority, created_at) VALUES ('directextras', ?, '', 'queued', 100, 0)",
       noPack);

  redoDirect(*t.app);
  EXPECT_EQ(jobs("direct", old, 100), 1) << "a description of an older version";
  EXPECT_EQ(jobs("direct", lost, 100), 1) << "a description whose file is gone";
  EXPECT_EQ(jobs("direct", failed, 100), 1) << "a video that could not be played as it is";
  EXPECT_EQ(jobs("directextras", bare, 800), 1);
  EXPECT_EQ(jobs("directthumbs", oldPack, 800), 1) << "a pack of an older form";
  EXPECT_EQ(jobs("direct", homeSound, 100), 1) << "DTS prepared again to copy it";
  EXPECT_EQ(jobs("direct", convertedOnly, 100), 1) << "H.265 converted on the fly only so far";
  EXPECT_EQ(jobs("directthumbs", noPack, 800), 1) << "stems but no pack";
  EXPECT_EQ(jobs("directextras", noPack, 800), 1) << "queued side work moved back behind the first passes";
  // Preparing these two again must be their only job: side work queued next to it would be counted
  // here.
  EXPECT_EQ(count("SELECT COUNT(*) FROM jobs WHERE state = 'queued' AND ref IN (" + std::to_string(homeSound) + ", " +
                  std::to_string(convertedOnly) + ") AND kind != 'direct'"),
            0);
  EXPECT_EQ(log.with("Sound passed as it is: 1 files with TrueHD or DTS tracks (in AAC only so far) prepared again "
                     "to copy them")
                .size(),
            1u);
  EXPECT_EQ(log.with("Video copied as it is: 1 files converted on the fly only so far prepared again to copy them")
                .size(),
            1u);
  EXPECT_TRUE(marked("unreadable_redone", "1"));
  EXPECT_TRUE(marked("direct_home_sound", "1"));
  EXPECT_TRUE(marked("direct_recopy", "2"));

  // A second start after those jobs did their work queues nothing: the markers are set.
  exec("UPDATE jobs SET state = 'done' WHERE state IN ('queued', 'failed')");
  // Brings the media prepared at version 2 up to 3. The never prepared media 4 has no row, so it
  // stays without one.
  exec("UPDATE media_direct SET version = 3");
  EXPECT_TRUE(putDerived(*t.app, "direct", std::string(38, '0') + "12", "x"));
  EXPECT_TRUE(setStemIdx(*t.app->db, count("SELECT id FROM stems WHERE media_id = " + std::to_string(oldPack) +
                                           " AND kind = 'trick'"),
                         R"({"kind":"trickplay","count":1,"times":[0],"format":"webp"})"));
  // Counts at any priority and for any media, unlike jobs(), so a single stray job fails the
  // check.
  const std::string queued =
      "SELECT COUNT(*) FROM jobs WHERE state = 'queued' AND kind IN ('direct','directextras','directthumbs','levels')";
  redoDirect(*t.app);
  EXPECT_EQ(count(queued), 0);
  // The capture spans both starts, so a total still at 1 means the second one logged no such
  // repair.
  EXPECT_EQ(log.with("Sound passed as it is").size(), 1u);

  // The video tried again failed the same way: it stays failed at the next start.
  exec("INSERT INTO jobs(kind, ref, arg, state, priority, error, created_at) VALUES ('direct', ?, '', 'failed', 100, "
       "'its video cannot be played as it is: no packet', 1)",
       failed);
  redoDirect(*t.app);
  // The new row is in state failed, which this query leaves out; a retry would show up as a queued
  // one.
  EXPECT_EQ(count(queued), 0);
  EXPECT_TRUE(marked("direct_unplayable_redone", "1"));
}

TEST_F(DirectRedo, AFailedQueueingLeavesItsMarkerUnset) {
  const int64_t bare = media(1, "direct", 3);
  // Only inserts of directextras are refused. The media has no stem and so needs exactly that job,
  // while the other kinds can still be queued.
  exec("CREATE TRIGGER refuse BEFORE INSERT ON jobs WHEN NEW.kind = 'directextras' BEGIN SELECT RAISE(ABORT, 'refused'); "
       "END");
  redoDirect(*t.app);
  EXPECT_FALSE(marked("unreadable_redone", "1"));
  EXPECT_TRUE(marked("direct_home_sound", "1")) << "the other repairs go on";
  exec("DROP TRIGGER refuse");
  // The unset marker is what lets this start try the repair again.
  redoDirect(*t.app);
  EXPECT_TRUE(marked("unreadable_redone", "1"));
  EXPECT_EQ(jobs("directextras", bare, 800), 1);
}

}  // namespace
}  // namespace brindel::server
