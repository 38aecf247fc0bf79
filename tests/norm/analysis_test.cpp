// Source analysis: the pure rules on hand-written probes and logs, the sample runs through a
// stand-in ffmpeg, and real measurements on sources made by ffmpeg.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../ff/fixtures.h"
#include "base/jsonvalue.h"
#include "fakeff.h"
#include "norm/analysis.h"

using namespace brindel;
using norm::Analysis;
using norm::Rect;
using ::testing::HasSubstr;

namespace {

// The streams argument is a run of JSON objects joined by commas, without the surrounding
// brackets. A parse failure is recorded with EXPECT because a function that returns a value cannot
// use ASSERT; the caller then gets an empty probe, so indexing its streams would be out of range.
// The default duration of 45 seconds decides the sample points expected further down.
ff::Probe probeOf(const std::string& streams, const std::string& format = R"("duration":"45","start_time":"0")") {
  auto p = ff::parseProbe(R"({"format":{)" + format + R"(},"streams":[)" + streams + "]}");
  EXPECT_TRUE(p) << p.error().message();
  return p ? *p : ff::Probe{};
}

}  // namespace

// A rate goes to the nearest entry: 24.2 is 0.2 from 24 but about 0.224 from 23.976, so it becomes
// 24. Rates beyond either end, such as 12 and 120, take the end of the list, and an unknown rate
// of 0 lands on the lowest. The result is the exact fraction as text, not a rounded decimal.
TEST(Analysis, RatesSnapToTheStandardOnes) {
  struct Case {
    double x;
    const char* want;
  };
  for (auto [x, want] : std::vector<Case>{{12, "24000/1001"},
                                          {23.976, "24000/1001"},
                                          {24.2, "24"},
                                          {25, "25"},
                                          {29.97, "30000/1001"},
                                          {47, "48"},
                                          {59.94, "60000/1001"},
                                          {120, "60"},
                                          {0, "24000/1001"}}) {
    EXPECT_EQ(norm::snapRate(x), want) << x;
  }
}

// The expected figures can be worked out by hand. Interlaced 25 becomes 50 because two fields make
// two frames, and telecine gives four fifths of 30000/1001, which is 24000/1001. With a sample
// aspect of 64:45, 720 stored columns are shown as 720 * 64 / 45 = 1024.
TEST(Analysis, FrameRateAndDisplaySize) {
  struct Case {
    const char* what;
    std::string stream;
    std::string scan;
    std::optional<Rect> crop;
    std::string fps;
    int64_t w, h;
  };
  std::string hd = R"({"codec_type":"video","width":1920,"height":1080,"avg_frame_rate":"25/1"})";
  std::vector<Case> cases = {
      {"progressive", hd, "progressive", std::nullopt, "25", 1920, 1080},
      {"interlaced: one frame per field", hd, "interlaced", std::nullopt, "50", 1920, 1080},
      {"telecine whatever the stream says", R"({"codec_type":"video","width":720,"height":480,"avg_frame_rate":"30000/1001"})",
       "telecine", std::nullopt, "24000/1001", 720, 480},
      {"the crop decides the size", hd, "progressive", Rect{1920, 800, 0, 140}, "25", 1920, 800},
      {"an odd kept height is made even, downwards", hd, "progressive", Rect{1918, 799, 0, 140}, "25", 1918, 798},
      {"anamorphic", R"({"codec_type":"video","width":720,"height":576,"sample_aspect_ratio":"64:45","avg_frame_rate":"25/1"})",
       "progressive", std::nullopt, "25", 1024, 576},
      {"no average rate: the real base rate",
       R"({"codec_type":"video","width":640,"height":360,"avg_frame_rate":"0/0","r_frame_rate":"60000/1001"})",
       "progressive", std::nullopt, "60000/1001", 640, 360},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.what);
    auto p = probeOf(k.stream);
    Analysis a;
    a.scan = k.scan;
    a.crop = k.crop;
    // The scan type and the crop are inputs here, so both must be set on the Analysis before
    // setFrame derives the rate and the size from them.
    norm::setFrame(a, p.streams[0]);
    EXPECT_EQ(a.fps, k.fps);
    EXPECT_EQ(a.dispW, k.w);
    EXPECT_EQ(a.dispH, k.h);
  }
}

