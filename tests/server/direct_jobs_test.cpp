// The jobs of files played as they are run for real on small files made by ffmpeg: the
// preparation, the side work that makes the file playable (subtitles, levels, seek
// thumbnails, pass 0 of "direct"), the pack made again in place, the sound tracks that copy
// (TrueHD and DTS with their rates and codec strings) and an HEVC 10-bit video.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "db/db.h"
#include "direct_fixture.h"
#include "ff/fixtures.h"
#include "ff/probe.h"
#include "ff/tools.h"
#include "logcapture.h"
#include "server/direct/extras.h"
#include "server/direct/info.h"
#include "server/direct/prepare.h"
#include "server/library/derived.h"
#include "support/tempapp.h"

namespace brindel::server {
namespace {

namespace fs = std::filesystem;

// Each test adds its media through the fixture, runs the handlers in its own thread and reads the
// outcome back from the tables, the store folder and directOf. The "direct" handler runs first,
// and the side work or the thumbnail job then follows on the same media. The app and its store are
// members of the test class, so each test starts with new ones and a fingerprint can serve in two
// tests. The last test leaves the jobs out and calls directStarts on files without rows.
const std::string kFP1 = "a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1";
const std::string kFP2 = "b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2";
const std::string kFP3 = "c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3";

// Two lines ten seconds apart, both inside the 20 s of the film. The values of a Style or Dialogue
// line follow the order of the Format line above it, so a field added to one must be added to the
// other.
const char* kASS =
    "[Script Info]\nScriptType: v4.00+\nPlayResX: 720\nPlayResY: 404\n\n[V4+ Styles]\n"
    "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, Italic, "
    "Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, "
    "MarginV, Encoding\n"
    "Style: Default,Arial,20,&H00FFFFFF,&H000000FF,&H00000000,&H00000000,0,0,0,0,100,100,0,0,1,1,0,2,10,10,10,1\n\n"
    "[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"
    "Dialogue: 0,0:00:01.00,0:00:03.00,Default,,0,0,0,,Hello\n"
    "Dialogue: 0,0:00:11.00,0:00:13.00,Default,,0,0,0,,Goodbye\n";

class DirectJobs : public ::testing::Test {
 protected:
  // n starts at -1 so that a failed query which leaves it alone is not taken for a count of 0.
  // Calls without a WHERE rely on the test having a single media.
  int64_t count(const std::string& sql) {
    int64_t n = -1;
    EXPECT_TRUE(t.app->db->queryRow(sql).scan(n)) << sql;
    return n;
  }
  // A failed scan is noted but does not end the test; the comparison that follows then sees an
  // empty string.
  std::string text(const std::string& sql) {
    std::string s;
    EXPECT_TRUE(t.app->db->queryRow(sql).scan(s)) << sql;
    return s;
  }
  // A 20 s H.264 + AAC 2.0 file, 720 wide, keyframes every 2 s, with an ASS track inside.
  int64_t film() {
    // The subtitles must be on disk before ffmpeg starts, since they are its third input.
    const std::string ass = fx.dir.file("in.ass");
    fftest::writeFile(ass, kASS);
    // 50 frames at 25 a second give the 2 s between keyframes. The maps fix the order video,
    // sound, subtitles, and copying the subtitles keeps them ASS. The list ends without an output
    // because add() appends the path.
    return fx.add("Film (2020).mkv",
                  {"-f", "lavfi", "-i", "testsrc2=size=720x404:rate=25:duration=20", "-f", "lavfi", "-i",
                   "sine=frequency=440:duration=20", "-i", ass, "-map", "0", "-map", "1", "-map", "2", "-c:v",
                   "libx264", "-preset", "ultrafast", "-g", "50", "-c:a", "aac", "-ac", "2", "-c:s", "copy",
                   "-metadata:s:a:0", "language=eng", "-metadata:s:s:0", "language=eng"},
                  kFP1);
  }

