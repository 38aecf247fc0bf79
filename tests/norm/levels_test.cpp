/*
 * Follows loudness readings from a number to a stored curve: the byte scale, the text that
 * ffmpeg's ebur128 filter leaves behind, the arguments that make it write that text, and a real
 * run over sines. levelOutputs returns arguments together with a collect step, which can succeed
 * only once ffmpeg has written the level files. The real run points TMPDIR at a folder of its own,
 * a setting shared by the whole process, and puts it back.
 */
#include "norm/levels.h"

#include <cmath>
#include <cstdlib>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "fixtures.h"
#include "loud/loud.h"
#include "norm/filterpath.h"

namespace norm = brindel::norm;
namespace base = brindel::base;
namespace loud = brindel::loud;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// From -79.5 up the byte is 2 × (lufs + 80), rounded: -19.8 gives 120.4 and so 120, -19.75 gives
// 120.5 and so 121. Below that it is 0 without rounding, though -79.6 would come to 0.8. The top
// is 255, reached at 47.5. Infinity counts as no reading and gives 0, unlike a merely large 60.
TEST(LevelByte, HalfStepsFromMinus80) {
  struct Case {
    double lufs;
    int want;
  } cases[] = {{-80, 0},  {-79.6, 0}, {-INFINITY, 0}, {NAN, 0},  {-79.5, 1},   {-20, 120},
               {-19.8, 120}, {-19.75, 121}, {0, 160},   {47.5, 255}, {60, 255}, {INFINITY, 0}};
  for (const auto& c : cases) EXPECT_EQ(norm::levelByte(c.lufs), c.want) << c.lufs;
}

TEST(LevelFiles, ReadingsAndIntegratedLoudness) {
  fftest::TempDir dir;
  struct Case {
    const char* name;
    std::string text;
    std::vector<uint8_t> momentary;
    double integrated;  // NaN: unknown
  } cases[] = {
      {"last I wins",
       "frame:0    pts:0       pts_time:0\nlavfi.r128.M=-120.691\nlavfi.r128.S=-inf\nlavfi.r128.I=-70.0\n"
       "frame:1    pts:4800    pts_time:0.1\nlavfi.r128.M=-20.000\nlavfi.r128.I=-23.4\nlavfi.r128.LRA=0.0\n",
       {0, 120},
       -23.4},
      {"-70 is unknown", "lavfi.r128.M=-inf\nlavfi.r128.I=-23.4\nlavfi.r128.I=-70.0\n", {0}, NAN},
      {"no reading", "frame:0 pts:0\n", {}, NAN},
      {"an unreadable I keeps the earlier one", "lavfi.r128.I=-18\nlavfi.r128.I=x\n", {}, -18},
  };
  for (const auto& c : cases) {
    const std::string path = dir.file("levels.txt");
    fftest::writeFile(path, c.text);
    auto got = norm::readLevels(path);
    ASSERT_TRUE(got.status) << c.name;
    EXPECT_EQ(got.momentary, c.momentary) << c.name;
    // NaN is not equal to itself, so the unknown case needs its own test.
    if (std::isnan(c.integrated))
      EXPECT_TRUE(std::isnan(got.integrated)) << c.name << ": " << got.integrated;
    else
      EXPECT_DOUBLE_EQ(got.integrated, c.integrated) << c.name;
  }
  // A missing file is an error, whereas a file without readings is a success with an empty curve.
  EXPECT_FALSE(norm::readLevels(dir.file("missing.txt")).status);
}

