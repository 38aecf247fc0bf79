/*
 * Checks how the picture quality of a rendition is scored against its source with ffmpeg's libvmaf
 * filter. The first tests take the steps one at a time on a hand-made probe and analysis: the size
 * to compare at, the start of each sample clip, the filter graph and arguments, and the score read
 * from the log. The last two run the whole measure, once where ffmpeg lacks the filter and once
 * with a shell script in place of ffmpeg that writes known scores, so the mean and the cleanup can
 * be checked exactly.
 */
#include "norm/vmaf.h"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "base/text.h"
#include "fakeff.h"
#include "ff/tools.h"
#include "fixtures.h"
#include "norm/filterpath.h"
#include "norm/videorun.h"

namespace norm = brindel::norm;
namespace base = brindel::base;
namespace ff = brindel::ff;
namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace vmaftest {

norm::Analysis analysis(std::string dynamic = "sdr") {
  norm::Analysis a;
  a.fps = "24";
  a.dispW = 1920;
  a.dispH = 1080;
  a.dynamic = std::move(dynamic);
  a.peakNits = 1000;
  return a;
}

// A film of 7200 s whose first video stream is a cover picture.
ff::Probe probe() {
  ff::Probe p;
  ff::Stream cover;
  cover.index = 0;
  cover.codecType = "video";
  cover.codecName = "mjpeg";
  // Marks the picture as a cover, so the measure must pass over it and take the stream with index
  // 1. That is why the graphs below read the source from [1:1].
  cover.disposition["attached_pic"] = 1;
  ff::Stream film;
  film.index = 1;
  film.codecType = "video";
  film.codecName = "h264";
  film.width = 1920;
  film.height = 1080;
  film.pixFmt = "yuv420p";
  // The source's clock starts half a second late, so a clip at 1080.021 in the rendition is sought
  // at 1080.521 in the source.
  film.startTime = "0.500000";
  film.duration = "7200.000000";
  p.streams = {cover, film};
  return p;
}

}  // namespace vmaftest

// Pictures are scaled up or down to fit 3840x2160 with their shape kept. 720x576 is bound by
// height: 2160 / 576 = 3.75 and 720 * 3.75 = 2700. 4096x1716 is bound by width: 1716 * 0.9375 =
// 1608.75, which becomes the even 1608.
TEST(VMAF, DisplaySizes) {
  struct Case {
    int64_t w, h, wantW, wantH;
  } cases[] = {{1920, 1080, 3840, 2160}, {1920, 800, 3840, 1600}, {1440, 1080, 2880, 2160},
               {720, 576, 2700, 2160},   {7680, 4320, 3840, 2160}, {4096, 1716, 3840, 1608}};
  for (const auto& c : cases) {
    auto a = vmaftest::analysis();
    a.dispW = c.w;
    a.dispH = c.h;
    EXPECT_EQ(norm::displaySize(a), std::make_pair(c.wantW, c.wantH)) << c.w << "x" << c.h;
  }
}

TEST(VMAF, ClipStarts) {
  // The middle of the frame shown at t: 1080 s is frame 25920, and 25920.5 / 24 = 1080.0208. Half
  // a frame of room on either side means that rounding the time to milliseconds cannot move the
  // seek to a neighbouring frame.
  auto mid = [](double t) { return (std::floor(t * 24) + 0.5) / 24; };
  EXPECT_THAT(norm::vmafStarts(7200, 3, 5, 24), ElementsAre(mid(1080), mid(3600), mid(6120)));
  // A count of 0 gives three clips, and a rate of 0 leaves the starts unaligned to frames.
  EXPECT_THAT(norm::vmafStarts(7200, 0, 5, 0), ElementsAre(1080, 3600, 6120));
  auto five = norm::vmafStarts(7200, 5, 5, 0);
  ASSERT_EQ(five.size(), 5u);
  const double want[] = {1080, 2340, 3600, 4860, 6120};
  for (int i = 0; i < 5; ++i) EXPECT_NEAR(five[i], want[i], 1e-6);
  // A short source: one clip from the start (the middle of the first frame when the rate is known).
  EXPECT_THAT(norm::vmafStarts(4, 1, 5, 0), ElementsAre(0));
  EXPECT_THAT(norm::vmafStarts(4, 1, 5, 25), ElementsAre(::testing::DoubleEq(0.02)));
  // A clip that would run past the end moves back to end half a second early.
  EXPECT_THAT(norm::vmafStarts(10, 2, 5, 0), ElementsAre(1.5, 4.5));
}

