// Frame matching: a picture of one copy of a film found again in a second copy that starts
// 12 s later, the remembered shift tried first, and what is never a match.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "ff/fixtures.h"
#include "frames/fixture.h"
#include "mp4/index.h"
#include "mp4/indexjson.h"
#include "server/frames/detail/match.h"

namespace {

using namespace brindel;
namespace fs = std::filesystem;
using framestest::Library;

TEST(FrameMatchSteps, CandidatesTimesAndShapes) {
  struct Row {
    std::vector<std::pair<double, double>> frames;
    std::vector<double> want;
  } rows[] = {
      {{{10, 0.9}, {11.5, 0.85}, {14, 0.7}}, {10, 14}},  // 1.5 s from the first: passed over
      {{{10, 0.3}, {20, 0.39}}, {}},                      // nothing reaches 0.4
      {{{1, 0.5}, {5, 0.6}, {9, 0.7}, {13, 0.8}, {17, 0.4}}, {13, 9, 5}},
      {{{3, 0.41}, {0, 0.95}, {2.5, 0.9}}, {0, 2.5}},     // 2.5 s apart: both
      {{{0, 0.95}, {2, 0.9}}, {0}},                       // exactly 2 s: not more than 2
  };
  for (const Row& r : rows) EXPECT_EQ(server::pickCandidates(r.frames), r.want);

  EXPECT_NEAR(server::fineTime(25, 10.0, 3), 10.11, 1e-9);
  EXPECT_NEAR(server::fineTime(25, 10.01, 0), (251 - 0.25) / 25, 1e-9);
  EXPECT_EQ(server::signatureHeight(64, 2), 8);
  EXPECT_EQ(server::signatureHeight(1920, 1080), 36);
  EXPECT_EQ(server::signatureHeight(1920, 800), 26);
  EXPECT_EQ(server::signatureHeight(0, 10), 640);

  std::vector<uint8_t> flat(64 * 8 * 3, 77), ramp(64 * 8 * 3);
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = uint8_t(i % 251);
  EXPECT_FALSE(server::signatureOf(flat.data(), 64 * 8));
  const auto s = server::signatureOf(ramp.data(), 64 * 8);
  ASSERT_TRUE(s);
  EXPECT_NEAR(server::likeness(s, s), 1, 1e-5);
  EXPECT_EQ(server::likeness(s, std::nullopt), -1);
  EXPECT_EQ(server::likeness(s, server::signatureOf(ramp.data(), 64 * 4)), -1) << "lengths differ";
}

// Copy A: 100 s of a zooming fractal whose colours jump every 7 s; copy B: 12 s of another
// picture, then A. Both fragmented MP4 at 160 × 90, a fragment a second.
struct Copies {
  fftest::TempDir dir;
  std::string a, b;
  Copies() {
    a = dir.file("a.mp4");
    b = dir.file("b.mp4");
    const std::vector<std::string> frag = {"-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-keyint_min", "25",
                                           "-sc_threshold", "0", "-movflags", "frag_keyframe+empty_moov+default_base_moof"};
    std::vector<std::string> args = {"-f", "lavfi", "-i", "mandelbrot=size=160x90:rate=25", "-t", "100", "-vf",
                                     "hue=H=floor(t/7)*1.3:s=1.5"};
    args.insert(args.end(), frag.begin(), frag.end());
    args.push_back(a);
    fftest::ffmpegOrDie(args);
    args = {"-f", "lavfi", "-i", "testsrc2=size=160x90:rate=25:duration=12", "-i", a, "-filter_complex",
            "[0:v][1:v]concat=n=2:v=1[v]", "-map", "[v]"};
    args.insert(args.end(), frag.begin(), frag.end());
    args.push_back(b);
    fftest::ffmpegOrDie(args);
  }
};
const Copies& copies() {
  static Copies c;
  return c;
}

class FrameMatch : public ::testing::Test {
 protected:
  int64_t copyB() {
    const int64_t m = lib.media(R"({"fps":"25"})");
    fs::create_directories(lib.path("b"));
    fs::copy_file(copies().b, lib.path("b/video.mp4"));
    const int64_t s = lib.stem(m, "video", "b/video.mp4", "avc1.64000c", 160, 90);
    auto idx = mp4::indexFile(copies().b);
    EXPECT_TRUE(idx);
    EXPECT_TRUE(server::setStemIdx(*t.app->db, s, mp4::indexJSON(*idx)));
    return m;
  }
  // A picture of copy A at t seconds.
  std::string pictureOfA(double at) {
    const std::string out = (t.dir / fmt::format("a-{}.png", at)).string();
    fftest::ffmpegOrDie({"-ss", fmt::format("{:.3f}", at), "-i", copies().a, "-frames:v", "1", out});
    return out;
  }
  brindel::testing::TempApp t{"frame-match"};
  Library lib{*t.app};
};

TEST_F(FrameMatch, APictureOfOneCopyIsFoundInTheOther) {
  auto m = server::FrameMatcher::make(t.app->ctx, *t.app, copyB());
  ASSERT_TRUE(m) << m.error().message();
  ASSERT_TRUE(*m);
  EXPECT_EQ((*m)->fps, 25);
  auto found = (*m)->find(pictureOfA(61.25), 61.25);
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_TRUE(*found) << "not found";
  EXPECT_NEAR(**found, 73.25, 0.1);
  EXPECT_TRUE((*m)->known);
  EXPECT_NEAR((*m)->offset, 12, 0.1);

  // The next picture of the title, shifted alike, is found by the short read.
  auto next = (*m)->find(pictureOfA(30.5), 30.5);
  ASSERT_TRUE(next) << next.error().message();
  ASSERT_TRUE(*next);
  EXPECT_NEAR(**next, 42.5, 0.1);

  // A black picture is found nowhere, without an error, and teaches nothing.
  const std::string black = (t.dir / "black.png").string();
  fftest::ffmpegOrDie({"-f", "lavfi", "-i", "color=black:size=160x90", "-frames:v", "1", black});
  const double before = (*m)->offset;
  auto none = (*m)->find(black, 61.25);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(*none);
  EXPECT_EQ((*m)->offset, before);

  for (double bad : {std::nan(""), -1.0}) EXPECT_FALSE((*m)->find(pictureOfA(30.5), bad)) << bad;
  EXPECT_FALSE((*m)->find((t.dir / "missing.png").string(), 3));
}

TEST_F(FrameMatch, AMediaWithoutSourceHasNoMatcherAndOneWithoutARateFails) {
  auto none = server::FrameMatcher::make(t.app->ctx, *t.app, lib.media());
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(*none);

  // No rate in the analysis and a file that does not probe.
  const int64_t m = lib.media(R"({"fps":"0"})");
  fs::create_directories(lib.path("j"));
  fftest::writeFile(lib.path("j/junk.mp4"), "not a video");
  lib.stem(m, "video", "j/junk.mp4", "avc1.64000c", 160, 90);
  auto failed = server::FrameMatcher::make(t.app->ctx, *t.app, m);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("its frame rate")) << failed.error().message();
}

}  // namespace
