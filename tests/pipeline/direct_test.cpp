// Preparing files to be played as they are: the job "direct" over real files (its starts,
// tracks, derived file, row and queued side work), the keyframe rules, and the reader's
// cache of descriptions.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "db/zdoc.h"
#include "norm/caps.h"
#include "pipeline/fixture.h"
#include "server/core/app.h"
#include "server/direct/info.h"
#include "server/direct/prepare.h"
#include "server/direct/serve.h"
#include "server/library/derived.h"
#include "server/pipeline/media.h"

namespace pipetest {
namespace {

namespace fs = std::filesystem;

class Direct : public Pipeline {
 protected:
  // Imports the file from a source whose files play as they are and probes it.
  int64_t prepared(const std::string& rel) {
    int64_t id = imported(rel, "direct");
    EXPECT_TRUE(server::mediaDirect(*app, id));
    EXPECT_TRUE(run("probe", id));
    return id;
  }
  std::shared_ptr<const server::DirectInfo> info(int64_t id) { return server::directOf(*app, id); }
  std::vector<std::string> lavfi(int seconds, const std::string& size = "160x90") {
    return {"-f", "lavfi", "-i", "testsrc2=size=" + size + ":rate=25:duration=" + std::to_string(seconds)};
  }
  std::vector<std::string> tone(int seconds, const std::string& layout = "stereo") {
    return {"-f", "lavfi", "-i",
            "sine=frequency=440:sample_rate=48000:duration=" + std::to_string(seconds) + ",aformat=channel_layouts=" +
                layout};
  }
  static std::vector<std::string> join(std::vector<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  }
  std::vector<std::string> h264(int gop) {
    return {"-c:v", "libx264", "-preset", "ultrafast", "-g", std::to_string(gop), "-keyint_min", std::to_string(gop),
            "-sc_threshold", "0"};
  }
};

TEST_F(Direct, AnH264AndAACFileIsPreparedWhole) {
  make("film.mkv", join({lavfi(20), tone(20), h264(50), {"-c:a", "aac", "-b:a", "96k"}}));
  int64_t id = prepared("film.mkv");
  ASSERT_TRUE(run("direct", id)) << "the job";
  auto d = info(id);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->version, 3);
  ASSERT_EQ(d->starts.size(), 5u) << ::testing::PrintToString(d->starts);
  for (size_t i = 0; i < 5; i++) EXPECT_NEAR(d->starts[i], 4.0 * i, 0.05) << "keyframes 2 s apart, starts 4 s apart";
  EXPECT_NEAR(d->duration, 20, 0.1);
  EXPECT_EQ(d->video.source, "h264");
  EXPECT_TRUE(d->video.codec.starts_with("avc1.")) << d->video.codec;
  EXPECT_EQ(d->video.W, 160);
  EXPECT_EQ(d->scan, "progressive");
  ASSERT_EQ(d->audio.size(), 1u);
  EXPECT_EQ(d->audio[0].codec, "mp4a.40.2");
  EXPECT_FALSE(d->audio[0].live) << "AAC that copies is not converted";
  EXPECT_EQ(d->audio[0].channels, 2);
  // The row, the derived file and the side work.
  EXPECT_EQ(value("SELECT version FROM media_direct WHERE media_id = ?", id), 3);
  EXPECT_EQ(value<std::string>("SELECT json_extract(video, '$.codec') FROM media_direct WHERE media_id = ?", id),
            d->video.codec);
  EXPECT_EQ(value<std::string>("SELECT json_extract(video, '$.pix_fmt') FROM media_direct WHERE media_id = ?", id),
            "yuv420p");
  EXPECT_EQ(value("SELECT passes_total FROM media WHERE id = ?", id), 1);
  const std::string fp = value<std::string>("SELECT fp FROM media WHERE id = ?", id);
  EXPECT_EQ(server::directFile(*app, id), (fs::path(app->cfg.dataDir) / "derived" / "direct" / fp.substr(0, 2) / fp).string());
  EXPECT_TRUE(fs::exists(server::directFile(*app, id)));
  auto q = queued(id);
  EXPECT_NE(std::find(q.begin(), q.end(), "directextras  800"), q.end()) << ::testing::PrintToString(q);
}

TEST_F(Direct, StartsFollowTheRulesOfEachVideo) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<double> want;
  };
  std::vector<Case> cases = {
      {"h264 keyframes 10 s apart are kept", join({lavfi(30), h264(250)}), {0, 10, 20}},
      {"h264 with no keyframe after 0", join({lavfi(8), h264(1000)}), {0}},
      {"a 3 s file", join({lavfi(3), h264(50)}), {0}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rel = "s" + std::to_string(n++) + ".mkv";
    make(rel, c.args);
    int64_t id = prepared(rel);
    ASSERT_TRUE(run("direct", id));
    auto d = info(id);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->starts, c.want);
  }
}