TEST(LevelOutputs, OneInputPerTrack) {
  // The 3 is the index of the first input added here, so the two tracks read from inputs 3 and 4,
  // as "[3:1]" and "[4:2]".
  auto run = norm::levelOutputs("/m/a b.mkv", {"1", "2"}, 3, "/tmp/w");
  EXPECT_THAT(run.inputs, ElementsAre("-i", "/m/a b.mkv", "-i", "/m/a b.mkv"));
  // 4800 samples at 48000 a second make one reading per 0.1 s.
  const std::string entry =
      "[{}:{}]aresample=48000,asetnsamples=n=4800:p=0,adenorm,ebur128=metadata=1,ametadata=mode=print:file={}[lv{}]";
  EXPECT_THAT(run.outputs,
              ElementsAre("-filter_complex",
                          fmt::format(fmt::runtime(entry), 3, "1", norm::filterPath("/tmp/w/levels_0.txt"), 0) + ";" +
                              fmt::format(fmt::runtime(entry), 4, "2", norm::filterPath("/tmp/w/levels_1.txt"), 1),
                          "-map", "[lv0]", "-f", "null", "-", "-map", "[lv1]", "-f", "null", "-"));
  // A missing level file fails the collection.
  auto got = run.collect();
  EXPECT_FALSE(got);

  // No tracks means nothing to add to the command, and collecting succeeds with an empty list.
  auto none = norm::levelOutputs("/m/a.mkv", {}, 0, "/tmp/w");
  EXPECT_THAT(none.inputs, IsEmpty());
  EXPECT_THAT(none.outputs, IsEmpty());
  auto empty = none.collect();
  ASSERT_TRUE(empty);
  EXPECT_THAT(*empty, IsEmpty());
}

TEST(MeasureLevels, SinesAtKnownLoudness) {
  fftest::TempDir dir;
  // ffmpeg's sine source peaks at 1/8, about -18 dBFS, so -5 dB brings it to -23 and -15 dB to
  // -33. The video is mapped first, which makes the sines streams 1 and 2.
  const std::string src = dir.file("tones.mkv");
  // Stream 1: a 1 kHz stereo sine at −23 dBFS (−23 LUFS); stream 2: the same 10 dB lower.
  fftest::ffmpegOrDie({"-f", "lavfi", "-i", "sine=f=1000:d=2:sample_rate=48000,volume=-5dB,pan=stereo|c0=c0|c1=c0",
                       "-f", "lavfi", "-i", "sine=f=1000:d=2:sample_rate=44100,volume=-15dB,pan=stereo|c0=c0|c1=c0",
                       "-f", "lavfi", "-i", "color=black:s=32x32:d=2", "-map", "2", "-map", "0", "-map", "1", "-c:v",
                       "libx264", "-c:a", "flac", src});
  // The run's own temporary folder goes under a folder of this test's: other suites measure
  // levels at the same time in the shared one.
  const std::string tmp = dir.file("tmp");
  std::filesystem::create_directory(tmp);
  const char* oldTmp = std::getenv("TMPDIR");
  // Copied because setenv may overwrite the text that getenv points to.
  const std::string keptTmp = oldTmp ? oldTmp : "";
  setenv("TMPDIR", tmp.c_str(), 1);
  auto got = norm::measureLevels(base::background(), src, {"1", "2"});
  // Restored before the first assertion: a failing ASSERT leaves the test at once and would keep
  // the changed folder for later tests.
  if (oldTmp) setenv("TMPDIR", keptTmp.c_str(), 1); else unsetenv("TMPDIR");
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_NEAR((*got)[0].integrated, -23, 0.5);
  EXPECT_NEAR((*got)[1].integrated, -33, 0.5);
  // One byte per 0.1 s, whatever the track's own rate; the steady part reads 2 × (−23 + 80).
  for (const auto& l : *got) EXPECT_NEAR(double(l.momentary.size()), 20, 1);
  EXPECT_NEAR((*got)[0].momentary.back(), 114, 1);
  // 10 dB lower is 20 half steps lower: 2 × (-33 + 80) = 94.
  EXPECT_NEAR((*got)[1].momentary.back(), 94, 1);
  // The curve packs for storage and comes back in steps of 2.
  auto back = loud::unpack((*got)[0].packed());
  ASSERT_TRUE(back);
  ASSERT_EQ(back->levels.size(), (*got)[0].momentary.size());
  EXPECT_NEAR(back->levels.back(), 114, 2);

  // The temporary folder is gone; a failed run fails the whole request.
  for (const auto& e : std::filesystem::directory_iterator(tmp)) ADD_FAILURE() << "left behind: " << e.path();
  // The file has streams 0 to 2, so mapping stream 7 makes ffmpeg fail.
  auto bad = norm::measureLevels(base::background(), src, {"7"});
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), ::testing::StartsWith("loudness: ffmpeg: "));
}
