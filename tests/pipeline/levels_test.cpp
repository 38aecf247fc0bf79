// The loudness levels of a media's audio tracks: measured from the source (two tracks of one
// file in one run), else from the best stem of each track; a silent track kept without an
// integrated loudness; and the start's catch-up that finds the tracks whose levels are missing.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "db/read.h"
#include "ff/probe.h"
#include "pipeline/fixture.h"
#include "server/core/app.h"
#include "server/library/derived.h"
#include "server/pipeline/levels.h"
#include "server/pipeline/media.h"
#include "server/playback/medialabels.h"

namespace levelstest {

using namespace brindel;
namespace fs = std::filesystem;
using pipetest::Pipeline;

class Levels : public Pipeline {
 protected:
  void SetUp() override {
    Pipeline::SetUp();
    // A tone and a silent track.
    make("two.mkv", {"-f", "lavfi", "-i", "testsrc2=size=160x90:rate=25:duration=2", "-f", "lavfi", "-i",
                     "sine=frequency=440:duration=2", "-f", "lavfi", "-i", "anullsrc=r=48000:cl=stereo", "-map", "0",
                     "-map", "1", "-map", "2", "-t", "2", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac"});
    mediaId = imported("two.mkv");
    exec("DELETE FROM jobs");
    fp = value<std::string>("SELECT fp FROM media WHERE id = ?", mediaId);
    storeProbe(mediaId, "two.mkv");
    exec("UPDATE media SET analysis = '{}' WHERE id = ?", mediaId);
  }
  server::MediaRow media() {
    auto m = server::loadMedia(*app, mediaId);
    EXPECT_TRUE(m);
    return m ? *m : server::MediaRow{};
  }
  std::string curve(int track) { return server::derivedPath(*app, "levels", server::levelsKey(fp, track)); }
  int64_t stem(const std::string& kind, const std::string& info, int channels) {
    const std::string rel = "media/" + fp + "/s" + std::to_string(++stems) + ".mp4";
    fs::create_directories(fs::path(storeDir + "/" + rel).parent_path());
    fftest::writeFile(storeDir + "/" + rel, "x");
    return exec("INSERT INTO stems(media_id, kind, pass, store_id, path, size, channels, info, created_at) VALUES (?, ?, "
                "0, ?, ?, 1, ?, ?, 0)",
                mediaId, kind, storeId, rel, channels, info);
  }
  int64_t mediaId = 0;
  std::string fp;
  int stems = 0;
};

TEST_F(Levels, BothTracksOfTheSourceAreMeasuredAndASilentOneHasNoLoudness) {
  auto sources = server::levelSources(*app, media());
  ASSERT_EQ(sources.size(), 2u);
  EXPECT_EQ(sources[0], (server::LevelSource{source + "/two.mkv", "1"}));
  EXPECT_EQ(sources[1], (server::LevelSource{source + "/two.mkv", "2"}));

  auto r = run("levels", mediaId);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(value("SELECT COUNT(*) FROM track_levels WHERE media_id = ? AND step = 1", mediaId), 2);
  EXPECT_EQ(value("SELECT integrated IS NULL FROM track_levels WHERE media_id = ? AND track = 1", mediaId), 1);
  auto loud = server::trackLoudness(*app, mediaId);
  ASSERT_EQ(loud.size(), 1u) << "the silent track is left out";
  EXPECT_LT(loud.at(0), -5);
  EXPECT_GT(loud.at(0), -40);
  EXPECT_GT(fs::file_size(curve(0)), 0u);
  EXPECT_EQ(server::measuredTracks(*app, media()), (std::set<int>{0, 1}));
}

TEST_F(Levels, ATrackWhoseCurveIsMissingIsMeasuredAgainAlone) {
  ASSERT_TRUE(run("levels", mediaId));
  exec("UPDATE track_levels SET integrated = -99 WHERE media_id = ? AND track = 0", mediaId);
  fftest::writeFile(curve(1), "");  // an empty file counts as missing
  EXPECT_EQ(server::measuredTracks(*app, media()), (std::set<int>{0}));
  ASSERT_TRUE(run("levels", mediaId));
  EXPECT_DOUBLE_EQ(value<double>("SELECT integrated FROM track_levels WHERE media_id = ? AND track = 0", mediaId), -99)
      << "a measured track is not measured again";
  EXPECT_GT(fs::file_size(curve(1)), 0u);
}

TEST_F(Levels, WithoutTheSourceTheBestStemOfEachTrackStandsIn) {
  // Track 0: an encoded stereo, an encoded 5.1 and its night variant: the 5.1 one.
  stem("audio", R"({"track":0,"audio":{"codec":"aac","channels":2,"kbps":160}})", 2);
  const int64_t surround = stem("audio", R"({"track":0,"audio":{"codec":"eac3","channels":6,"kbps":640}})", 6);
  stem("audio", R"({"track":0,"audio":{"codec":"eac3","channels":8,"kbps":640},"night":true})", 8);
  // Track 1 (source stream 2): an encoded one first, then the original, which wins.
  stem("audio", R"({"track":1,"audio":{"codec":"aac","channels":2,"kbps":160}})", 2);
  const int64_t original = stem("original", R"({"track":2,"orig_kind":"audio"})", 2);
  stem("audio", R"({"track":1,"audio":{"codec":"eac3","channels":6,"kbps":640}})", 6);
  fs::remove(source + "/two.mkv");
  server::forgetResolved(*app);

  auto sources = server::levelSources(*app, media());
  ASSERT_EQ(sources.size(), 2u);
  auto pathOf = [&](int64_t id) { return storeDir + "/" + value<std::string>("SELECT path FROM stems WHERE id = ?", id); };
  EXPECT_EQ(sources[0], (server::LevelSource{pathOf(surround), "a:0"}));
  EXPECT_EQ(sources[1], (server::LevelSource{pathOf(original), "a:0"}));
}

TEST_F(Levels, AFileThatCannotBeMeasuredIsSkippedAndTheJobSucceeds) {
  stem("audio", R"({"track":0,"audio":{"codec":"aac","channels":2,"kbps":160}})", 2);  // not a media file
  fs::remove(source + "/two.mkv");
  server::forgetResolved(*app);
  auto r = run("levels", mediaId);
  EXPECT_TRUE(r) << r.error().message();
  EXPECT_EQ(value("SELECT COUNT(*) FROM track_levels WHERE media_id = ?", mediaId), 0);
}

TEST_F(Levels, TheCatchUpQueuesTheMediaWithATrackNotMeasured) {
  auto queuedLevels = [&] {
    return value("SELECT COUNT(*) FROM jobs WHERE kind = 'levels' AND ref = ? AND state = 'queued'", mediaId);
  };
  server::queueLevels(*app);
  EXPECT_EQ(queuedLevels(), 1) << "never measured";

  ASSERT_TRUE(run("levels", mediaId));
  exec("DELETE FROM jobs");
  server::queueLevels(*app);
  EXPECT_EQ(queuedLevels(), 0) << "every track measured";

  // One track's row is gone while the other's stays: that track is measured again.
  exec("DELETE FROM track_levels WHERE media_id = ? AND track = 1", mediaId);
  server::queueLevels(*app);
  EXPECT_EQ(queuedLevels(), 1);

  // A row whose curve file is missing.
  ASSERT_TRUE(run("levels", mediaId));
  exec("DELETE FROM jobs");
  fs::remove(curve(0));
  server::queueLevels(*app);
  EXPECT_EQ(queuedLevels(), 1);
  EXPECT_EQ(value<int>("SELECT priority FROM jobs WHERE kind = 'levels' AND ref = ?", mediaId), 850);

  // The side work of direct play measures it itself.
  exec("DELETE FROM jobs");
  exec("DELETE FROM track_levels");
  exec("INSERT INTO jobs(kind, ref, arg, created_at) VALUES ('direct', ?, '', 0)", mediaId);
  server::queueLevels(*app);
  EXPECT_EQ(queuedLevels(), 0);
}

}  // namespace levelstest