TEST_F(Direct, KeyframeRules) {
  // Starts at least 4 s apart and at least 1 s before the end.
  EXPECT_EQ(server::startsFrom({9.5, 2, 4, 0, 6, 9}, 10), (std::vector<double>{0, 4, 9}));
  EXPECT_EQ(server::startsFrom({}, 10), (std::vector<double>{0}));
  // Video only conversion plays: the 6 s grid when a span is over 12 s.
  EXPECT_EQ(server::convertedStarts("mpeg2video", {0, 15, 30}, 40), (std::vector<double>{0, 6, 12, 18, 24, 30, 36}));
  EXPECT_EQ(server::convertedStarts("mpeg2video", {0, 4, 8}, 12), (std::vector<double>{0, 4, 8}));
  EXPECT_EQ(server::convertedStarts("h264", {0, 15, 30}, 40), (std::vector<double>{0, 15, 30}));
  EXPECT_EQ(server::dtsCodec("DTS-HD MA"), "dtsl");
  EXPECT_EQ(server::dtsCodec("DTS"), "dtsc");
  EXPECT_EQ(server::dtsCodec("DTS-HD HRA"), "dtsh");
}

TEST_F(Direct, TheSparseReadFindsWhatTheFullReadFinds) {
  // 130 s with keyframes every 10 s: each read point 2 s apart lands on the keyframe before
  // it, so the sparse read finds every keyframe once.
  make("long.mkv", join({lavfi(130, "64x36"), h264(250)}));
  const std::string path = source + "/long.mkv";
  auto full = server::keyframesOf(base::background(), path, 0, {}, 0);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->size(), 13u);
  auto sparse = server::indexedKeyframes(base::background(), path, 0, 0, 130);
  ASSERT_TRUE(sparse);
  EXPECT_EQ(*sparse, *full);
  auto starts = server::directStarts(base::background(), path, 0, 0, 130);
  ASSERT_TRUE(starts);
  EXPECT_EQ(starts->size(), 13u);
}

TEST_F(Direct, MPEG2WithoutAHardwareEncoderFailsForGood) {
  make("old.mkv", join({lavfi(32), {"-c:v", "mpeg2video", "-g", "375"}}));
  int64_t id = prepared("old.mkv");
  auto r = run("direct", id);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(base::ErrorKind::Final));
  EXPECT_EQ(r.error().message(),
            "its video (mpeg2video) plays in no browser as it is, and this machine has no hardware encoder to convert "
            "it");
  EXPECT_FALSE(info(id));
  // With a working hardware encoder it is prepared on the 6 s grid.
  auto caps = std::make_shared<norm::Capabilities>();
  caps->encoders["h264_vaapi"] = true;
  app->caps.store(std::shared_ptr<const norm::Capabilities>(caps));
  ASSERT_TRUE(run("direct", id));
  auto d = info(id);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->starts, (std::vector<double>{0, 6, 12, 18, 24, 30}));
  EXPECT_TRUE(d->video.codec.empty());
}

TEST_F(Direct, AudioTracksByCodec) {
  make("sound.mkv", join({lavfi(6), tone(6), tone(6, "5.1"), h264(50),
                          {"-map", "0:v", "-map", "1:a", "-map", "2:a", "-c:a:0", "aac", "-c:a:1", "ac3"}}));
  int64_t id = prepared("sound.mkv");
  ASSERT_TRUE(run("direct", id));
  auto d = info(id);
  ASSERT_TRUE(d);
  ASSERT_EQ(d->audio.size(), 2u);
  EXPECT_EQ(d->audio[0].track, 0);
  EXPECT_FALSE(d->audio[0].live);
  EXPECT_EQ(d->audio[1].track, 1);
  EXPECT_EQ(d->audio[1].codec, "ac-3");
  EXPECT_TRUE(d->audio[1].live) << "copied AC-3 is also offered converted";
  EXPECT_EQ(d->audio[1].channels, 6);
  EXPECT_GT(d->audio[1].kbps, 0);
}