  // Declared before fx, which takes a reference to the app: members are built in this order and
  // destroyed in the reverse one.
  testing::TempApp t{"direct-jobs"};
  testing::DirectMedia fx{*t.app};
};

TEST_F(DirectJobs, PreparedThenItsSideWorkMakesItPlayable) {
  // In place before the first job, because the lines looked for are logged while the handlers run.
  libtest::LogCapture log;
  const int64_t m = film();
  // add() gives 0 when the probe or the insert fails, and no job could run on that.
  ASSERT_GT(m, 0);
  auto r = fx.run("direct", m, jobDirect);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(log.with("ready to be played as it is (").size(), 1u);
  EXPECT_EQ(count("SELECT version FROM media_direct"), 3);
  EXPECT_EQ(count("SELECT passes_total FROM media"), 1);
  EXPECT_TRUE(fs::exists(derivedPath(*t.app, "direct", kFP1)));
  // run() deletes the row of its own job before calling the handler, so the row counted here was
  // queued by jobDirect itself.
  EXPECT_EQ(count("SELECT COUNT(*) FROM jobs WHERE kind = 'directextras' AND state = 'queued' AND priority = 800"), 1);
  auto d = directOf(*t.app, m);
  ASSERT_TRUE(d);
  // Keyframes at 0, 2, 4 up to 18 s, each start at least 4 s after the one before: 0, 4, 8, 12 and
  // 16, so five.
  EXPECT_EQ(d->starts.size(), 5u) << "keyframes every 2 s, starts at least 4 s apart";
  EXPECT_EQ(d->video.codec.substr(0, 5), "avc1.");
  ASSERT_EQ(d->audio.size(), 1u);
  EXPECT_EQ(d->audio[0].codec, "mp4a.40.2");
  EXPECT_FALSE(d->audio[0].live);

  r = fx.run("directextras", m, jobDirectExtras);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(count("SELECT passes_done FROM media"), 1) << "playable once pass 0 is committed";
  // The single ASS track inside the file gives two stems, one as WebVTT and one still as ASS.
  EXPECT_EQ(count("SELECT COUNT(*) FROM stems WHERE kind = 'sub' AND codec = 'vtt' AND profile = 'direct@1'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM stems WHERE kind = 'sub' AND codec = 'ass' AND profile = 'direct@1'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM stems WHERE kind = 'trick' AND profile = 'direct@1'"), 1);
  EXPECT_EQ(count("SELECT json_extract(x.idx, '$.w') FROM stems s JOIN stem_idx x ON x.stem_id = s.id "
                  "WHERE s.kind = 'trick'"),
            720)
      << "tiles as wide as a source narrower than 768";
  EXPECT_EQ(count("SELECT json_extract(x.idx, '$.count') FROM stems s JOIN stem_idx x ON x.stem_id = s.id "
                  "WHERE s.kind = 'trick'"),
            2)
      << "one thumbnail every 10 s of 20 s";
  EXPECT_GE(count("SELECT COUNT(*) FROM track_levels WHERE media_id = " + std::to_string(m)), 1);
  EXPECT_FALSE(fs::exists(fx.store + "/.brindel-tmp/job-1")) << "the work folder never outlives the job";
  EXPECT_TRUE(log.with("no seek thumbnails").empty());
  EXPECT_TRUE(log.with("audio tracks not measured").empty());

  // The pack made again stays in its row and at its path.
  const int64_t stem = count("SELECT id FROM stems WHERE kind = 'trick'");
  // Id and path are noted before the second run, to tell a row updated in place from one deleted
  // and inserted again.
  const std::string path = text("SELECT path FROM stems WHERE kind = 'trick'");
  r = fx.run("directthumbs", m, jobDirectThumbs);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(count("SELECT id FROM stems WHERE kind = 'trick'"), stem);
  EXPECT_EQ(text("SELECT path FROM stems WHERE kind = 'trick'"), path);
  // The row must carry the size of the new file, as the pack is written again under the same path.
  // That path is relative to the store folder.
  EXPECT_EQ(count("SELECT size FROM stems WHERE kind = 'trick'"),
            static_cast<int64_t>(fs::file_size(fx.store + "/" + path)));
  EXPECT_EQ(count("SELECT COUNT(*) FROM stems WHERE kind = 'trick'"), 1);
}

// Without a pack to replace, the thumbnail job must succeed and still add no stem.
TEST_F(DirectJobs, APlayedAsItIsMediaWithoutAPackGetsNoneFromThumbs) {
  const int64_t m = film();
  ASSERT_TRUE(fx.run("direct", m, jobDirect));
  ASSERT_TRUE(fx.run("directthumbs", m, jobDirectThumbs));
  EXPECT_EQ(count("SELECT COUNT(*) FROM stems"), 0) << "its pack comes with the side work";
}

TEST_F(DirectJobs, AnEndedJobCommitsNothingAndLeavesNoWorkFolder) {
  const int64_t m = film();
  ASSERT_TRUE(fx.run("direct", m, jobDirect));
  // Cancelled before the handler is called, and only for the side work: the preparation above ran
  // under the background context and had to succeed.
  auto [ctx, cancel] = base::withCancel(base::background());
  cancel();
  auto r = fx.run("directextras", m, jobDirectExtras, ctx);
  EXPECT_FALSE(r);
  EXPECT_EQ(count("SELECT COUNT(*) FROM stems"), 0);
  std::error_code ec;
  // Either state will do, no work folder at all or an empty one; is_empty is asked only when the
  // folder exists.
  EXPECT_TRUE(!fs::exists(fx.store + "/.brindel-tmp", ec) || fs::is_empty(fx.store + "/.brindel-tmp", ec));
}

TEST_F(DirectJobs, HomeCinemaSoundCopiesWithItsRateAndCodec) {
  const std::vector<std::string> video = {"-f", "lavfi", "-i", "testsrc2=size=160x90:rate=25:duration=3"};
  // Takes its first list by value, so that video stays as it is for the second file.
  auto with = [&](std::vector<std::string> a, const std::vector<std::string>& more) {
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  // "-strict -2" lets ffmpeg use its encoders marked experimental, which TrueHD and DTS need. The
  // two files have different fingerprints because their rows live in the same database.
  const int64_t truehd = fx.add(
      "truehd.mkv",
      with(video, {"-f", "lavfi", "-i", "sine=frequency=440:duration=3:sample_rate=48000", "-c:v", "libx264",
                   "-preset", "ultrafast", "-c:a", "truehd", "-strict", "-2", "-ac", "2"}),
      kFP2);
  const int64_t dts = fx.add(
      "dts.mkv",
      with(video, {"-f", "lavfi", "-i", "sine=frequency=440:duration=3:sample_rate=48000", "-c:v", "libx264",
                   "-preset", "ultrafast", "-c:a", "dca", "-strict", "-2", "-ac", "2"}),
      kFP3);
  ASSERT_TRUE(truehd && dts);
  for (int64_t m : {truehd, dts}) {
    auto r = fx.run("direct", m, jobDirect);
    ASSERT_TRUE(r) << r.error().message();
  }
  auto a = directOf(*t.app, truehd);
  // The size is checked in the same assertion, as the lines below index the first track.
  ASSERT_TRUE(a && a->audio.size() == 1);
  EXPECT_EQ(a->audio[0].source, "truehd");
  EXPECT_EQ(a->audio[0].codec, "mlpa");
  EXPECT_EQ(a->audio[0].kbps, 4000) << "TrueHD without a stated rate";
  EXPECT_TRUE(a->audio[0].live);
  EXPECT_LT(a->duration, 4) << "a file under 4 s is tested whole";
  auto b = directOf(*t.app, dts);
  ASSERT_TRUE(b && b->audio.size() == 1);
  EXPECT_EQ(b->audio[0].source, "dts");
  EXPECT_EQ(b->audio[0].codec, "dtsc");
  EXPECT_TRUE(b->audio[0].live);
}

TEST_F(DirectJobs, HEVCTenBitCopiesUnderItsSampleEntry) {
  // The 10-bit pixel format is what makes x265 encode Main 10, the profile written as 2 in the
  // codec string.
  const int64_t m = fx.add("hevc.mkv",
                           {"-f", "lavfi", "-i", "testsrc2=size=160x90:rate=25:duration=6", "-c:v", "libx265",
                            "-preset", "ultrafast", "-pix_fmt", "yuv420p10le", "-x265-params", "log-level=none:keyint=50"},
                           kFP2);
  ASSERT_GT(m, 0);
  auto r = fx.run("direct", m, jobDirect);
  ASSERT_TRUE(r) << r.error().message();
  auto d = directOf(*t.app, m);
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->video.hevc);
  EXPECT_TRUE(d->video.codec.starts_with("hvc1.2.")) << d->video.codec << ": Main 10";
  EXPECT_EQ(text("SELECT json_extract(video, '$.pix_fmt') FROM media_direct"), "yuv420p10le");
}

// The keyframes of real files, with an ffprobe placed first that notes its runs: keyframes
// 10 s apart over 200 s are found by the sparse read alone; keyframes 100 s apart are fewer
// than one a minute, so they are read again in full (and give the same starts).
TEST_F(DirectJobs, KeyframesAreReadSparselyElseInFull) {
  const std::string bin = fx.dir.file("bin"), runs = fx.dir.file("probes");
  fs::create_directories(bin);
  // The script adds its arguments as one line to the notes, then becomes the real ffprobe, so the
  // answers are real and the lines count the runs.
  fftest::fakeTool(bin, "ffprobe", "echo \"$*\" >> " + runs + "\nexec " + fftest::realFFprobe() + " \"$@\"\n");
  // The folder needs both tools, since locate() is pointed at it alone.
  fs::create_symlink(fftest::realFFmpeg(), bin + "/ffmpeg");
  // (keyframe interval in frames, starts, ffprobe runs)
  const std::vector<std::tuple<int, std::vector<double>, int>> cases = {
      {250, {0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120, 130, 140, 150, 160, 170, 180, 190}, 1},
      {2500, {0, 100}, 2},
  };
  // At 25 frames a second, 250 frames are 10 s and give 20 starts in 200 s. 2500 frames are 100 s
  // and give 2 starts in over three minutes, fewer than one a minute, hence the second run.
  for (const auto& [gop, want, probes] : cases) {
    const std::string path = fx.dir.file("gop" + std::to_string(gop) + ".mkv");
    // With the least interval equal to the greatest and scene cuts off, keyframes fall exactly on
    // the interval.
    fftest::ffmpegOrDie({"-f", "lavfi", "-i", "testsrc2=size=64x36:rate=25:duration=200", "-c:v", "libx264", "-preset",
                         "ultrafast", "-g", std::to_string(gop), "-keyint_min", std::to_string(gop), "-sc_threshold",
                         "0", path});
    std::error_code ec;
    // The notes of the case before would be added to the count of this one.
    fs::remove(runs, ec);
    fftest::OwnTools own;
    ASSERT_TRUE(own.tools->locate(bin));
    auto starts = directStarts(own.ctx, path, 0, 0, 200);
    ASSERT_TRUE(starts) << gop << ": " << starts.error().message();
    ASSERT_EQ(starts->size(), want.size()) << gop;
    // 0.05 s is a little over one frame (0.04 s), so a start off by two frames fails.
    for (size_t i = 0; i < want.size(); i++) EXPECT_NEAR((*starts)[i], want[i], 0.05) << gop << " " << i;
    const std::string noted = fftest::readText(runs);
    EXPECT_EQ(std::count(noted.begin(), noted.end(), '\n'), probes) << noted;
    EXPECT_NE(noted.find("-read_intervals"), std::string::npos) << "the sparse read comes first";
  }
}

}  // namespace
}  // namespace brindel::server