// No ffmpeg runs here, so the scan stays at progressive and the crop stays empty. The cover
// picture comes first in the list and must be passed over: taking it would give a width of 300
// instead of 3840.
TEST(Analysis, DescribeReadsTheProbeAlone) {
  auto p = probeOf(R"({"index":0,"codec_type":"video","codec_name":"mjpeg","width":300,"height":300,"disposition":{"attached_pic":1}},)"
                   R"({"index":1,"codec_type":"video","codec_name":"hevc","width":3840,"height":2160,"pix_fmt":"yuv420p10le",)"
                   R"("color_transfer":"smpte2084","color_primaries":"bt2020","avg_frame_rate":"24000/1001","start_time":"1.5",)"
                   R"("side_data_list":[{"side_data_type":"Content light level metadata","max_content":4000,"max_average":400}]})",
                   R"("duration":"100","start_time":"1.0")");
  auto a = norm::describe(p);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->dynamic, "pq");
  EXPECT_EQ(a->peakNits, 4000);
  EXPECT_EQ(a->scan, "progressive");
  EXPECT_FALSE(a->crop);
  // The lead is the video start less the file start, 1.5 - 1.0 = 0.5 seconds.
  EXPECT_DOUBLE_EQ(a->videoLead, 0.5);
  EXPECT_EQ(a->fps, "24000/1001");
  EXPECT_EQ(a->dispW, 3840);

  // A stream that starts before the file has no lead; untagged PQ is PQ; no video, no analysis.
  auto early = probeOf(R"({"codec_type":"video","width":64,"height":64,"pix_fmt":"yuv420p10le","color_primaries":"bt2020",)"
                       R"("avg_frame_rate":"25/1","start_time":"0.2"})",
                       R"("duration":"10","start_time":"0.5")");
  auto e = norm::describe(early);
  ASSERT_TRUE(e);
  // Here 0.2 - 0.5 would be -0.3, which is held at 0.
  EXPECT_EQ(e->videoLead, 0);
  // There is no color_transfer in this stream; ten-bit samples with bt2020 primaries are enough
  // for it to count as PQ.
  EXPECT_EQ(e->dynamic, "pq");
  auto none = norm::describe(probeOf(R"({"codec_type":"audio"})"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no video track");

  // The stored form: the crop left out when there is none, read back whole.
  Analysis stored = *a;
  EXPECT_EQ(norm::analysisJSON(stored),
            R"({"scan":"progressive","fps":"24000/1001","disp_w":3840,"disp_h":2160,"dynamic":"pq","peak":4000,"lead":0.5})");
  stored.crop = Rect{3840, 1600, 0, 280};
  EXPECT_THAT(norm::analysisJSON(stored), HasSubstr(R"("crop":{"W":3840,"H":1600,"X":0,"Y":280})"));
  // Comparing whole structures covers the crop and the fields beside it in one go, so a value lost
  // on the way out or in shows up here.
  EXPECT_EQ(norm::parseAnalysis(norm::analysisJSON(stored)), stored);
}

TEST(Analysis, SamplePointsLogsAndTheCropKept) {
  // The points lie between 10 % and 90 % of the duration, away from both ends. For 45 seconds
  // there are three: 4.5, 22.5 and 40.5.
  EXPECT_EQ(norm::samplePoints(45), (std::vector<double>{4.5, 22.5, 40.5}));
  auto six = norm::samplePoints(100);
  ASSERT_EQ(six.size(), 6u);
  // Six points over 100 seconds are (90 - 10) / 5 = 16 seconds apart, hence 10, 26, 42, 58, 74 and
  // 90.
  for (size_t k = 0; k < 6; ++k) EXPECT_NEAR(six[k], 10 + 16 * double(k), 1e-9);

  // Only the single frame lines are added up, over both filter instances: 45 + 10 top first, 0 + 5
  // bottom first and 5 + 40 progressive. That makes 60 interlaced frames out of 105, of which 55
  // agree on the field order. Counting the multi frame line with its 99 would spoil both
  // fractions.
  auto st = norm::idetTotals(
      "[Parsed_idet_0 @ 0x1] Single frame detection: TFF:    45 BFF:     0 Progressive:     5 Undetermined:     0\n"
      "[Parsed_idet_0 @ 0x1] Multi frame detection: TFF:    99 BFF:     0 Progressive:     0 Undetermined:     0\n"
      "[Parsed_idet_0 @ 0x2] Single frame detection: TFF:10 BFF:5 Progressive:40\n");
  EXPECT_DOUBLE_EQ(st.share, 60.0 / 105);
  EXPECT_DOUBLE_EQ(st.agreement, 55.0 / 60);
  // With no counts to divide, both fractions are 0 and not NaN.
  EXPECT_EQ(norm::idetTotals("nothing").share, 0);
  EXPECT_EQ(norm::idetTotals("nothing").agreement, 0);

  // The log gives width, height, left and top in that order. The last line is the one wanted
  // because cropdetect, run with reset=0, keeps widening its area, so its last line covers the
  // frames before it too.
  EXPECT_EQ(norm::lastCrop("x crop=1920:1072:0:4\ny crop=1920:800:0:140\nz"), (Rect{1920, 800, 0, 140}));
  EXPECT_FALSE(norm::lastCrop("no crop here"));

  struct Keep {
    const char* what;
    Rect r;
    bool interlaced;
    std::optional<Rect> want;
  };
  // The source is 1920x1080. A crop is dropped when both sides are nearly whole, as with 1900 of
  // 1920 and 1070 of 1080, but 1800 of 1920 is narrow enough to keep it. The lower bound is a
  // quarter of each side, 480 and 270, and is inclusive. An odd top would swap the two fields of
  // an interlaced picture, so 141 becomes 140 there.
  std::vector<Keep> cases = {
      {"letterbox", {1920, 800, 0, 140}, false, Rect{1920, 800, 0, 140}},
      {"nearly the whole picture", {1900, 1070, 10, 4}, false, std::nullopt},
      {"only the height is nearly whole", {1800, 1070, 60, 4}, false, Rect{1800, 1070, 60, 4}},
      {"under a quarter of the width", {479, 1080, 0, 0}, false, std::nullopt},
      {"a quarter is enough", {480, 270, 0, 0}, false, Rect{480, 270, 0, 0}},
      {"an odd top of an interlaced source is lowered", {1920, 800, 0, 141}, true, Rect{1920, 800, 0, 140}},
      {"an odd top of a progressive one stays", {1920, 800, 0, 141}, false, Rect{1920, 800, 0, 141}},
  };
  for (auto& k : cases) EXPECT_EQ(norm::keepCrop(k.r, 1920, 1080, k.interlaced), k.want) << k.what;
}

TEST(Analysis, SampleRunsThatFailCountForNothingAndTheLimitFollowsTheDepth) {
  struct Case {
    const char* pixfmt;
    const char* limit;
  };
  // The cropdetect limit is on the 8-bit scale when it is 1 or more and a fraction of the full
  // range below that. 24 of 255 is about 0.094, so both depths use nearly the same black level.
  for (auto [pixfmt, limit] : std::vector<Case>{{"yuv420p", "24"}, {"yuv420p10le", "0.09"}}) {
    SCOPED_TRACE(pixfmt);
    normtest::FakeFFmpeg f;
    f.install();
    // The stream has index 2 although it is alone in the list, so the expected -map 0:2 shows that
    // the index from the probe is used and not the position.
    auto p = probeOf(std::string(R"({"index":2,"codec_type":"video","width":640,"height":360,"pix_fmt":")") + pixfmt +
                     R"(","avg_frame_rate":"25/1"})");
    auto a = norm::analyze(f.ctx, "/m/film.mkv", p);
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_EQ(a->scan, "progressive");
    EXPECT_FALSE(a->crop);
    std::string calls;
    // The calls are joined into one text so that the checks below do not depend on the order of
    // the runs.
    for (auto& c : f.calls()) calls += c + "\n";
    // Having -ss before -i makes ffmpeg seek in the input instead of decoding everything up to the
    // point.
    for (auto at : {"4.500", "22.500", "40.500"}) EXPECT_THAT(calls, HasSubstr(std::string("-ss ") + at + " -i ")) << calls;
    EXPECT_THAT(calls, HasSubstr("-protocol_whitelist file,pipe")) << "sample runs are guarded too";
    EXPECT_THAT(calls, HasSubstr("-i /m/film.mkv -map 0:2 -vf idet -frames:v 200 -an -sn -f null -"));
    EXPECT_THAT(calls, HasSubstr(std::string("-i /m/film.mkv -map 0:2 -vf cropdetect=limit=") + limit +
                                 ":round=2:reset=0 -frames:v 48 -an -sn -f null -"));
  }
}