TEST_F(Direct, AMediaNoLongerDirectWritesNoRow) {
  make("film.mkv", join({lavfi(4), h264(50)}));
  int64_t id = prepared("film.mkv");
  exec("UPDATE media SET delivery = 'encoded' WHERE id = ?", id);
  ASSERT_TRUE(run("direct", id)) << "nothing to do is no failure";
  EXPECT_EQ(value("SELECT COUNT(*) FROM media_direct"), 0);
}

TEST_F(Direct, TheReaderChecksVersionModificationTimeAndSize) {
  make("film.mkv", join({lavfi(4), h264(50)}));
  int64_t id = prepared("film.mkv");
  ASSERT_TRUE(run("direct", id));
  auto first = info(id);
  ASSERT_TRUE(first);
  EXPECT_EQ(info(id).get(), first.get()) << "cached";
  // Same size, another modification time: read again.
  server::DirectInfo changed = *first;
  changed.scan = "progressivE";
  ASSERT_TRUE(server::keepDirect(*app, id, server::directText(changed)));
  const std::string path = server::directFile(*app, id);
  fs::last_write_time(path, fs::last_write_time(path) + std::chrono::seconds(5));
  auto again = info(id);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->scan, "progressivE");
  // Version 2 reads as missing.
  changed.version = 2;
  ASSERT_TRUE(server::keepDirect(*app, id, server::directText(changed)));
  EXPECT_FALSE(info(id));
  EXPECT_EQ(value("SELECT version FROM media_direct WHERE media_id = ?", id), 2);
}

// The row's picture format and depth come from the stored probe's first stream of the video's
// index, whatever else the probe holds; none of it gives "" and 0.
TEST_F(Direct, TheRowTakesThePictureOfTheProbesStreamOfTheVideosIndex) {
  make("film.mkv", join({lavfi(2), h264(50)}));
  const int64_t id = prepared("film.mkv");
  const std::string streams =
      R"({"streams":[{"index":0,"codec_type":"audio"},{"index":1,"pix_fmt":"yuv420p10le","bits_per_raw_sample":"10"},)"
      R"({"index":1,"pix_fmt":"nv12","bits_per_raw_sample":"8"},{"index":2,"pix_fmt":"yuv420p"},7]})";
  struct Case {
    const char* what;
    std::string probe;  // "" for none stored
    std::string desc;
    std::string pix;
    int64_t bits;
  } cases[] = {
      {"the first stream of index 1", streams, R"({"version":3,"video":{"stream":1,"codec":"avc1"}})", "yuv420p10le", 10},
      {"a stream without a depth", streams, R"({"version":3,"video":{"stream":2}})", "yuv420p", 0},
      {"no stream of the index", streams, R"({"version":3,"video":{"stream":5}})", "", 0},
      {"no video in the description", streams, R"({"version":3})", "", 0},
      {"a probe without streams", R"({"format":{}})", R"({"version":3,"video":{"stream":1}})", "", 0},
      {"no probe stored", "", R"({"version":3,"video":{"stream":1}})", "", 0},
  };
  for (const Case& c : cases) {
    exec("DELETE FROM source_probes WHERE fp = (SELECT fp FROM media WHERE id = ?)", id);
    if (!c.probe.empty())
      exec("INSERT INTO source_probes(fp, zprobe) VALUES ((SELECT fp FROM media WHERE id = ?), zprobe(?))", id,
           c.probe);
    ASSERT_TRUE(server::keepDirect(*app, id, c.desc)) << c.what;
    EXPECT_EQ(value("SELECT COUNT(*) FROM media_direct WHERE media_id = ?", id), 1) << c.what;
    EXPECT_EQ(value<std::string>("SELECT json_extract(video, '$.pix_fmt') FROM media_direct WHERE media_id = ?", id),
              c.pix)
        << c.what;
    EXPECT_EQ(value("SELECT json_extract(video, '$.bits') FROM media_direct WHERE media_id = ?", id), c.bits) << c.what;
  }
}

}  // namespace
}  // namespace pipetest