TEST(VMAF, GraphAndArguments) {
  fftest::TempDir luts;
  auto p = vmaftest::probe();
  const ff::Stream& film = p.streams[1];
  auto sdr = vmaftest::analysis();
  // Taken from prepFilters itself, so the test fixes what follows the preparation and not the
  // preparation's own text.
  const std::string prep = base::join(norm::prepFilters(sdr, film, "", std::nullopt), ",");

  auto r = norm::vmafReference(sdr, film, 1280, 720, "sdr", luts.path);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, prep + ",scale=1280:720:flags=lanczos+accurate_rnd");
  EXPECT_EQ(norm::vmafGraph(1280, 720, 1, *r, "/w/vmaf_7_0.json", ""),
            "[0:v]setpts=PTS-STARTPTS,scale=1280:720:flags=lanczos,setsar=1,format=yuv420p10le[d];[1:1]" + prep +
                ",scale=1280:720:flags=lanczos+accurate_rnd,setsar=1,format=yuv420p10le[r];[d][r]libvmaf=log_fmt=json:"
                "log_path=" +
                norm::filterPath("/w/vmaf_7_0.json") + ":n_threads=8:n_subsample=2");
  EXPECT_THAT(norm::vmafGraph(3840, 2160, 0, "null", "/w/l.json", norm::kVMAF4KModel),
              ::testing::EndsWith(":n_threads=8:n_subsample=2:model=version=vmaf_4k_v0.6.1"));

  // An HDR10 source against an SDR rendition goes through the lookup table; against an HDR
  // rendition it is only scaled.
  auto pq = vmaftest::analysis("pq");
  const std::string pqPrep = base::join(norm::prepFilters(pq, film, "", std::nullopt), ",");
  // The table's file name carries the peak of 1000 nits from the analysis. The picture becomes RGB
  // before lut3d, with the bt2020 matrix going in and bt709 coming out.
  auto toSDR = norm::vmafReference(pq, film, 1920, 1080, "sdr", luts.path);
  ASSERT_TRUE(toSDR);
  EXPECT_EQ(*toSDR, pqPrep +
                        ",scale=1920:1080:flags=lanczos:in_color_matrix=bt2020:in_range=tv,format=gbrp16le,lut3d=file=" +
                        norm::filterPath(luts.path + "/pq_1000_sdr.cube") +
                        ":interp=tetrahedral,scale=out_color_matrix=bt709:out_range=tv");
  auto toPQ = norm::vmafReference(pq, film, 1920, 1080, "pq", luts.path);
  ASSERT_TRUE(toPQ);
  EXPECT_EQ(*toPQ, pqPrep + ",scale=1920:1080:flags=lanczos+accurate_rnd");
  // No directory can be made under /proc, so the lookup table cannot be written and the call must
  // fail rather than return a graph that names an absent file.
  EXPECT_FALSE(norm::vmafReference(pq, film, 1920, 1080, "sdr", "/proc/none"));

  // Each -ss and -t stands before its own -i, so it applies to that input alone. Times are rounded
  // to three decimals after the start offset is added: 1080.0208 + 0.5 becomes 1080.521.
  EXPECT_THAT(norm::vmafArgs("r.mp4", "s.mkv", 1080.0208, 0.5, 5, "G"),
              ElementsAre("-ss", "1080.021", "-t", "5.000", "-i", "r.mp4", "-ss", "1080.521", "-t", "5.000", "-i",
                          "s.mkv", "-filter_complex", "G", "-an", "-sn", "-f", "null", "-"));
}

// The score is the pooled vmaf mean, not the harmonic mean or the mean of another metric. A
// missing vmaf entry, a mean given as a string and cut-off JSON are all errors.
TEST(VMAF, LogParsing) {
  auto ok = norm::parseVMAFLog(
      R"({"version":"2.3.1","frames":[],"pooled_metrics":{"psnr_y":{"mean":40},"vmaf":{"min":80.1,"max":99,"mean":93.25,"harmonic_mean":93}}})");
  ASSERT_TRUE(ok);
  EXPECT_DOUBLE_EQ(*ok, 93.25);
  EXPECT_FALSE(norm::parseVMAFLog(R"({"pooled_metrics":{"psnr_y":{"mean":40}}})"));
  EXPECT_FALSE(norm::parseVMAFLog(R"({"pooled_metrics":{"vmaf":{"mean":"93"}}})"));
  EXPECT_FALSE(norm::parseVMAFLog("{\"pooled_metrics\":"));
}