// A failed sample run is tolerated, but a cancelled context must not pass for one: the analysis
// would otherwise come back as progressive without a crop, a result that was never measured. The
// context is cancelled before the call.
TEST(Analysis, ACancelledAnalysisFailsWithTheContextsError) {
  auto [ctx, cancel] = base::withCancel(base::background());
  cancel();
  auto p = probeOf(R"({"index":0,"codec_type":"video","width":64,"height":64,"avg_frame_rate":"25/1"})");
  auto a = norm::analyze(ctx, fftest::sources().hd, p);
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().is(base::ErrorKind::Canceled)) << a.error().message();
  EXPECT_FALSE(norm::detectScan(ctx, fftest::sources().hd, p));
}

TEST(Analysis, MeasuredOnRealSources) {
  const auto& src = fftest::sources();
  struct Case {
    const char* what;
    std::string path;
    std::string scan, fps;
    std::optional<Rect> crop;
    int64_t w, h;
  };
  // These rows go through the whole path of probe, sample runs and derived size. The barred source
  // is shown at the 800 rows left after its crop, and the interlaced one doubles its 25 frames to
  // 50.
  std::vector<Case> cases = {
      {"black bars", src.barred, "progressive", "25", Rect{1920, 800, 0, 140}, 1920, 800},
      {"interlaced 25 fps", src.interlaced, "interlaced", "50", std::nullopt, 320, 240},
      {"plain progressive", src.hd, "progressive", "25", std::nullopt, 1280, 720},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.what);
    auto probed = ff::probeFile(base::background(), k.path);
    ASSERT_TRUE(probed) << probed.error().message();
    auto a = norm::analyze(base::background(), k.path, probed->probe);
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_EQ(a->scan, k.scan);
    EXPECT_EQ(a->fps, k.fps);
    EXPECT_EQ(a->crop, k.crop);
    EXPECT_EQ(a->dispW, k.w);
    EXPECT_EQ(a->dispH, k.h);
    EXPECT_EQ(a->dynamic, "sdr");
  }
  // The scan is also asked for on its own, since detectScan can be called without the rest of the
  // analysis and must give the same answer.
  auto probed = ff::probeFile(base::background(), src.interlaced);
  ASSERT_TRUE(probed);
  auto scan = norm::detectScan(base::background(), src.interlaced, probed->probe);
  ASSERT_TRUE(scan) << scan.error().message();
  EXPECT_EQ(*scan, "interlaced");
}