TEST(VMAF, AbsentFromThisBuild) {
  if (ff::hasFilter(base::background(), "libvmaf")) GTEST_SKIP() << "this ffmpeg has libvmaf";
  fftest::TempDir work;
  auto got = norm::vmaf(base::background(), "/m/s.mkv", vmaftest::probe(), vmaftest::analysis(), "/m/r.mp4", 1280, 5,
                        720, "sdr", work.path, work.path, 3);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(norm::errNoVMAF()));
  EXPECT_TRUE(got.error().is(base::ErrorKind::Unsupported));
}

TEST(VMAF, ScoredByALibvmafBuild) {
  fftest::TempDir dir;
  // The script passes on the real filter list and adds libvmaf to it. Other queries exit early, so
  // the calls file holds scoring runs alone.
  const std::string real = fftest::realFFmpeg();
  // An ffmpeg that lists libvmaf and, for a scoring run, writes the log libvmaf writes with
  // a pooled mean of 90.5 + the sample number; sample 9 fails.
  fftest::fakeTool(dir.path, "ffmpeg",
                   "for a in \"$@\"; do case \"$a\" in -filters) \"" + real +
                       "\" -hide_banner -filters; echo ' ... libvmaf           VV->V      Calculate the VMAF.'; exit 0;;"
                       " -encoders|-demuxers|-version) exit 0;; esac; done\n"
                       "printf '%s\\n' \"$*\" >> " + dir.file("calls") + "\n"
                       "log=$(printf '%s\\n' \"$@\" | sed -n \"s/.*log_path='\\([^']*\\)'.*/\\1/p\")\n"
                       "n=${log##*_}; n=${n%.json}\n"
                       "[ \"$n\" = 9 ] && { echo 'libvmaf: model not found' >&2; echo x > \"$log\"; exit 1; }\n"
                       "printf '{\"pooled_metrics\":{\"vmaf\":{\"min\":1,\"mean\":9%s.5}}}' \"$n\" > \"$log\"\n");
  fftest::fakeTool(dir.path, "ffprobe", "exit 0\n");
  fftest::OwnTools own;
  ASSERT_TRUE(own.tools->locate(dir.path));
  fs::create_directories(dir.file("work"));
  auto a = vmaftest::analysis();
  auto p = vmaftest::probe();
  auto display = norm::vmafDisplay(own.ctx, "/m/s.mkv", p, a, "/m/r.mp4", 3, 5, "sdr", dir.file("luts"),
                                   dir.file("work"));
  // Read before the next measure, whose runs append to the same file.
  auto calls = fftest::readText(dir.file("calls"));
  // Ten clips are numbered 0 to 9, so the last one fails. The script leaves a log behind even
  // then, which puts the cleanup after an error to the test.
  auto many = norm::vmaf(own.ctx, "/m/s.mkv", p, a, "/m/r.mp4", 1280, 5, 720, "sdr", dir.file("luts"),
                         dir.file("work"), 10);
  ASSERT_TRUE(display) << display.error().message();
  EXPECT_DOUBLE_EQ(*display, 91.5);  // (90.5 + 91.5 + 92.5) / 3
  auto lines = base::split(base::trimSpace(calls), "\n");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0], HasSubstr("-ss 1080.021 -t 5.000 -i /m/r.mp4 "));
  EXPECT_THAT(lines[0], HasSubstr("-ss 1080.521 -t 5.000 -i /m/s.mkv -filter_complex "
                                  "[0:v]setpts=PTS-STARTPTS,scale=3840:2160:flags=lanczos"));
  EXPECT_THAT(lines[1], HasSubstr("-ss 3600.021 "));
  EXPECT_THAT(lines[2], HasSubstr("[1:1]"));  // the film, not the cover
  EXPECT_THAT(lines[2], HasSubstr(":model=version=vmaf_4k_v0.6.1 -an -sn -f null -"));
  // The first failing sample ends the measure; no log file stays behind.
  ASSERT_FALSE(many);
  EXPECT_THAT(many.error().message(), HasSubstr("model not found"));
  EXPECT_TRUE(fs::is_empty(dir.file("work")));
}
